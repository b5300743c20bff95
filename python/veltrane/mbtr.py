"""Named choices for the many-body tensor representation.

``_descriptor_cpp.compute_mbtr`` selects its term, weighting and normalisation by small
integer codes; :class:`MBTR` and :func:`mbtr` accept the names below (:func:`mbtr` also the
codes themselves, and a list of :class:`~veltrane.structures.Structure` objects or a ready
batch dict).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker, function_worker
from .elements import symbol
from .structures import make_batch

# k-body term: the value broadened on the grid.
GEOMETRIES = {
    "atomic_number": 0,     # k = 1, x = Z
    "distance": 1,          # k = 2, x = r (Angstrom)
    "inverse_distance": 2,  # k = 2, x = 1/r (1/Angstrom)
    "angle": 3,             # k = 3, x = angle at the vertex atom (degrees)
    "cosine": 4,            # k = 3, x = cosine of that angle
}

# Weight of one contribution.
WEIGHTINGS = {
    "unity": 0,
    "exp": 1,              # exp(-scale * r) (r = perimeter for k = 3), dropped below threshold
    "inverse_square": 2,   # 1 / r^2 within r_cut (k = 3: the first leg)
    "smooth_cutoff": 3,    # polynomial cutoff of sharpness gamma reaching 0 at r_cut
}

# Normalisation of each finished row.
NORMALIZATIONS = {
    "none": 0,
    "l2": 1,
    "n_atoms": 2,
    "valle_oganov": 3,     # volume / species-count factors per block (global k >= 2 rows)
}


def _code(kind: str, table: dict, value: Any) -> int:
    if isinstance(value, str):
        try:
            return table[value]
        except KeyError:
            raise ValueError(f"unknown MBTR {kind} {value!r}; choose one of "
                             + ", ".join(repr(k) for k in table)) from None
    return int(value)


def mbtr(structures: Any, species: Sequence[int], geometry: str | int = "distance",
         weighting: str | int = "exp", normalization: str | int = "none",
         **options: Any) -> np.ndarray:
    """MBTR rows of a batch: one row per structure, or per atom with ``local=True``.

    ``structures`` is a sequence of Structure objects or a batch dict from ``make_batch``;
    ``options`` are the remaining keyword arguments of ``_descriptor_cpp.compute_mbtr``
    (grid_min, grid_max, grid_sigma, grid_n, normalize_gaussians, scale, threshold, r_cut,
    sharpness, local, control)."""
    batch = structures if isinstance(structures, dict) else make_batch(structures)
    return _descriptor_cpp.compute_mbtr(
        **batch, species=list(species),
        geometry=_code("geometry", GEOMETRIES, geometry),
        weighting=_code("weighting", WEIGHTINGS, weighting),
        normalization=_code("normalization", NORMALIZATIONS, normalization),
        **options)


# Number of bodies k of each geometry.
_BODIES = {"atomic_number": 1, "distance": 2, "inverse_distance": 2, "angle": 3, "cosine": 3}


class MBTR(Descriptor):
    """Many-body tensor representation (MBTR), per structure or per atom.

    One k-body term broadened by Gaussians on a grid, one row per structure (or per atom with
    ``local=True``).

    Parameters
    ----------
    species : chemical symbols or atomic numbers; their order is the block order.
    geometry : "atomic_number" (k=1), "distance" (k=2, Angstrom), "inverse_distance"
        (k=2, 1/Angstrom), "angle" (k=3, degrees) or "cosine" (k=3). Default "distance".
    grid_min, grid_max, grid_n, grid_sigma : the grid [grid_min, grid_max] of grid_n points
        and the Gaussian width, in the units of the geometry (defaults 0, 6, 50, 0.1).
    weighting : "unity", "exp" (exp(-scale r), for k=3 r is the perimeter; dropped below
        threshold), "inverse_square" (1/r^2 within r_cut) or "smooth_cutoff" (polynomial of
        exponent sharpness reaching 0 at r_cut). Default "exp".
    scale : 1/Angstrom (default 0.5); threshold (default 1e-3); r_cut : Angstrom (default
        6.0); sharpness (default 2.0).
    normalization : "none", "l2", "n_atoms" or "valle_oganov" (periodic global k >= 2 rows).
    normalize_gaussians : unit-area (True, default) or unit-peak Gaussians.
    local : one row per atom instead of one per structure (default False).
    """

    name = "mbtr"
    parameter_docs = {
        "species": "elements, symbols or atomic numbers, in block order (required)",
        "geometry": "'atomic_number', 'distance', 'inverse_distance', 'angle' or 'cosine' "
                    "(default 'distance')",
        "grid_min": "lowest grid value, in the geometry's unit (default 0.0)",
        "grid_max": "highest grid value, in the geometry's unit (default 6.0)",
        "grid_n": "number of grid points (default 50)",
        "grid_sigma": "Gaussian width, in the geometry's unit (default 0.1)",
        "weighting": "'unity', 'exp', 'inverse_square' or 'smooth_cutoff' (default 'exp')",
        "scale": "decay rate of the exponential weighting, 1/Angstrom (default 0.5)",
        "threshold": "smallest exponential weight kept (default 1e-3)",
        "r_cut": "cutoff radius, Angstrom (default 6.0)",
        "sharpness": "exponent of the smooth cutoff weighting (default 2.0)",
        "normalization": "'none', 'l2', 'n_atoms' or 'valle_oganov' (default 'none')",
        "normalize_gaussians": "unit-area Gaussians (default True) or unit-peak",
        "local": "one row per atom instead of per structure (default False)",
    }

    def __init__(self, species: Sequence[str | int], geometry: str = "distance",
                 grid_min: float = 0.0, grid_max: float = 6.0, grid_n: int = 50,
                 grid_sigma: float = 0.1, weighting: str = "exp", scale: float = 0.5,
                 threshold: float = 1e-3, r_cut: float = 6.0, sharpness: float = 2.0,
                 normalization: str = "none", normalize_gaussians: bool = True,
                 local: bool = False) -> None:
        numbers = check.species_list(species)
        check.choice("geometry", geometry, GEOMETRIES)
        grid_min = check.real("grid_min", grid_min)
        grid_max = check.real("grid_max", grid_max)
        if not grid_max > grid_min:
            raise ValueError(f"grid_max must be above grid_min, got {grid_min} .. {grid_max}")
        grid_n = check.integer("grid_n", grid_n, minimum=2)
        grid_sigma = check.real("grid_sigma", grid_sigma, positive=True)
        check.choice("weighting", weighting, WEIGHTINGS)
        scale = check.real("scale", scale, minimum=0.0, unit="1/Angstrom")
        threshold = check.real("threshold", threshold, positive=True)
        if not threshold <= 1.0:
            raise ValueError(f"threshold must be at most 1 (a weight), got {threshold}")
        r_cut = check.real("r_cut", r_cut, minimum=0.0, unit="Angstrom")
        sharpness = check.real("sharpness", sharpness, minimum=0.0)
        check.choice("normalization", normalization, NORMALIZATIONS)
        normalize_gaussians = check.flag("normalize_gaussians", normalize_gaussians)
        local = check.flag("local", local)
        self._store(species=numbers, geometry=geometry, grid_min=grid_min, grid_max=grid_max,
                    grid_n=grid_n, grid_sigma=grid_sigma, weighting=weighting, scale=scale,
                    threshold=threshold, r_cut=r_cut, sharpness=sharpness,
                    normalization=normalization, normalize_gaussians=normalize_gaussians,
                    local=local)
        self._check_compiled()

    @property
    def per_atom(self) -> bool:
        return self._parameters["local"]

    def reach(self) -> float | None:
        """The neighbour cutoff of the compiled search: r_cut, widened for exponential
        weighting to where the weight falls below the threshold (half of that for the
        perimeter of a triangle), grid_max when neither is positive. The Valle-Oganov factors
        use the cell volume, so they need periodic structures (None)."""
        p = self._parameters
        if p["normalization"] == "valle_oganov" and not p["local"] and p["geometry"] != "atomic_number":
            return None
        c = p["r_cut"] if p["r_cut"] > 0 else 0.0
        if p["weighting"] == "exp" and p["scale"] > 0:
            h = 0.5 if _BODIES[p["geometry"]] == 3 else 1.0
            c = max(-math.log(p["threshold"]) * h / p["scale"], c)
        return c if c > 0 else max(p["grid_max"], 0.0)

    def _arguments(self) -> dict[str, Any]:
        p = dict(self._parameters)
        p["geometry"] = GEOMETRIES[p["geometry"]]
        p["weighting"] = WEIGHTINGS[p["weighting"]]
        p["normalization"] = NORMALIZATIONS[p["normalization"]]
        return p

    def _new_worker(self) -> Worker:
        return function_worker(_descriptor_cpp.compute_mbtr, self._arguments())

    def _blocks(self) -> list[str]:
        """Block names; a three-body block names its vertex in the middle ("O-H-O": the angle
        at H). Local rows call the row's own atom "centre"."""
        p = self._parameters
        names = [symbol(z) for z in p["species"]]
        n, k = len(names), _BODIES[p["geometry"]]
        pairs = [(a, b) for a in range(n) for b in range(a, n)]
        if k == 1:
            return names
        if not p["local"]:
            if k == 2:
                return [f"{names[a]}-{names[b]}" for a, b in pairs]
            return [f"{names[a]}-{names[v]}-{names[b]}" for v in range(n) for a, b in pairs]
        labels = ["centre"] + names  # block 0 / label 0 is the centre itself (never written)
        if k == 2:
            return [f"centre-{label}" for label in labels]
        m = n + 1
        blocks = [f"{labels[a]}-centre-{labels[b]}" for a in range(m) for b in range(a, m)]
        blocks += [f"centre-{names[v]}-{labels[o]}" for v in range(n) for o in range(m)]
        return blocks

    def feature_labels(self) -> list[str]:
        p = self._parameters
        grid = np.linspace(p["grid_min"], p["grid_max"], p["grid_n"])
        return [f"{block} x={x:g}" for block in self._blocks() for x in grid]

    def get_location(self, species: Sequence[str | int]) -> slice:
        """Columns of the block of one species (k=1), an unordered pair (k=2) or, for k=3, a
        triple written as its label is, with the vertex in the middle: ``("H", "O", "H")`` is
        the angle at O (the outer two in either order). Global rows only."""
        p = self._parameters
        if p["local"]:
            raise ValueError("get_location describes global rows; use feature_labels() for "
                             "local ones")
        numbers = p["species"]
        index = check.species_positions(species, numbers)
        n, k, g = len(numbers), _BODIES[p["geometry"]], p["grid_n"]
        if len(index) != k:
            raise ValueError(f"get_location takes {k} species for geometry {p['geometry']!r}")

        def pair(a: int, b: int) -> int:
            a, b = min(a, b), max(a, b)
            return a * n - a * (a + 1) // 2 + b
        block = (index[0] if k == 1 else pair(*index) if k == 2
                 else index[1] * (n * (n + 1) // 2) + pair(index[0], index[2]))
        return slice(block * g, (block + 1) * g)
