"""Behler-Parrinello symmetry functions written directly from their definitions, on top of the
brute-force periodic pair enumeration of tests/reference.py. Slow and simple: for checking the
compiled calculator on small structures only.

Layout of one row, with S species channels: per channel [G1, G2..., G3...], then per unordered
channel pair (a <= b, in the order (0,0), (0,1), (1,1), (0,2), ...) [G4..., G5...]."""

import numpy as np

from helpers.reference import brute_force_pairs


def cutoff_function(r, r_cut):
    return 0.5 * (np.cos(np.pi * r / r_cut) + 1.0)


def angular_factor(cos_theta, zeta, lam):
    """2^(1-zeta) (1 + lambda cos theta)^zeta."""
    return 2.0 ** (1.0 - zeta) * (1.0 + lam * cos_theta) ** zeta


def make_options(species, r_cut, g2=(), g3=(), g4=(), g5=()):
    import _descriptor_cpp as dc

    options = dc.AcsfOptions()
    options.species = list(species)
    options.r_cut = r_cut
    options.g2_params = [float(x) for p in g2 for x in p]
    options.g3_params = [float(x) for x in g3]
    options.g4_params = [float(x) for p in g4 for x in p]
    options.g5_params = [float(x) for p in g5 for x in p]
    options.n_g2, options.n_g3, options.n_g4, options.n_g5 = len(g2), len(g3), len(g4), len(g5)
    return options


def pair_block(a, b):
    a, b = min(a, b), max(a, b)
    return a + b * (b + 1) // 2


def reference_acsf(structure, species, r_cut, g2=(), g3=(), g4=(), g5=()):
    """Rows of every atom of one periodic structure."""
    channel = {z: k for k, z in enumerate(species)}
    n_species = len(species)
    radial_width = 1 + len(g2) + len(g3)
    angular_width = len(g4) + len(g5)
    width = n_species * radial_width + n_species * (n_species + 1) // 2 * angular_width
    rows = np.zeros((len(structure), width))
    neighbours = [[] for _ in range(len(structure))]
    for (i, j, *shift), v in brute_force_pairs(structure.positions, structure.cell, r_cut).items():
        if i == j and not any(shift):
            continue  # the atom itself; its periodic images are neighbours
        neighbours[i].append((np.asarray(v, float), channel[int(structure.numbers[j])]))
    for i, found in enumerate(neighbours):
        row = rows[i]
        if not found:
            continue
        v = np.array([f[0] for f in found])
        s = np.array([f[1] for f in found])
        r = np.linalg.norm(v, axis=1)
        fc = cutoff_function(r, r_cut)
        for c in range(n_species):
            mine = s == c
            block = row[c * radial_width:(c + 1) * radial_width]
            block[0] = fc[mine].sum()
            for g, (eta, shift) in enumerate(g2):
                block[1 + g] = (np.exp(-eta * (r[mine] - shift) ** 2) * fc[mine]).sum()
            for g, kappa in enumerate(g3):
                block[1 + len(g2) + g] = (np.cos(kappa * r[mine]) * fc[mine]).sum()
        if not angular_width:
            continue
        keep = r > 0  # a neighbour on top of the centre has no direction
        v, s, r, fc = v[keep], s[keep], r[keep], fc[keep]
        j, k = np.triu_indices(len(r), 1)
        r_jk = np.linalg.norm(v[k] - v[j], axis=1)
        cos_theta = np.clip(np.einsum("ij,ij->i", v[j], v[k]) / (r[j] * r[k]), -1.0, 1.0)
        start = n_species * radial_width
        blocks = np.array([pair_block(a, b) for a, b in zip(s[j], s[k])], dtype=int)
        inside = r_jk <= r_cut
        for g, (eta, zeta, lam) in enumerate(g4):
            terms = (angular_factor(cos_theta, zeta, lam)
                     * np.exp(-eta * (r[j] ** 2 + r[k] ** 2 + r_jk ** 2))
                     * fc[j] * fc[k] * cutoff_function(r_jk, r_cut))
            np.add.at(row, start + blocks * angular_width + g, np.where(inside, terms, 0.0))
        for g, (eta, zeta, lam) in enumerate(g5):
            terms = (angular_factor(cos_theta, zeta, lam)
                     * np.exp(-eta * (r[j] ** 2 + r[k] ** 2)) * fc[j] * fc[k])
            np.add.at(row, start + blocks * angular_width + len(g4) + g, terms)
    return rows


def ordered_acsf(structure, species, r_cut, g2=(), g3=(), g4=(), g5=()):
    """The same functions evaluated scalar by scalar with the libm of this process (Python's
    math module), in the documented order: neighbours in neighbour-list order, pairs with k
    ascending and j < k ascending. Exponentials and the cutoff's cosine are the library's
    vectorised functions (the same bits for one value and four), G3's cosine the C library's. A neighbour's angular factor is
    w = exp(-eta r^2) f_c(r),
    a G4 term 2 T ((w_j w_k) (exp(-eta r_jk^2) f_c(r_jk))), a G5 term 2 T (w_j w_k), and an
    integer zeta up to 16 is taken by repeated squaring. Equal to the calculator bit for bit.
    Needs parameters whose angular base stays non-negative (math.pow rejects the rest)."""
    import math

    import _descriptor_cpp as dc

    channel = {z: k for k, z in enumerate(species)}
    n_species = len(species)
    radial_width = 1 + len(g2) + len(g3)
    angular_width = len(g4) + len(g5)
    width = n_species * radial_width + n_species * (n_species + 1) // 2 * angular_width
    offsets, neighbors, shifts, vectors, d2 = dc.build_neighbor_graph(
        structure.numbers, structure.positions, structure.cell, np.ones(3, np.int32), r_cut)

    def fc(r):
        return 0.5 * (float(dc._vector_math("cos", np.array([math.pi * r / r_cut]), "scalar")[0]) + 1.0)

    def exp(x):
        return float(dc._vector_math("exp", np.array([x]), "scalar")[0])

    def power(c, zeta, lam):
        base = (1.0 + lam * c) / 2.0
        if zeta != int(zeta) or not 1 <= zeta <= 16:
            return math.pow(base, zeta)
        # the squares of the set bits of zeta, multiplied in from the lowest
        bits, square, result = int(zeta), base, None
        while True:
            if bits & 1:
                result = square if result is None else result * square
            bits >>= 1
            if not bits:
                return result
            square = square * square

    rows = np.zeros((len(structure), width))
    for i in range(len(structure)):
        row = [0.0] * width
        records = []
        for p in range(offsets[i], offsets[i + 1]):
            j = int(neighbors[p])
            if j == i and not shifts[p].any():
                continue
            r2 = float(d2[p])
            r = math.sqrt(r2)
            f = fc(r)
            s = channel[int(structure.numbers[j])]
            start = s * radial_width
            row[start] += f
            for g, (eta, shift) in enumerate(g2):
                d = r - shift
                row[start + 1 + g] += exp(-eta * (d * d)) * f
            for g, kappa in enumerate(g3):
                row[start + 1 + len(g2) + g] += math.cos(kappa * r) * f
            if r != 0.0:
                w4 = {eta: exp(-eta * r2) * f for eta, _, _ in g4}
                w5 = {eta: exp(-eta * r2) * f for eta, _, _ in g5}
                records.append(([float(x) for x in vectors[p]], r2, r, f, s, w4, w5))
        for k in range(1, len(records)):
            (xk, yk, zk), r2k, rk, fk, sk, w4k, w5k = records[k]
            for j in range(k):
                (xj, yj, zj), r2j, rj, fj, sj, w4j, w5j = records[j]
                dx, dy, dz = xk - xj, yk - yj, zk - zj
                rjk2 = (dx * dx + dy * dy) + dz * dz
                rjk = math.sqrt(rjk2)
                c = min(max((xj * xk + yj * yk + zj * zk) / (rj * rk), -1.0), 1.0)
                start = n_species * radial_width + pair_block(sj, sk) * angular_width
                if rjk <= r_cut:
                    fjk = fc(rjk)
                    for g, (eta, zeta, lam) in enumerate(g4):
                        row[start + g] += 2.0 * power(c, zeta, lam) * (
                            (w4j[eta] * w4k[eta]) * (exp(-eta * rjk2) * fjk))
                for g, (eta, zeta, lam) in enumerate(g5):
                    row[start + len(g4) + g] += 2.0 * power(c, zeta, lam) * (w5j[eta] * w5k[eta])
        rows[i] = row
    return rows
