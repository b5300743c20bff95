"""Moment-tensor (MTP) descriptors, built in or from a trained MLIP-2 or MLIP-4 potential."""

from __future__ import annotations

import os
from collections.abc import Sequence

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker, calculator_worker
from .elements import symbol
from .structures import make_batch


class MTP(Descriptor):
    """Moment-tensor descriptors, one row per atom.

    Built-in mode (no ``potential``): for each neighbour within [min_dist, max_dist] and
    s = (d - min_dist)/(max_dist - min_dist), channel c = (species(j) F + p) B + k carries
    s^p ((cos(pi s) + 1)/2)^2 T_k(2s - 1); the row holds the full traces of the even-rank moment
    tensors of every channel, then, rank by rank, the dot products of every channel pair.

    Potential mode: ``potential`` names a trained potential file. An MLIP-2 file (text, "MTP"
    version 1.1.0) gives rows of 1 followed by the potential's scalar basis functions; an
    MLIP-4 file (JSON, recognised by its first non-blank character ``{`` or ``[``) gives the
    values of its basis functions in the file's sorted definition order (with ``is_orth``,
    functions linearly dependent on earlier ones are dropped). ``species[i]`` is the
    potential's species i; the radial range and basis come from the file.

    Parameters
    ----------
    species : chemical symbols or atomic numbers (order = channel order / potential order).
    max_rank : highest tensor rank L, 0 .. 5 (default 2).
    radial_basis_size : B Chebyshev polynomials (default 4).
    radial_funcs_count : F powers of s (default 1).
    min_dist, max_dist : radial range, Angstrom (defaults 0 and 5).
    potential : path of an MLIP-2 or MLIP-4 potential, or None for the built-in descriptors.
    """

    name = "mtp"
    parameter_docs = {
        "species": "elements, symbols or atomic numbers, in channel order (required)",
        "max_rank": "highest moment-tensor rank, 0..5 (default 2)",
        "radial_basis_size": "number of Chebyshev polynomials (default 4)",
        "radial_funcs_count": "number of radial powers (default 1)",
        "min_dist": "inner radius, Angstrom (default 0.0)",
        "max_dist": "cutoff radius, Angstrom (default 5.0)",
        "potential": "path of an MLIP-2 or MLIP-4 (JSON) potential (default: built-in)",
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
            potential = check.model_file("potential", potential,
                                         "an MLIP-2 or MLIP-4 potential file")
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
        try:
            first = self._new_worker()
        except ValueError as error:
            if not potential:
                raise
            raise ValueError(f"potential: {potential!r} is not a valid MLIP-2 or MLIP-4 "
                             f"potential file: {error}") from None
        self._reach = (first.calculator.official_max_dist  # type: ignore[attr-defined]
                       if potential else max_dist)
        self._width = int(first.calculator.feature_count)  # type: ignore[attr-defined]
        self.potential_format: str = first.calculator.official_format  # type: ignore[attr-defined]
        if potential:
            # The potential's species are matched to ``species`` by position; an empty batch
            # makes the calculator compare the counts without computing anything, so a
            # mismatch is reported here, naming the parameter, instead of at the first create.
            try:
                first(make_batch([]), _descriptor_cpp.ComputeControl())
            except ValueError as error:
                raise ValueError(f"species: {len(numbers)} species given, which do not match "
                                 f"the potential {potential!r} ({error})") from None
        self._checkin(first)

    def reach(self) -> float:
        return self._reach

    def _new_worker(self) -> Worker:
        return calculator_worker(_descriptor_cpp.MtpCalculator(self.options))

    def get_number_of_features(self) -> int:
        return self._width

    def feature_labels(self) -> list[str]:
        p = self._parameters
        if self.potential_format == "MLIP-4":
            return [f"basis {i}" for i in range(self._width)]
        if p["potential"]:
            return ["constant"] + [f"basis {i}" for i in range(self._width - 1)]
        F, B, L = p["radial_funcs_count"], p["radial_basis_size"], p["max_rank"]
        channels = [f"{symbol(z)} p={f} k={k}" for z in p["species"]
                    for f in range(F) for k in range(B)]
        labels = [f"trace rank {2 * q} [{c}]" for c in channels for q in range(L // 2 + 1)]
        # (the dot products follow, rank by rank, as get_location describes)
        for l in range(L + 1):
            labels += [f"dot rank {l} [{channels[a]}]·[{channels[b]}]"
                       for a in range(len(channels)) for b in range(a, len(channels))]
        return labels

    def get_location(self, block: str | int) -> slice:
        """Built-in descriptors: ``"trace"`` (the full traces of the even-rank tensors of every
        channel) or a rank l (the dot products of every channel pair at rank l). With a
        potential: ``"basis"`` (its basis functions) and, for MLIP-2, ``"constant"`` (the
        leading 1)."""
        p = self._parameters
        if p["potential"]:
            lead = 0 if self.potential_format == "MLIP-4" else 1
            if block == "basis":
                return slice(lead, self._width)
            if block == "constant" and lead:
                return slice(0, 1)
            raise ValueError("block: a potential's columns are 'basis'"
                             + (" and 'constant'" if lead else "") + f", got {block!r}")
        channels = len(p["species"]) * p["radial_funcs_count"] * p["radial_basis_size"]
        traces = channels * (p["max_rank"] // 2 + 1)
        if block == "trace":
            return slice(0, traces)
        if isinstance(block, str):
            raise ValueError(f"block must be 'trace' or a rank 0 .. {p['max_rank']}, got {block!r}")
        l = check.integer("block", block, minimum=0, maximum=p["max_rank"])
        size = channels * (channels + 1) // 2
        return slice(traces + l * size, traces + (l + 1) * size)
