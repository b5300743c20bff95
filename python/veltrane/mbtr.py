"""Named choices for the many-body tensor representation.

``_descriptor_cpp.compute_mbtr`` selects its term, weighting and normalisation by small
integer codes; :func:`mbtr` accepts the names below (or the codes themselves) and a list of
:class:`~veltrane.structures.Structure` objects or a ready batch dict.
"""

from __future__ import annotations

import _descriptor_cpp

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


def _code(kind: str, table: dict, value) -> int:
    if isinstance(value, str):
        try:
            return table[value]
        except KeyError:
            raise ValueError(f"unknown MBTR {kind} {value!r}; choose one of "
                             + ", ".join(repr(k) for k in table)) from None
    return int(value)


def mbtr(structures, species, geometry="distance", weighting="exp", normalization="none",
         **options):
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
