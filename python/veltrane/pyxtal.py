"""PyXtal-compatible SO3 power spectrum, SO4 bispectra and SNAP bispectrum with named
parameters; per-element weights and radii become the per-atom lists of the compiled call."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker, sub_batch
from .elements import symbol

KINDS = {
    "so3": 0,           # power spectrum of a Gaussian density, polynomial radial basis
    "so4": 1,           # bispectrum, neighbours weighted by atomic number, centre by its own
    "so4_weighted": 2,  # bispectrum, neighbours weighted by species_weights or weight_scale
    "snap": 3,          # SNAP bispectrum, 2j_max = twojmax, triples chosen by `diagonal`
}
# Which (j1, j2, j) triples (doubled units) a SNAP row keeps.
DIAGONALS = {
    "all": 0,        # every coupled triple
    "j1=j2": 1,      # j1 = j2 only
    "j1=j2=j": 2,    # (j, j, j) only
    "j>=j1": 3,      # j >= j1, the usual SNAP selection
}


def bispectrum_triples(twojmax: int, diagonal: int, snap: bool) -> list[tuple[int, int, int]]:
    """The (2j1, 2j2, 2j) triples of a bispectrum row, in column order: j1 outer, then j2 <= j1,
    then j from |j1 - j2| to min(J, j1 + j2) in steps of 2 (triangle rule); non-SNAP kinds
    keep j >= j1."""
    if snap and diagonal == 2:
        return [(j, j, j) for j in range(twojmax + 1)]
    triples = []
    for j1 in range(twojmax + 1):
        for j2 in range(j1 + 1):
            for j in range(j1 - j2, min(twojmax, j1 + j2) + 1, 2):
                keep = (j >= j1 if not snap or diagonal == 3 else
                        j1 == j2 if diagonal == 1 else True)
                if keep:
                    triples.append((j1, j2, j))
    return triples


class PyXtal(Descriptor):
    """PyXtal-compatible SO3 power spectrum and SO4/SNAP bispectra, one row per atom.

    kind "so3": the density sum_j w_j f_c(r_j) exp(-alpha |r - r_j|^2) over the neighbours
    strictly inside r_cut (w_j the neighbour's atomic number, negated for unlike species with
    weight_on=True, f_c the cosine cutoff) on n_max orthonormal polynomial radial functions and
    harmonics up to l_max; columns n1 = 1..n_max, n2 = 1..n1, l = 0..l_max (l fastest).
    Bispectra B(j1, j2, j) of the density mapped onto the 3-sphere, in doubled units:
    "so4" (2j_max = 2 l_max; neighbours weighted by atomic number, the centre by its own),
    "so4_weighted" (2j_max = 2 l_max; neighbours weighted by species_weights, else
    weight_scale; centre 1) and "snap" (2j_max = twojmax, triples chosen by diagonal, weights as
    "so4_weighted").

    Parameters
    ----------
    kind : "so3", "so4", "so4_weighted" or "snap" (default "so3").
    r_cut : cutoff radius, Angstrom (default 3.5).
    n_max, l_max, alpha : SO3 radial functions (default 3), largest degree (default 3; the
        SO4 kinds use 2j_max = 2 l_max), Gaussian exponent in 1/Angstrom^2 (default 2.0).
    weight_on : SO3, negative weights for unlike neighbours (default False).
    twojmax, diagonal : SNAP 2j_max (default 3) and triples "all", "j1=j2", "j1=j2=j" or
        "j>=j1" (default).
    rfac0, rmin0 : angle scale (default 1.0) and inner radius in Angstrom (default 0.0) of the
        3-sphere mapping theta0 = (r - rmin0) rfac0 pi / (R - rmin0).
    normalize_u : scale U_j by 4 pi / sqrt(j + 1) (default False).
    weight_scale : neighbour weight of "so4_weighted"/"snap" without species_weights (1.0).
    species : elements accepted (default: any; required for list-valued weights or radii).
    species_weights : "so4_weighted"/"snap", neighbour weight per element (dict or list).
    species_radii : bispectra, radius per element in Angstrom (dict or list); a pair's cutoff
        is then R = (r_i + r_k) rcutfac (for "snap" the search reaches 2 max(radii) rcutfac,
        otherwise pairs stay within r_cut). Each structure is then computed on its own, so its
        rows never depend on the other structures of a batch.
    rcutfac : scale of the per-element radii (default 1.0).
    """

    name = "pyxtal"
    parameter_docs = {
        "kind": "'so3', 'so4', 'so4_weighted' or 'snap' (default 'so3')",
        "r_cut": "cutoff radius, Angstrom (default 3.5)",
        "n_max": "SO3 radial functions (default 3)",
        "l_max": "SO3 largest degree; SO4 kinds 2j_max = 2 l_max (default 3)",
        "alpha": "SO3 Gaussian exponent, 1/A^2 (default 2.0)",
        "weight_on": "SO3 negative weights for unlike neighbours (default False)",
        "twojmax": "SNAP 2j_max (default 3)",
        "diagonal": "SNAP triples 'all', 'j1=j2', 'j1=j2=j' or 'j>=j1' (default 'j>=j1')",
        "rfac0": "bispectrum angle scale (default 1.0)",
        "rmin0": "bispectrum inner radius, Angstrom (default 0.0)",
        "normalize_u": "scale U_j by 4 pi / sqrt(j + 1) (default False)",
        "weight_scale": "neighbour weight without species_weights (default 1.0)",
        "species": "elements accepted, symbols or numbers (default any)",
        "species_weights": "neighbour weight per element, dict or list (default none)",
        "species_radii": "bispectrum radius per element, Angstrom, dict or list (default none)",
        "rcutfac": "scale of species_radii (default 1.0)",
    }

    def __init__(self, kind: str = "so3", r_cut: float = 3.5, n_max: int = 3, l_max: int = 3,
                 alpha: float = 2.0, weight_on: bool = False, twojmax: int = 3,
                 diagonal: str = "j>=j1", rfac0: float = 1.0, rmin0: float = 0.0,
                 normalize_u: bool = False, weight_scale: float = 1.0,
                 species: Sequence[str | int] | None = None,
                 species_weights: Sequence[float] | Mapping[str | int, float] | None = None,
                 species_radii: Sequence[float] | Mapping[str | int, float] | None = None,
                 rcutfac: float = 1.0) -> None:
        check.choice("kind", kind, KINDS)
        r_cut = check.real("r_cut", r_cut, positive=True, unit="Angstrom")
        n_max = check.integer("n_max", n_max, minimum=1)
        l_max = check.integer("l_max", l_max, minimum=0)
        alpha = check.real("alpha", alpha, positive=True, unit="1/Angstrom^2")
        weight_on = check.flag("weight_on", weight_on)
        twojmax = check.integer("twojmax", twojmax, minimum=0)
        check.choice("diagonal", diagonal, DIAGONALS)
        rfac0 = check.real("rfac0", rfac0, positive=True)
        rmin0 = check.real("rmin0", rmin0, minimum=0.0, unit="Angstrom")
        normalize_u = check.flag("normalize_u", normalize_u)
        weight_scale = check.real("weight_scale", weight_scale)
        rcutfac = check.real("rcutfac", rcutfac, positive=True)
        numbers = None if species is None else check.species_list(species)
        weights = self._table("species_weights", numbers, species_weights)
        radii = self._table("species_radii", numbers, species_radii, positive=True)
        if weights is not None and kind not in ("so4_weighted", "snap"):
            raise ValueError(f"species_weights applies to kinds 'so4_weighted' and 'snap' only "
                             f"(kind {kind!r} weights neighbours by atomic number)")
        if radii is not None and kind == "so3":
            raise ValueError("species_radii applies to the bispectrum kinds only, not 'so3'")
        if radii is None:
            if not r_cut > rmin0:
                raise ValueError(f"r_cut must be larger than rmin0, got {r_cut} <= {rmin0}")
        elif not rmin0 < 2.0 * min(radii.values()) * rcutfac:
            raise ValueError("species_radii and rcutfac must give every pair a cutoff larger "
                             f"than rmin0 = {rmin0}")
        if weights is not None and radii is not None and set(weights) != set(radii):
            raise ValueError("species_weights and species_radii must name the same elements")
        self._store(kind=kind, r_cut=r_cut, n_max=n_max, l_max=l_max, alpha=alpha,
                    weight_on=weight_on, twojmax=twojmax, diagonal=diagonal, rfac0=rfac0,
                    rmin0=rmin0, normalize_u=normalize_u, weight_scale=weight_scale,
                    species=numbers, species_weights=weights, species_radii=radii,
                    rcutfac=rcutfac)
        self._check_compiled()

    @staticmethod
    def _table(name: str, numbers: list[int] | None, given: Any,
               positive: bool = False) -> dict[int, float] | None:
        """A per-element value as a dict atomic number -> value (None when not given)."""
        if given is None:
            return None
        if numbers is None:
            if not isinstance(given, Mapping):
                raise TypeError(f"{name} as a list needs species (the element of each value); "
                                f"give species or a dict element -> value")
            numbers = check.species_list(list(given), name)
        return dict(zip(numbers, check.per_species(name, numbers, given, noun="value",
                                                   plural="values", positive=positive)))

    def allowed_species(self) -> list[int] | None:
        p = self._parameters
        for key in ("species", "species_weights", "species_radii"):
            if p[key] is not None:
                return list(p[key])
        return None

    def _kind_code(self) -> int:
        return KINDS[self._parameters["kind"]]

    def reach(self) -> float:
        p = self._parameters
        if p["kind"] == "snap" and p["species_radii"] is not None:
            return 2.0 * max(p["species_radii"].values()) * p["rcutfac"]
        return p["r_cut"]

    def _arguments(self) -> dict[str, Any]:
        p = self._parameters
        return {"kind": self._kind_code(), "n_max": p["n_max"], "l_max": p["l_max"],
                "cutoff": p["r_cut"], "alpha": p["alpha"], "weight_on": p["weight_on"],
                "normalize_u": p["normalize_u"], "weight_scale": p["weight_scale"],
                "twojmax": p["twojmax"], "diagonal": DIAGONALS[p["diagonal"]],
                "rfac0": p["rfac0"], "rmin0": p["rmin0"], "rcutfac": p["rcutfac"]}

    def _new_worker(self) -> Worker:
        p = self._parameters
        arguments = self._arguments()
        weights, radii = p["species_weights"], p["species_radii"]
        # With per-element radii the SNAP search radius is 2 max(radii) rcutfac over the atoms
        # of the call, and the radius sets the neighbour order (hence the last bits of the
        # sums): one call per structure keeps a structure's rows independent of its batch.
        alone = p["kind"] == "snap" and radii is not None

        def per_atom(table: dict[int, float] | None, numbers: np.ndarray) -> list[float]:
            return [] if table is None else [table[int(z)] for z in numbers]

        def call(batch: dict, control: Any) -> np.ndarray:
            return _descriptor_cpp.compute_pyxtal(
                **batch, **arguments, control=control,
                neighbor_weights=per_atom(weights, batch["numbers"]),
                neighbor_radii=per_atom(radii, batch["numbers"]))

        def compute(batch: dict, control: Any) -> np.ndarray:
            count = len(batch["offsets"]) - 1
            if not alone or count <= 1:
                return call(batch, control)
            # The compiled call refuses a control that is already cancelled and otherwise
            # resets it to this one structure, so a cancel is seen at the latest by the next
            # structure, and the progress bar advances by whole chunks in this mode.
            parts = []
            for s in range(count):
                if control is not None and control.cancelled():
                    raise _descriptor_cpp.CancelledError("descriptor computation cancelled")
                parts.append(call(sub_batch(batch, s, s + 1), control))
            return np.concatenate(parts, axis=0) if parts else call(batch, control)

        def call_gradients(batch: dict, control: Any, strain: bool) -> tuple:
            return _descriptor_cpp.compute_pyxtal_gradients(
                **batch, **arguments, control=control,
                neighbor_weights=per_atom(weights, batch["numbers"]),
                neighbor_radii=per_atom(radii, batch["numbers"]), strain=strain)

        def gradients(batch: dict, control: Any, strain: bool) -> tuple:
            count = len(batch["offsets"]) - 1
            if not alone or count <= 1:
                return call_gradients(batch, control, strain)
            # One call per structure, as for the rows; the rows are per atom, so structure s's
            # rows and atoms both start at offsets[s] of the whole batch.
            parts = []
            for s in range(count):
                if control is not None and control.cancelled():
                    raise _descriptor_cpp.CancelledError("descriptor computation cancelled")
                values, index, grads, block = call_gradients(sub_batch(batch, s, s + 1), control, strain)
                parts.append((values, index + int(batch["offsets"][s]), grads, block))
            return (np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts]),
                    np.concatenate([p[2] for p in parts]),
                    np.concatenate([p[3] for p in parts]) if strain else None)

        compute.gradients = gradients  # type: ignore[attr-defined]
        return compute

    def triples(self) -> list[tuple[int, int, int]]:
        """The (2j1, 2j2, 2j) triples of a bispectrum row, in column order."""
        p = self._parameters
        if p["kind"] == "so3":
            raise ValueError("kind 'so3' is a power spectrum and has no bispectrum triples")
        if p["kind"] == "snap":
            return bispectrum_triples(p["twojmax"], DIAGONALS[p["diagonal"]], True)
        return bispectrum_triples(2 * p["l_max"], 0, False)

    def get_number_of_features(self) -> int:
        p = self._parameters
        if p["kind"] == "so3":
            return p["n_max"] * (p["n_max"] + 1) // 2 * (p["l_max"] + 1)
        return len(self.triples())

    def feature_labels(self) -> list[str]:
        p = self._parameters
        if p["kind"] == "so3":
            return [f"n={n1} n'={n2} l={l}" for n1 in range(1, p["n_max"] + 1)
                    for n2 in range(1, n1 + 1) for l in range(p["l_max"] + 1)]
        return [f"B(2j1={a}, 2j2={b}, 2j={c})" for a, b, c in self.triples()]

    def get_location(self, block: Sequence[int]) -> slice:
        """SO3: the columns l = 0 .. l_max of the radial pair ``(n, n')`` (1-based as in the
        labels, either order: the power spectrum is symmetric in n, n'). Bispectrum kinds: the
        column of the triple ``(2j1, 2j2, 2j)``."""
        p = self._parameters
        values = tuple(check.integer("block", v) for v in block)
        if p["kind"] == "so3":
            if len(values) != 2 or not all(1 <= v <= p["n_max"] for v in values):
                raise ValueError(f"block: SO3 takes a pair (n, n') with 1 <= n, n' <= "
                                 f"{p['n_max']}, got {tuple(block)!r}")
            n1, n2 = max(values), min(values)
            width = p["l_max"] + 1
            start = (n1 * (n1 - 1) // 2 + n2 - 1) * width
            return slice(start, start + width)
        triples = self.triples()
        if values not in triples:
            raise ValueError(f"block: {tuple(block)!r} is not among the bispectrum triples "
                             f"(2j1, 2j2, 2j) of twojmax = {p['twojmax']} and diagonal = "
                             f"{p['diagonal']!r}")
        i = triples.index(values)
        return slice(i, i + 1)

    def __repr__(self) -> str:
        # Per-element tables shown by symbol, as they are usually written.
        shown = dict(self._parameters)
        for key in ("species_weights", "species_radii"):
            if shown[key] is not None:
                shown[key] = {symbol(z): v for z, v in shown[key].items()}
        inner = ", ".join(f"{key}={value!r}" for key, value in shown.items())
        return f"{type(self).__name__}({inner})"
