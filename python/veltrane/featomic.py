"""Featomic-compatible descriptors: spherical expansion, radial and power spectra, LODE,
atomic composition and sorted neighbour distances (``_descriptor_cpp.compute_featomic_*``).

Rows have one block per centre species, and only the atom's own block is filled; inside it the
blocks follow the order of ``species``.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, ClassVar

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker, function_worker
from .elements import symbol

_SPHERICAL_DOCS = {
    "species": "elements, symbols or atomic numbers, in block order (required)",
    "cutoff": "neighbour cutoff, Angstrom (default 6.0)",
    "density_width": "Gaussian width of each atom's density, Angstrom (default 0.3)",
    "max_radial": "highest radial index; max_radial + 1 functions (default 6)",
    "max_angular": "highest angular degree (default 4)",
}


class _Spherical(Descriptor):
    kind: ClassVar[int] = 0

    def __init__(self, species: Sequence[str | int], cutoff: float = 6.0, density_width: float = 0.3,
                 max_radial: int = 6, max_angular: int = 4) -> None:
        self._store(species=check.species_list(species),
                    cutoff=check.real("cutoff", cutoff, positive=True, unit="Angstrom"),
                    density_width=check.real("density_width", density_width, positive=True, unit="Angstrom"),
                    max_radial=check.integer("max_radial", max_radial, minimum=0),
                    max_angular=check.integer("max_angular", max_angular, minimum=0))
        self._check_compiled()

    def reach(self) -> float | None:
        return self._parameters["cutoff"]

    def _new_worker(self) -> Worker:
        return function_worker(_descriptor_cpp.compute_featomic_spherical,
                               dict(self._parameters, kind=self.kind))

    def _names(self) -> list[str]:
        return [symbol(z) for z in self._parameters["species"]]

    def _block_labels(self, centre: str) -> list[str]:
        p = self._parameters
        return [f"{centre}|{s} l={l} m={m} n={n}" for s in self._names()
                for l in range(p["max_angular"] + 1) for m in range(-l, l + 1)
                for n in range(p["max_radial"] + 1)]

    def feature_labels(self) -> list[str]:
        return [label for centre in self._names() for label in self._block_labels(centre)]

    # Within a centre species' block: one sub-block per neighbour species (or pair), each of
    # ``_sub_width()`` columns.
    def _sub_blocks(self) -> list[tuple[int, ...]]:
        return [(j,) for j in range(len(self._parameters["species"]))]

    def _sub_width(self) -> int:
        p = self._parameters
        return (p["max_angular"] + 1) ** 2 * (p["max_radial"] + 1)

    def get_location(self, species: Sequence[str | int]) -> slice:
        """Columns of a centre species and a neighbour species ``(centre, neighbour)`` (for
        the power spectrum a pair in either order: ``(centre, s1, s2)``), or of the centre
        species' whole block ``(centre,)``."""
        index = check.species_positions(species, self._parameters["species"])
        blocks, width = self._sub_blocks(), self._sub_width()
        per_centre = len(blocks) * width
        if len(index) == 1:
            return slice(index[0] * per_centre, (index[0] + 1) * per_centre)
        key = tuple(sorted(index[1:]))
        if len(index) - 1 != len(blocks[0]) or key not in blocks:
            raise ValueError(f"get_location takes a centre species and {len(blocks[0])} "
                             f"neighbour species, got {list(species)!r}")
        start = index[0] * per_centre + blocks.index(key) * width
        return slice(start, start + width)


class SphericalExpansion(_Spherical):
    """Featomic-compatible spherical expansion of each atom's neighbour density.

    Gaussians of width ``density_width`` on every neighbour within ``cutoff`` (the atom itself
    included, smoothly switched off over the last 0.5 Angstrom), projected on max_radial + 1
    orthonormal Gaussian-type radial functions times real spherical harmonics up to
    max_angular. Columns: centre species, neighbour species, l, m, n.
    """

    name = "spherical_expansion"
    parameter_docs = _SPHERICAL_DOCS
    kind = 0


class RadialSpectrum(_Spherical):
    """Featomic-compatible radial spectrum: the l = 0 part of the spherical expansion.
    Columns: centre species, neighbour species, n."""

    name = "radial_spectrum"
    parameter_docs = _SPHERICAL_DOCS
    kind = 2

    def _block_labels(self, centre: str) -> list[str]:
        return [f"{centre}|{s} n={n}" for s in self._names() for n in range(self._parameters["max_radial"] + 1)]

    def _sub_width(self) -> int:
        return self._parameters["max_radial"] + 1


class PowerSpectrum(_Spherical):
    """Featomic-compatible power spectrum: rotation-invariant products of the spherical
    expansion, sum over m of c(s1, n1, l, m) c(s2, n2, l, m) with (-1)^l / sqrt(2l+1) and a factor
    sqrt(2) on mixed species pairs. Columns: centre species, pair s1 <= s2, l, n1, n2."""

    name = "power_spectrum"
    parameter_docs = _SPHERICAL_DOCS
    kind = 3

    def _block_labels(self, centre: str) -> list[str]:
        p, names = self._parameters, self._names()
        pairs = [(a, b) for i, a in enumerate(names) for b in names[i:]]
        radial = range(p["max_radial"] + 1)
        return [f"{centre}|{a}-{b} l={l} n={n1},{n2}" for a, b in pairs
                for l in range(p["max_angular"] + 1) for n1 in radial for n2 in radial]

    def _sub_blocks(self) -> list[tuple[int, ...]]:
        s = len(self._parameters["species"])
        return [(a, b) for a in range(s) for b in range(a, s)]

    def _sub_width(self) -> int:
        p = self._parameters
        return (p["max_angular"] + 1) * (p["max_radial"] + 1) ** 2


class LodeSphericalExpansion(_Spherical):
    """Featomic-compatible long-distance equivariant (LODE) expansion: the potential of each
    species' Gaussian charges interacting through 1/r^exponent, expanded around every atom,
    summed in reciprocal space over |k| < k_cutoff. Needs periodic structures.
    Columns: centre species, neighbour species, l, m, n."""

    name = "lode"
    parameter_docs = {
        "species": _SPHERICAL_DOCS["species"],
        "density_width": "Gaussian width of each atom's charge, Angstrom (default 0.3)",
        "max_radial": _SPHERICAL_DOCS["max_radial"],
        "max_angular": _SPHERICAL_DOCS["max_angular"],
        "k_cutoff": "reciprocal-space cutoff, 1/Angstrom (default 2.5)",
        "exponent": "potential exponent p of 1/r^p, 1..9 (default 1)",
        "radial_radius": "radius of the radial basis, Angstrom (default 6.0)",
    }
    kind = 4

    def __init__(self, species: Sequence[str | int], density_width: float = 0.3, max_radial: int = 6,
                 max_angular: int = 4, k_cutoff: float = 2.5, exponent: int = 1,
                 radial_radius: float = 6.0) -> None:
        exponent = check.integer("exponent", exponent, minimum=1)
        if exponent > 9:
            raise ValueError(f"exponent must be between 1 and 9, got {exponent}")
        self._store(species=check.species_list(species),
                    density_width=check.real("density_width", density_width, positive=True, unit="Angstrom"),
                    max_radial=check.integer("max_radial", max_radial, minimum=0),
                    max_angular=check.integer("max_angular", max_angular, minimum=0),
                    k_cutoff=check.real("k_cutoff", k_cutoff, positive=True, unit="1/Angstrom"),
                    exponent=exponent,
                    radial_radius=check.real("radial_radius", radial_radius, positive=True, unit="Angstrom"))
        self._check_compiled()

    def reach(self) -> float | None:
        return None  # a reciprocal-space sum: periodic structures only


class AtomicComposition(Descriptor):
    """Featomic-compatible atomic composition: species counts per structure, or a one-hot
    species row per atom with per_system=False."""

    name = "atomic_composition"
    parameter_docs = {"species": _SPHERICAL_DOCS["species"],
                      "per_system": "one row of counts per structure (default True) or one per atom"}

    def __init__(self, species: Sequence[str | int], per_system: bool = True) -> None:
        self._store(species=check.species_list(species), per_system=check.flag("per_system", per_system))
        self._check_compiled()

    @property
    def per_atom(self) -> bool:
        return not self._parameters["per_system"]

    def reach(self) -> float | None:
        return 0.0

    def _new_worker(self) -> Worker:
        arguments = dict(self._parameters)

        def compute(batch: dict, control: Any) -> Any:
            return _descriptor_cpp.compute_featomic_atomic_composition(**batch, **arguments, control=control)
        return compute

    def feature_labels(self) -> list[str]:
        return [symbol(z) for z in self._parameters["species"]]


class SortedDistances(Descriptor):
    """Featomic-compatible sorted neighbour distances: each atom's first max_neighbors
    distances within cutoff (per neighbour species, or merged), padded with the cutoff; a species
    without any neighbour leaves its block at zero."""

    name = "sorted_distances"
    parameter_docs = {"species": _SPHERICAL_DOCS["species"],
                      "cutoff": "neighbour cutoff, Angstrom (required)",
                      "max_neighbors": "distances kept per block (required)",
                      "separate_neighbor_types": "one block per neighbour species (default True)"}

    def __init__(self, species: Sequence[str | int], cutoff: float, max_neighbors: int,
                 separate_neighbor_types: bool = True) -> None:
        self._store(species=check.species_list(species),
                    cutoff=check.real("cutoff", cutoff, positive=True, unit="Angstrom"),
                    max_neighbors=check.integer("max_neighbors", max_neighbors, minimum=1),
                    separate_neighbor_types=check.flag("separate_neighbor_types", separate_neighbor_types))
        self._check_compiled()

    def reach(self) -> float | None:
        return self._parameters["cutoff"]

    def _new_worker(self) -> Worker:
        arguments = dict(self._parameters)

        def compute(batch: dict, control: Any) -> Any:
            return _descriptor_cpp.compute_featomic_sorted_distances(**batch, **arguments, control=control)
        return compute

    def feature_labels(self) -> list[str]:
        p = self._parameters
        blocks = [symbol(z) + " " for z in p["species"]] if p["separate_neighbor_types"] else [""]
        return [f"{b}#{k}" for b in blocks for k in range(p["max_neighbors"])]
