"""Direct counts of MBTR contributions from a brute-force image enumeration: for each k-body
block, the sum of the weights of its contributions (the integral of a unit-area Gaussian
broadening of those contributions over a grid that contains them)."""

import itertools

import numpy as np

from helpers.reference import brute_force_pairs


def pair_weight(r, weighting, scale=0.5, threshold=0.001, r_cut=6.0, sharpness=2.0):
    if weighting == 0:
        return 1.0
    if weighting == 1:
        w = np.exp(-scale * r)
        return w if w >= threshold else 0.0
    if weighting == 2:
        return 1.0 / r**2 if r <= r_cut else 0.0
    if weighting == 3:
        t = min(1.0, r / r_cut)
        return 1 + sharpness * t ** (sharpness + 1) - (sharpness + 1) * t**sharpness if r <= r_cut else 0.0
    raise ValueError(weighting)


def triple_weight(r_ij, r_ik, r_jk, weighting, scale=0.5, threshold=0.001, r_cut=6.0, sharpness=2.0):
    if weighting == 0:
        return 1.0
    if weighting == 1:
        w = np.exp(-scale * (r_ij + r_ik + r_jk))
        return w if w >= threshold else 0.0
    if weighting == 2:
        return 1.0 / r_ij**2 if r_ij <= r_cut else 0.0
    if weighting == 3:
        if r_ij > r_cut or r_ik > r_cut:
            return 0.0

        def f(d):
            t = min(1.0, d / r_cut)
            return 1 + sharpness * t ** (sharpness + 1) - (sharpness + 1) * t**sharpness

        return f(r_ij) * f(r_ik)
    raise ValueError(weighting)


def entries(structure, cutoff):
    """Per centre atom: list of (neighbour index, displacement) over all images within the
    cutoff, the atom's own home image excluded."""
    pairs = brute_force_pairs(structure.positions, structure.cell, cutoff)
    per_atom = [[] for _ in range(len(structure))]
    for (i, j, m0, m1, m2), v in pairs.items():
        if i == j and (m0, m1, m2) == (0, 0, 0):
            continue
        per_atom[i].append((j, np.asarray(v)))
    return per_atom


def pair_index(a, b, k):
    return a * k - a * (a + 1) // 2 + b


def global_pair_sums(structure, species, cutoff, weighting, r_cut=6.0):
    """Block sums of the global two-body term: every unordered pair of atoms (over images)
    once, i.e. half the sum over ordered (centre, image) entries."""
    n = len(species)
    idx = [species.index(z) for z in structure.numbers]
    sums = np.zeros(n * (n + 1) // 2)
    for i, neigh in enumerate(entries(structure, cutoff)):
        for j, v in neigh:
            a, b = sorted((idx[i], idx[j]))
            sums[pair_index(a, b, n)] += 0.5 * pair_weight(np.linalg.norm(v), weighting, r_cut=r_cut)
    return sums


def global_triple_sums(structure, species, cutoff, weighting, r_cut=6.0):
    """Block sums of the global three-body term: every unordered pair of images around each
    vertex atom."""
    n = len(species)
    npairs = n * (n + 1) // 2
    idx = [species.index(z) for z in structure.numbers]
    sums = np.zeros(n * npairs)
    for i, neigh in enumerate(entries(structure, cutoff)):
        for (j, vj), (k, vk) in itertools.combinations(neigh, 2):
            w = triple_weight(np.linalg.norm(vj), np.linalg.norm(vk), np.linalg.norm(vj - vk), weighting, r_cut=r_cut)
            a, b = sorted((idx[j], idx[k]))
            sums[idx[i] * npairs + pair_index(a, b, n)] += w
    return sums


def local_sums(structure, species, cutoff, weighting, three_body, r_cut=6.0):
    """Per-atom block sums of the local terms (labels: centre 0, species index s -> s + 1)."""
    n = len(species)
    m = n + 1
    idx = [species.index(z) for z in structure.numbers]
    blocks = m * (3 * m - 1) // 2 if three_body else n + 1
    sums = np.zeros((len(structure), blocks))
    for i, neigh in enumerate(entries(structure, cutoff)):
        if not three_body:
            for j, v in neigh:
                sums[i, idx[j] + 1] += pair_weight(np.linalg.norm(v), weighting, r_cut=r_cut)
            continue
        for (j, vj), (k, vk) in itertools.combinations(neigh, 2):
            w = triple_weight(np.linalg.norm(vj), np.linalg.norm(vk), np.linalg.norm(vj - vk), weighting, r_cut=r_cut)
            sj, sk = idx[j], idx[k]
            sums[i, pair_index(min(sj, sk) + 1, max(sj, sk) + 1, m)] += w
            sums[i, m * (m + 1) // 2 + m * sj + sk + 1] += w
            sums[i, m * (m + 1) // 2 + m * sk + sj + 1] += w
    return sums


# --- bit-level evaluation of a small cluster -------------------------------------------------
# A cluster whose atoms all fall in one bin of the neighbour search (extent below the cutoff on
# every axis, cell far larger than the cutoff): every centre's list is then its in-cell atoms
# in input order, and every value below follows the stated groupings in IEEE doubles with the
# C library's acos and exp and the extension's own erf (its vector maths routine, checked against
# mpmath to below one ulp in test_vector_math.py).

import ctypes
import ctypes.util
import math

_LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("acos", "exp", "pow", "sqrt"):
    getattr(_LIBM, _name).restype = ctypes.c_double
    getattr(_LIBM, _name).argtypes = [ctypes.c_double] * (2 if _name == "pow" else 1)

PI = 3.141592653589793


def library_erf(z):
    """erf(z) as the extension's broadening evaluates it (the double routine of its vector maths,
    the same bits as any lane of the four-lane one)."""
    import _descriptor_cpp as dc
    return float(dc._vector_math("erf", np.array([z], dtype=np.float64), mode="scalar")[0])


def libm_broaden(block, x, w, grid_min, grid_max, sigma, unit_area=True):
    g = len(block)
    if x < grid_min - 8.0 * sigma or x > grid_max + 8.0 * sigma:
        return
    dx = (grid_max - grid_min) / (g - 1)
    for u in range(g):
        lower = u * dx + (grid_min - dx / 2.0)
        v = (library_erf((lower + dx - x) / (sigma * 1.4142135623730951))
             - library_erf((lower - x) / (sigma * 1.4142135623730951))) * 0.5 / dx
        if not unit_area:
            v *= sigma * 2.5066282746310002
        block[u] += w * v


def _smooth(d, r_cut, gamma):
    t = min(1.0, d / r_cut)
    t = 0.0 if t < 0.0 else t
    return 1.0 + gamma * _LIBM.pow(t, gamma + 1.0) - (gamma + 1.0) * _LIBM.pow(t, gamma)


def _pair_w(r, weighting, scale, threshold, r_cut, gamma):
    if weighting == 1:
        w = _LIBM.exp(-scale * r)
        return 0.0 if w < threshold else w
    if weighting == 2:
        return 1.0 / max(1e-30, r * r) if r <= r_cut else 0.0
    if weighting == 3:
        return _smooth(r, r_cut, gamma) * _smooth(0.0, r_cut, gamma) if r <= r_cut and r_cut >= 0 else 0.0
    return 1.0


def _triple_w(r_ij, r_ik, r_jk, weighting, scale, threshold, r_cut, gamma):
    if weighting == 1:
        w = _LIBM.exp(-scale * (r_ij + r_ik + r_jk))
        return 0.0 if w < threshold else w
    if weighting == 2:
        return 1.0 / max(1e-30, r_ij * r_ij) if r_ij <= r_cut else 0.0
    if weighting == 3:
        return _smooth(r_ij, r_cut, gamma) * _smooth(r_ik, r_cut, gamma) if r_ij <= r_cut and r_ik <= r_cut else 0.0
    return 1.0


def _cos_guarded(a, b, o):
    den = 2.0 * a * b
    c = (a * a + b * b - o * o) / den if den > 0.0 else 1.0
    return min(1.0, max(-1.0, c))


def cluster_rows(numbers, positions, species, geometry, weighting, local, cutoff, grid,
                 unit_area=True, scale=0.5, threshold=0.001, r_cut=6.0, gamma=2.0):
    """Rows of one cluster structure (no periodic image within `cutoff`), one k-body term."""
    grid_min, grid_max, sigma, g = grid
    n = len(species)
    idx = [species.index(z) for z in numbers]
    m = n + 1
    blocks = {(False, 1): n * (n + 1) // 2, (False, 2): n * (n + 1) // 2,
              (False, 3): n * n * (n + 1) // 2, (False, 4): n * n * (n + 1) // 2,
              (True, 1): n + 1, (True, 2): n + 1,
              (True, 3): m * (3 * m - 1) // 2, (True, 4): m * (3 * m - 1) // 2}[(local, geometry)]
    rows = np.zeros((len(numbers) if local else 1, blocks, g))
    pts = [tuple(float(c) for c in p) for p in positions]
    c2 = cutoff * cutoff

    def entries(i):
        out = []
        for j, p in enumerate(pts):
            v = (p[0] - pts[i][0], p[1] - pts[i][1], p[2] - pts[i][2])
            d2 = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]
            if d2 <= c2:
                r = _LIBM.sqrt(max(d2, 0.0))
                if r > 1e-12:
                    out.append((j, v, d2, r))
        return out

    def to_x(c):
        return c if geometry == 4 else _LIBM.acos(c) * 180.0 / PI

    def side(vj, vk):
        d = (vj[0] - vk[0], vj[1] - vk[1], vj[2] - vk[2])
        return _LIBM.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])

    for i in range(len(numbers)):
        row = rows[i if local else 0]
        es = entries(i)
        if geometry in (1, 2):
            for j, v, d2, r in es:
                if not local and j < i:
                    continue
                w = _pair_w(r, weighting, scale, threshold, r_cut, gamma)
                if w == 0.0:
                    continue
                b = idx[j] + 1 if local else _pair(min(idx[i], idx[j]), max(idx[i], idx[j]), n)
                libm_broaden(row[b], r if geometry == 1 else 1.0 / r, w, grid_min, grid_max, sigma, unit_area)
            continue
        for a in range(len(es)):
            j, vj, d2j, rij = es[a]
            for k, vk, d2k, rik in es[a + 1:]:
                rjk = side(vj, vk)
                w = _triple_w(rij, rik, rjk, weighting, scale, threshold, r_cut, gamma)
                if w == 0.0:
                    continue
                sj, sk = idx[j], idx[k]
                if not local:
                    c = min(1.0, max(-1.0, (d2j + d2k - rjk * rjk) / (2.0 * rij * rik)))
                    b = idx[i] * (n * (n + 1) // 2) + _pair(min(sj, sk), max(sj, sk), n)
                    libm_broaden(row[b], to_x(c), w, grid_min, grid_max, sigma, unit_area)
                    continue
                libm_broaden(row[_pair(min(sj, sk) + 1, max(sj, sk) + 1, m)],
                             to_x(_cos_guarded(rij, rik, rjk)), w, grid_min, grid_max, sigma, unit_area)
                # angle at j: (r_jk^2 + r_ij^2 - r_ik^2) / (2 r_ij r_jk)
                den = 2.0 * rij * rjk
                c = (rjk * rjk + rij * rij - rik * rik) / den if den > 0.0 else 1.0
                libm_broaden(row[m * (m + 1) // 2 + m * sj + sk + 1], to_x(min(1.0, max(-1.0, c))),
                             w, grid_min, grid_max, sigma, unit_area)
                den = 2.0 * rik * rjk
                c = (rjk * rjk + rik * rik - rij * rij) / den if den > 0.0 else 1.0
                libm_broaden(row[m * (m + 1) // 2 + m * sk + sj + 1], to_x(min(1.0, max(-1.0, c))),
                             w, grid_min, grid_max, sigma, unit_area)
    return rows.reshape(len(rows), -1)


def _pair(a, b, k):
    return a * k - a * (a + 1) // 2 + b
