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


def documented_order_graph(positions, cell, cutoff):
    """The neighbour graph in its documented order, for wrapped input: images enumerated with
    the shift loops outermost (m0, m1, m2 from -L to L, then atoms), a bin grid of width at least
    the cutoff over the image positions, and per centre the 3x3x3 block of bins z outermost,
    x innermost, images in enumeration order within a bin. Same arithmetic groupings as the
    documented search, so vectors and squared distances match bit for bit.

    Returns (offsets, neighbors, shifts, vectors, d2) like build_neighbor_graph."""
    positions = np.asarray(positions, float)
    a = np.asarray(cell, float)
    det = np.linalg.det(a)
    b = [np.cross(a[(k + 1) % 3], a[(k + 2) % 3]) / det for k in range(3)]
    L = [int(np.floor(np.linalg.norm(b[k]) * cutoff + 1)) for k in range(3)]
    images = []   # (atom, shift, position)
    for m0 in range(-L[0], L[0] + 1):
        for m1 in range(-L[1], L[1] + 1):
            for m2 in range(-L[2], L[2] + 1):
                D = (m0 * a[0] + m1 * a[1]) + m2 * a[2]
                for j, r in enumerate(positions):
                    images.append((j, (m0, m1, m2), r + D))
    P = np.array([im[2] for im in images])
    lower = P.min(axis=0) - 1e-10
    extent = (P.max(axis=0) + 1e-10) - lower
    n = np.maximum(1, np.trunc(extent / cutoff)).astype(np.int64)
    width = np.maximum(extent / n, cutoff)

    def bins(p):
        return np.clip(np.trunc((p - lower) / width), 0, n - 1).astype(np.int64)

    image_bins = np.array([bins(p) for p in P])
    offsets, neighbors, shifts, vectors, d2s = [0], [], [], [], []
    for r in positions:
        c = bins(r)
        found = []
        for q, (j, shift, p) in enumerate(images):
            rel = image_bins[q] - c
            if np.all(np.abs(rel) <= 1):
                v = p - r
                d2 = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]
                if d2 <= cutoff * cutoff:
                    found.append(((rel[2], rel[1], rel[0], q), j, shift, v, d2))
        for _, j, shift, v, d2 in sorted(found, key=lambda f: f[0]):
            neighbors.append(j)
            shifts.append(shift)
            vectors.append(v)
            d2s.append(d2)
        offsets.append(len(neighbors))
    return (np.array(offsets), np.array(neighbors), np.array(shifts).reshape(-1, 3),
            np.array(vectors).reshape(-1, 3), np.array(d2s))
