"""Embedded-atom density (EAD) descriptors with named parameters and working defaults."""

from __future__ import annotations

from collections.abc import Sequence

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker, function_worker

# Number of Gaussian centres of the default grid, evenly spaced on [0, r_cut).
DEFAULT_CENTRES = 8
# w! overflows a double from w = 171 on, so every column of such a degree would be +inf or
# NaN whatever the structure: such degrees carry no information.
MAX_DEGREE = 170


def default_grid(r_cut: float) -> tuple[tuple[float, ...], tuple[float, ...]]:
    """(eta, rs) of the default radial grid: DEFAULT_CENTRES centres mu_s = s r_cut / 8 and one
    exponent eta = 1 / (2 Delta^2), so each Gaussian's standard deviation is the spacing Delta
    of the centres and neighbouring Gaussians overlap at about 60 % of their peak."""
    spacing = r_cut / DEFAULT_CENTRES
    return (1.0 / (2.0 * spacing * spacing),), tuple(s * spacing for s in range(DEFAULT_CENTRES))


class EAD(Descriptor):
    """Embedded-atom density: Gaussian-weighted Cartesian moments of the neighbours, per atom.

    For each atom, each Gaussian (eta, mu) and each monomial x^lx y^ly z^lz of total degree
    lambda <= max_degree, the neighbour sum sum_j Z_j f_c(r_j) exp(-eta (r_j - mu)^2)
    x^lx y^ly z^lz / sqrt(lx! ly! lz!) over the neighbours strictly inside r_cut (the atom's
    other periodic images included), with the cosine cutoff f_c(r) = (cos(pi r / r_cut) + 1) / 2
    and Z_j the neighbour's atomic number (so any element is accepted). Column (w, eta, mu)
    holds w! / r_cut^(2w) times the squared sums of every monomial of degree <= w: each degree
    is rotation invariant and the degrees are cumulative.

    Parameters
    ----------
    max_degree : largest total monomial degree L, 0 .. 170 (default 3).
    r_cut : float, Angstrom (default 6.0).
    eta : Gaussian exponents, 1/Angstrom^2, each >= 0 (default: one exponent 1 / (2 Delta^2)
        with Delta = r_cut / 8, the spacing of the default centres).
    rs : Gaussian centres mu, Angstrom (default: 8 centres s r_cut / 8, s = 0 .. 7).

    Row layout: column (w * E + e) * R + s for degree w, exponent e and centre s
    ((max_degree + 1) E R columns). Degrees with 2 w log10(r_cut) beyond about 308 overflow.
    """

    name = "ead"
    parameter_docs = {
        "max_degree": "largest total monomial degree, 0..170 (default 3)",
        "r_cut": "cutoff radius, Angstrom (default 6.0)",
        "eta": "Gaussian exponents, 1/A^2 (default one, 1/(2 (r_cut/8)^2))",
        "rs": "Gaussian centres, Angstrom (default 8 centres s*r_cut/8, s = 0..7)",
    }

    def __init__(self, max_degree: int = 3, r_cut: float = 6.0,
                 eta: Sequence[float] | None = None, rs: Sequence[float] | None = None) -> None:
        max_degree = check.integer("max_degree", max_degree, minimum=0, maximum=MAX_DEGREE)
        r_cut = check.real("r_cut", r_cut, positive=True, unit="Angstrom")
        default_eta, default_rs = default_grid(r_cut)
        etas = (default_eta if eta is None else
                tuple(row[0] for row in check.real_rows("eta", eta, 1, "exponent")))
        centres = (default_rs if rs is None else
                   tuple(row[0] for row in check.real_rows("rs", rs, 1, "centre")))
        for name, values in (("eta", etas), ("rs", centres)):
            if not values:
                raise ValueError(f"{name} must hold at least one value")
        for i, e in enumerate(etas):
            if e < 0:
                raise ValueError(f"eta[{i}] must be at least 0 (1/Angstrom^2), got {e}")
        self._store(max_degree=max_degree, r_cut=r_cut, eta=etas, rs=centres)
        self._check_compiled()

    def allowed_species(self) -> None:
        return None

    def reach(self) -> float:
        return self._parameters["r_cut"]

    def _new_worker(self) -> Worker:
        p = self._parameters
        arguments = {"max_degree": p["max_degree"], "cutoff": p["r_cut"], "eta": list(p["eta"]),
                     "rs": list(p["rs"])}
        return function_worker(_descriptor_cpp.compute_ead, arguments)

    def get_number_of_features(self) -> int:
        p = self._parameters
        return (p["max_degree"] + 1) * len(p["eta"]) * len(p["rs"])

    def feature_labels(self) -> list[str]:
        p = self._parameters
        return [f"degree<={w} eta={e:g} rs={s:g}" for w in range(p["max_degree"] + 1)
                for e in p["eta"] for s in p["rs"]]

    def get_location(self, degree: int) -> slice:
        """Columns of one (cumulative) degree w: every (eta, rs) pair, eta outer."""
        p = self._parameters
        w = check.integer("degree", degree, minimum=0, maximum=p["max_degree"])
        size = len(p["eta"]) * len(p["rs"])
        return slice(w * size, (w + 1) * size)
