"""Direct counts of MBTR contributions from a brute-force image enumeration: for each k-body
block, the sum of the weights of its contributions (the integral of a unit-area Gaussian
broadening of those contributions over a grid that contains them)."""

import itertools

import numpy as np

from reference import brute_force_pairs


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
