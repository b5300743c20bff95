"""Moment-tensor (MTP) descriptors, built in or from a trained MLIP-2 potential file."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker
from .elements import symbol


class MTP(Descriptor):
    """Moment-tensor descriptors, one row per atom.

    Built-in mode (no ``potential``): for each neighbour within [min_dist, max_dist] and
    s = (d - min_dist)/(max_dist - min_dist), channel c = (species(j) F + p) B + k carries
    s^p ((cos(pi s) + 1)/2)^2 T_k(2s - 1); the row holds the full traces of the even-rank moment
    tensors of every channel, then, rank by rank, the dot products of every channel pair.

    Potential mode: ``potential`` names an MLIP-2 file; the row is 1 followed by the potential's
    scalar basis functions. ``species[i]`` is the potential's species i.

    Parameters
    ----------
    species : chemical symbols or atomic numbers (order = channel order / potential order).
    max_rank : highest tensor rank L, 0 .. 5 (default 2).
    radial_basis_size : B Chebyshev polynomials (default 4).
    radial_funcs_count : F powers of s (default 1).
    min_dist, max_dist : radial range, Angstrom (defaults 0 and 5).
    potential : path of an MLIP-2 potential, or None for the built-in descriptors.
    """

    name = "mtp"
    parameter_docs = {
        "species": "elements, symbols or atomic numbers, in channel order (required)",
        "max_rank": "highest moment-tensor rank, 0..5 (default 2)",
        "radial_basis_size": "number of Chebyshev polynomials (default 4)",
        "radial_funcs_count": "number of radial powers (default 1)",
        "min_dist": "inner radius, Angstrom (default 0.0)",
        "max_dist": "cutoff radius, Angstrom (default 5.0)",
        "potential": "path of an MLIP-2 potential file (default: built-in descriptors)",
    }

    def __init__(self, species: Sequence[str | int], max_rank: int = 2,
                 radial_basis_size: int = 4, radial_funcs_count: int = 1,
                 min_dist: float = 0.0, max_dist: float = 5.0,
                 potential: str | os.PathLike[str] | None = None) -> None:
        numbers = check.species_list(species)
        max_rank = check.integer("max_rank", max_rank, minimum=0, maximum=5)
        radial_basis_size = check.integer("radial_basis_size", radial_basis_size, minimum=1)
        radial_funcs_count = check.integer("radial_funcs_count", radial_funcs_count, minimum=1)
        min_dist = check.real("min_dist", min_dist, minimum=0.0, unit="Angstrom")
        max_dist = check.real("max_dist", max_dist, unit="Angstrom")
        if not max_dist > min_dist:
            raise ValueError(f"max_dist must be above min_dist, got {min_dist} .. {max_dist}")
        if potential is not None:
            if not isinstance(potential, (str, os.PathLike)):
                raise TypeError(f"potential must be a path or None, got {potential!r}")
            potential = os.fspath(potential)
            if not os.path.isfile(potential):
                raise FileNotFoundError(f"potential: no such file {potential!r}")
        self._store(species=numbers, max_rank=max_rank, radial_basis_size=radial_basis_size,
                    radial_funcs_count=radial_funcs_count, min_dist=min_dist,
                    max_dist=max_dist, potential=potential)
        options = _descriptor_cpp.MtpOptions()
        options.species = numbers
        options.max_rank, options.min_dist, options.max_dist = max_rank, min_dist, max_dist
        options.radial_basis_size, options.radial_funcs_count = radial_basis_size, radial_funcs_count
        options.potential_path = potential or ""
        self.options = options
        # Load the potential now, so a bad file is reported here, and keep the calculator.
        first = self._new_worker()
        self._reach = (first.calculator.official_max_dist  # type: ignore[attr-defined]
                       if potential else max_dist)
        self._width = int(first.calculator.feature_count)  # type: ignore[attr-defined]
        self._checkin(first)

    def reach(self) -> float:
        return self._reach

    def _new_worker(self) -> Worker:
        calculator = _descriptor_cpp.MtpCalculator(self.options)

        def compute(batch: dict, control: Any) -> Any:
            return calculator.compute(**batch, control=control)
        compute.calculator = calculator  # type: ignore[attr-defined]
        return compute

    def get_number_of_features(self) -> int:
        return self._width

    def feature_labels(self) -> list[str]:
        p = self._parameters
        if p["potential"]:
            return ["constant"] + [f"basis {i}" for i in range(self._width - 1)]
        F, B, L = p["radial_funcs_count"], p["radial_basis_size"], p["max_rank"]
        channels = [f"{symbol(z)} p={f} k={k}" for z in p["species"]
                    for f in range(F) for k in range(B)]
        labels = [f"trace rank {2 * q} [{c}]" for c in channels for q in range(L // 2 + 1)]
        for l in range(L + 1):
            labels += [f"dot rank {l} [{channels[a]}]·[{channels[b]}]"
                       for a in range(len(channels)) for b in range(a, len(channels))]
        return labels
