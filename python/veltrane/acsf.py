"""Behler-Parrinello atom-centred symmetry functions with named parameter lists; the counts
``n_g2`` ... ``n_g5`` of the compiled options follow from the lists."""

from __future__ import annotations

from collections.abc import Sequence

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker, calculator_worker
from .elements import symbol


class ACSF(Descriptor):
    """Atom-centred symmetry functions, one row per atom.

    Parameters
    ----------
    species : chemical symbols or atomic numbers; their order is the channel order.
    r_cut : float, Angstrom (default 6.0). Cutoff f_c(r) = (cos(pi r / r_cut) + 1) / 2.
    g2_params : list of (eta [1/Angstrom^2], R_s [Angstrom]): G2 = sum exp(-eta (r - R_s)^2) f_c.
    g3_params : list of kappa [1/Angstrom]: G3 = sum cos(kappa r) f_c.
    g4_params : list of (eta, zeta, lambda): angular functions with f_c of all three sides;
        zeta > 0, lambda -1 or +1 (the sign of cos theta in (1 + lambda cos theta)^zeta).
    g5_params : list of (eta, zeta, lambda): angular functions without the r_jk term.

    Row layout, S species: per species channel a block [G1, G2..., G3...]; then per unordered
    species pair (0,0), (0,1), (1,1), (0,2), ... a block [G4..., G5...].
    """

    name = "acsf"
    parameter_docs = {
        "species": "elements, symbols or atomic numbers, in channel order (required)",
        "r_cut": "cutoff radius, Angstrom (default 6.0)",
        "g2_params": "list of (eta [1/A^2], R_s [A]) pairs (default none)",
        "g3_params": "list of kappa [1/A] values (default none)",
        "g4_params": "list of (eta, zeta > 0, lambda = -1 or 1) triples (default none)",
        "g5_params": "list of (eta, zeta > 0, lambda = -1 or 1) triples (default none)",
    }

    def __init__(self, species: Sequence[str | int], r_cut: float = 6.0,
                 g2_params: Sequence[Sequence[float]] | None = None,
                 g3_params: Sequence[float] | None = None,
                 g4_params: Sequence[Sequence[float]] | None = None,
                 g5_params: Sequence[Sequence[float]] | None = None) -> None:
        numbers = check.species_list(species)
        r_cut = check.real("r_cut", r_cut, positive=True, unit="Angstrom")
        g2 = check.real_rows("g2_params", g2_params, 2, "(eta, R_s)")
        g3 = [row[0] for row in check.real_rows("g3_params", g3_params, 1, "kappa")]
        g4 = check.real_rows("g4_params", g4_params, 3, "(eta, zeta, lambda)")
        g5 = check.real_rows("g5_params", g5_params, 3, "(eta, zeta, lambda)")
        for name, rows in (("g2_params", g2), ("g4_params", g4), ("g5_params", g5)):
            for i, row in enumerate(rows):
                if not row[0] > 0:
                    raise ValueError(f"{name}[{i}]: eta must be positive, got {row[0]}")
                if name != "g2_params" and not row[1] > 0:
                    raise ValueError(f"{name}[{i}]: zeta must be positive, got {row[1]}")
                # (1 + lambda cos theta)^zeta: with |lambda| != 1 the base is negative for some
                # angles (NaN for a fractional zeta) or the term loses its meaning.
                if name != "g2_params" and row[2] not in (-1.0, 1.0):
                    raise ValueError(f"{name}[{i}]: lambda must be -1 or +1, got {row[2]}")
        self._store(species=numbers, r_cut=r_cut, g2_params=tuple(g2), g3_params=tuple(g3),
                    g4_params=tuple(g4), g5_params=tuple(g5))
        options = _descriptor_cpp.AcsfOptions()
        options.species = numbers
        options.r_cut = r_cut
        options.g2_params = [x for row in g2 for x in row]
        options.g3_params = list(g3)
        options.g4_params = [x for row in g4 for x in row]
        options.g5_params = [x for row in g5 for x in row]
        options.n_g2, options.n_g3, options.n_g4, options.n_g5 = len(g2), len(g3), len(g4), len(g5)
        self.options = options
        self._check_compiled()

    def reach(self) -> float:
        return self._parameters["r_cut"]

    def _new_worker(self) -> Worker:
        return calculator_worker(_descriptor_cpp.AcsfCalculator(self.options))

    def get_number_of_features(self) -> int:
        return int(_descriptor_cpp.AcsfCalculator(self.options).feature_count)

    def feature_labels(self) -> list[str]:
        p = self._parameters
        names = [symbol(z) for z in p["species"]]
        labels = []
        for z in names:
            labels.append(f"G1 {z}")
            labels += [f"G2 {z} eta={e:g} R_s={r:g}" for e, r in p["g2_params"]]
            labels += [f"G3 {z} kappa={k:g}" for k in p["g3_params"]]
        for b in range(len(names)):
            for a in range(b + 1):
                pair = f"{names[a]}-{names[b]}"
                labels += [f"G4 {pair} eta={e:g} zeta={z:g} lambda={l:g}"
                           for e, z, l in p["g4_params"]]
                labels += [f"G5 {pair} eta={e:g} zeta={z:g} lambda={l:g}"
                           for e, z, l in p["g5_params"]]
        return labels

    def get_location(self, species: Sequence[str | int]) -> slice:
        """Columns of the radial block of one species ``(Z,)`` or of the angular block of an
        unordered pair ``(Z1, Z2)``."""
        p = self._parameters
        numbers = p["species"]
        index = check.species_positions(species, numbers)
        radial = 1 + len(p["g2_params"]) + len(p["g3_params"])
        angular = len(p["g4_params"]) + len(p["g5_params"])
        if len(index) == 1:
            return slice(index[0] * radial, (index[0] + 1) * radial)
        if len(index) == 2:
            a, b = sorted(index)
            start = len(numbers) * radial + (a + b * (b + 1) // 2) * angular
            return slice(start, start + angular)
        raise ValueError("get_location takes one species or a pair of species")
