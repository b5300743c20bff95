"""Small model files to try the model-driven classes without a trained model.

:class:`~veltrane.MTP` with ``potential=`` and :class:`~veltrane.NEP` describe atoms through a
trained potential. These functions write small, valid files of each format with random
coefficients (by this package's own writers), so the classes can be tried, timed and wired
into a pipeline before a real model exists::

    import veltrane, veltrane.examples
    path = veltrane.examples.nep_model("nep.txt", species=["Si", "O"])
    rows = veltrane.NEP(path).create(veltrane.diamond_si())

The numbers mean nothing physically: use the rows for plumbing, never for science.
"""

from __future__ import annotations

import os
import pathlib
from collections.abc import Sequence

import numpy as np

from . import _params as check
from ._writers import mlip2, mlip4, nep
from .elements import symbol

__all__ = ["mlip2_potential", "mlip4_potential", "nep_model"]


def _target(path: str | os.PathLike[str]) -> pathlib.Path:
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a path, got {path!r}")
    return pathlib.Path(path)


def mlip2_potential(path: str | os.PathLike[str], species_count: int = 2, *,
                    max_dist: float = 5.0, seed: int = 0) -> str:
    """Write an MLIP-2 ("MTP" version 1.1.0) potential for ``species_count`` species (matched
    by position to ``MTP(species=...)``): two radial functions of four Chebyshev polynomials
    on [1, max_dist] Angstrom and five rotation-invariant scalars (the two rank-0 moments, the
    squared lengths of the two rank-1 moments and their dot product). Returns the path as a
    string."""
    count = check.integer("species_count", species_count, minimum=1)
    max_dist = check.real("max_dist", max_dist, unit="Angstrom")
    if not max_dist > 1.0:
        raise ValueError(f"max_dist must be above 1.0 (the inner radius), got {max_dist}")
    rng = np.random.default_rng(check.integer("seed", seed, minimum=0))
    # Moments 0, 1: rank 0 of radial functions 0 and 1; 2-4 and 5-7: the x, y, z components
    # of their rank-1 moments. Products (i, j, multiplicity, target) build the invariants
    # 8 = v0.v0, 9 = v1.v1 and 10 = v0.v1 component by component.
    basic = [(0, 0, 0, 0), (1, 0, 0, 0)] + [(mu, *axis) for mu in (0, 1)
                                            for axis in ((1, 0, 0), (0, 1, 0), (0, 0, 1))]
    times = [(2 + a, 2 + a, 1, 8) for a in range(3)] + [(5 + a, 5 + a, 1, 9) for a in range(3)]
    times += [(2 + a, 5 + a, 1, 10) for a in range(3)]
    potential = {
        "species_count": count, "radial_basis_type": "RBChebyshev",
        "min_dist": 1.0, "max_dist": max_dist, "radial_basis_size": 4, "radial_funcs_count": 2,
        "radial_coeffs": rng.normal(scale=0.5, size=(count, count, 2, 4)),
        "alpha_moments_count": 11, "alpha_index_basic": basic, "alpha_index_times": times,
        "alpha_moment_mapping": [0, 1, 8, 9, 10],
    }
    return mlip2.write_mlip2(_target(path), potential)


def mlip4_potential(path: str | os.PathLike[str], species: Sequence[str | int] = ("Si", "O"), *,
                    max_dist: float = 5.0, seed: int = 0) -> str:
    """Write an MLIP-4 (JSON) potential for ``species`` (symbols or atomic numbers, in
    potential order): two radial functions of four Chebyshev polynomials on [1, max_dist]
    Angstrom and five basis functions (ranks 0 to 2, one three-tensor contraction). Returns the
    path as a string."""
    numbers = check.species_list(species)
    max_dist = check.real("max_dist", max_dist, unit="Angstrom")
    if not max_dist > 1.0:
        raise ValueError(f"max_dist must be above 1.0 (the inner radius), got {max_dist}")
    rng = np.random.default_rng(check.integer("seed", seed, minimum=0))
    # (radial function of each tensor, contraction matrix: ranks on the diagonal, index pairs
    # contracted between two tensors off it)
    basis = [([0], [[0]]), ([1], [[0]]), ([0, 0], [[1, 1], [1, 1]]),
             ([0, 1], [[2, 2], [2, 2]]), ([0, 0, 1], [[1, 1, 0], [1, 2, 1], [0, 1, 1]])]
    doc = mlip4.potential(basis, species=tuple(numbers), rng=rng,
                          radial=("RadialBasisChebyshev",
                                  {"basis_size": 4, "mindist": 1.0, "maxdist": max_dist}))
    return mlip4.write_mlip4(_target(path), doc)


def nep_model(path: str | os.PathLike[str], species: Sequence[str | int] = ("Si", "O"), *,
              version: int = 4, cutoffs: tuple[float, float] = (5.0, 4.0),
              seed: int = 0) -> str:
    """Write a NEP model (version 3, 4 or 5) for ``species``: radial and angular cutoffs
    ``cutoffs`` (Angstrom), 5 radial and 5 angular functions of 9 basis functions each,
    angular orders up to 4 and a network of 8 hidden neurons. Returns the path as a string."""
    numbers = check.species_list(species)
    version = check.integer("version", version, minimum=3, maximum=5)
    if not isinstance(cutoffs, (tuple, list)) or len(cutoffs) != 2:
        raise ValueError(f"cutoffs must be a (radial, angular) pair, got {cutoffs!r}")
    radial = check.real("cutoffs[0]", cutoffs[0], positive=True, unit="Angstrom")
    angular = check.real("cutoffs[1]", cutoffs[1], positive=True, unit="Angstrom")
    params = nep.write_nep_model(_target(path), elements=tuple(symbol(z) for z in numbers),
                                 version=version, cutoffs=(radial, angular),
                                 seed=check.integer("seed", seed, minimum=0))
    return params["path"]
