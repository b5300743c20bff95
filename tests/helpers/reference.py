"""Independent reference implementations used by several test files."""

import itertools

import numpy as np


def brute_force_pairs(positions, cell, cutoff):
    """Every (centre, neighbour, shift) with |r_j + shift @ cell - r_i| <= cutoff, by direct
    enumeration of a shift box large enough for any atom arrangement.

    Returns a dict mapping (i, j, m0, m1, m2) to the displacement vector."""
    positions = np.asarray(positions, float)
    cell = np.asarray(cell, float)
    inv = np.linalg.inv(cell)
    frac = positions @ inv
    spread = frac.max(axis=0) - frac.min(axis=0) if len(frac) else np.zeros(3)
    # plane spacing along k is 1 / |column k of inv(cell)|
    reach = np.linalg.norm(inv, axis=0) * cutoff
    ranges = [int(np.ceil(spread[k] + reach[k])) + 1 for k in range(3)]
    shifts = np.array(list(itertools.product(*[range(-r, r + 1) for r in ranges])))
    translations = shifts @ cell
    pairs = {}
    for i, ri in enumerate(positions):
        for j, rj in enumerate(positions):
            v = rj + translations - ri
            d2 = np.einsum("ij,ij->i", v, v)
            for k in np.nonzero(d2 <= cutoff * cutoff)[0]:
                pairs[(i, j, *map(int, shifts[k]))] = v[k]
    return pairs
