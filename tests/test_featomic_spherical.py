"""compute_featomic_spherical, local kinds: the expansion against direct 3-D quadrature of the
smoothed neighbour density, the radial and power spectra against their definitions applied to the
returned expansion, invariances, the per-thread basis cache, cancellation and the error table."""

import threading
import time

import numpy as np
import pytest
from scipy import special

import _descriptor_cpp as dc
from helpers.batches import batch_of
from helpers.featomic_reference import gauss_legendre, gto_basis, periodic_neighbours, radial_functions, real_harmonics
from veltrane.structures import Structure, diamond_si, supercell


def spherical(structure, **kw):
    return dc.compute_featomic_spherical(**batch_of(structure), **kw)


def cutoff_function(r, rc):
    w = min(rc, 0.5)
    return np.where(r >= rc, 0.0, np.where(r <= rc - w, 1.0, 0.5 * (np.cos(np.pi * (r - rc + w) / w) + 1)))


def quadrature_expansion(structure, species, cutoff, sigma, max_radial, max_angular):
    """c[i][s][lm][n] = int rho_{i,s}(x) R_n(|x|) Y_lm(x^) d^3x on a product grid."""
    n_rad = max_radial + 1
    sig, coeffs = gto_basis(n_rad, cutoff)
    xr, wr = gauss_legendre(0.0, cutoff + 7 * sigma, 90)
    ct, wt = np.polynomial.legendre.leggauss(56)
    phi = np.arange(112) * 2 * np.pi / 112
    st = np.sqrt(1 - ct ** 2)
    dirs = np.stack([np.outer(st, np.cos(phi)), np.outer(st, np.sin(phi)), np.outer(ct, np.ones_like(phi))], -1)
    dirs = dirs.reshape(-1, 3)
    wang = np.outer(wt, np.full(len(phi), 2 * np.pi / len(phi))).ravel()
    ylm = real_harmonics(max_angular, dirs)                      # (A, LM)
    rad = radial_functions(sig, coeffs, xr)                      # (N, R)
    points = xr[:, None, None] * dirs[None, :, :]                # (R, A, 3)
    weight = (wr * xr ** 2)[:, None] * wang[None, :]             # (R, A)
    amplitude = (np.pi * sigma ** 2) ** -0.75
    index = {z: k for k, z in enumerate(species)}
    out = np.zeros((len(structure), len(species), (max_angular + 1) ** 2, n_rad))
    for i, j, _, v in periodic_neighbours(structure.positions, structure.cell, cutoff):
        r = np.linalg.norm(v)
        fc = cutoff_function(r, cutoff)
        if fc == 0:
            continue
        density = fc * amplitude * np.exp(-((points - v) ** 2).sum(-1) / (2 * sigma ** 2)) * weight
        out[i, index[structure.numbers[j]]] += np.einsum("ra,al,nr->ln", density, ylm, rad)
    return out


@pytest.fixture
def pair_cell():
    """Two species, neighbours inside and in the smoothing shell of a 3.1 A cutoff."""
    cell = np.array([[3.9, 0.0, 0.0], [0.8, 3.7, 0.0], [-0.5, 0.9, 4.1]])
    frac = np.array([[0.1, 0.2, 0.3], [0.6, 0.55, 0.7], [0.85, 0.1, 0.5]])
    return Structure([8, 1, 1], frac @ cell, cell)


def test_expansion_matches_quadrature_of_the_smoothed_density(pair_cell):
    species, cutoff, sigma, nr, la = [1, 8], 3.1, 0.45, 3, 3
    got = spherical(pair_cell, species=species, cutoff=cutoff, density_width=sigma, max_radial=nr,
                    max_angular=la)
    want = quadrature_expansion(pair_cell, species, cutoff, sigma, nr, la)
    block = want[0].size
    for i, z in enumerate(pair_cell.numbers):
        c = species.index(z)
        row = got[i].reshape(len(species), block)
        np.testing.assert_allclose(row[c], want[i].ravel(), rtol=0, atol=1e-8 * np.abs(want[i]).max())
        assert not np.any(np.delete(row, c, axis=0))   # other centre blocks stay zero


def delta_limit_expansion(structure, species, cutoff, sigma, max_radial, max_angular):
    """The expansion of a density whose Gaussians are far narrower than every distance: each
    one acts as its mass (pi sigma^2)^(-3/4) (2 pi sigma^2)^(3/2) at its centre, so
    c[i][s][lm][n] = mass sum_j f_c(r_ij) R_n(r_ij) Y_lm(r_ij^), the centre's own Gaussian
    adding its exact moment sqrt(4 pi) A sum_a C[a, n] Gamma((a+3)/2) / (2 k_a^((a+3)/2)),
    k_a = 1/(2 sigma^2) + 1/(2 sigma_a^2) (near 0, R_n has a |x| term: the point limit is only
    first order there). Neighbour terms carry relative corrections of order sigma^2."""
    n_rad = max_radial + 1
    sig, coeffs = gto_basis(n_rad, cutoff)
    mass = (np.pi * sigma ** 2) ** -0.75 * (2 * np.pi * sigma ** 2) ** 1.5
    index = {z: k for k, z in enumerate(species)}
    out = np.zeros((len(structure), len(species), (max_angular + 1) ** 2, n_rad))
    for i, j, _, v in periodic_neighbours(structure.positions, structure.cell, cutoff):
        r = np.linalg.norm(v)
        fc = cutoff_function(r, cutoff)
        if fc == 0:
            continue
        if r == 0:
            k = 1 / (2 * sigma ** 2) + 1 / (2 * sig ** 2)
            a = np.arange(n_rad)
            moments = special.gamma((a + 3) / 2) / (2 * k ** ((a + 3) / 2))
            out[i, index[structure.numbers[j]], 0] += np.sqrt(4 * np.pi) * (np.pi * sigma ** 2) ** -0.75 * (
                moments @ coeffs)
        else:
            radial = radial_functions(sig, coeffs, [r])[:, 0]
            out[i, index[structure.numbers[j]]] += mass * fc * np.outer(real_harmonics(max_angular, v)[0], radial)
    return out


@pytest.mark.parametrize("sigma", [1e-8, 1e-12, 1e-20])
def test_very_narrow_densities_tend_to_their_point_limit(pair_cell, sigma):
    # c r^2 reaches 5e16 at 1e-8: the exponent of the large-argument form is then formed without
    # the cancellation of -c r^2 against z (it lost every digit before, and NaN below ~1e-9).
    species, cutoff, nr, la = [1, 8], 3.1, 3, 2
    got = spherical(pair_cell, species=species, cutoff=cutoff, density_width=sigma, max_radial=nr, max_angular=la)
    want = delta_limit_expansion(pair_cell, species, cutoff, sigma, nr, la)
    block = want[0].size
    for i, z in enumerate(pair_cell.numbers):
        row = got[i].reshape(len(species), block)[species.index(z)]
        np.testing.assert_allclose(row, want[i].ravel(), rtol=0, atol=1e-9 * np.abs(want[i]).max())


def self_coefficients_mp(cutoff, sigma, n_functions):
    """l = 0 coefficients of a lone atom's own Gaussian (no neighbour within the cutoff) in
    50-digit arithmetic: the exact Gaussian moments of the raw functions, the exact overlap and
    its exact S^-1/2 (mpmath's symmetric eigensolver)."""
    import mpmath as mp

    with mp.workdps(50):
        sig = [mp.mpf(cutoff) * max(1, mp.sqrt(a)) / n_functions for a in range(n_functions)]
        b = [1 / (2 * x * x) for x in sig]
        s = mp.matrix(n_functions, n_functions)
        for i in range(n_functions):
            for j in range(n_functions):
                h = mp.mpf(i + j + 3) / 2
                s[i, j] = mp.gamma(h) * (b[i] + b[j]) ** -h / (
                    sig[i] ** i * sig[j] ** j * (sig[i] * sig[j]) ** 1.5 * mp.sqrt(mp.gamma(i + 1.5) * mp.gamma(j + 1.5)))
        values, vectors = mp.eigsy(s)
        w = vectors * mp.diag([1 / mp.sqrt(v) for v in values]) * vectors.T
        # the density (pi sigma^2)^(-3/4) exp(-x^2/(2 sigma^2)) against R_j Y_00 over all space
        c = 1 / (2 * mp.mpf(sigma) ** 2)
        amplitude = (mp.pi * mp.mpf(sigma) ** 2) ** mp.mpf(-0.75)
        nu = [mp.sqrt(2 / (mp.gamma(a + 1.5) * sig[a] ** (2 * a + 3))) for a in range(n_functions)]
        moment = [nu[a] * mp.gamma(mp.mpf(a + 3) / 2) / (2 * (b[a] + c) ** (mp.mpf(a + 3) / 2))
                  for a in range(n_functions)]
        return np.array([float(mp.sqrt(4 * mp.pi) * amplitude * sum(moment[a] * w[a, j] for a in range(n_functions)))
                         for j in range(n_functions)])


@pytest.mark.parametrize("max_radial", [12, 18])
def test_largest_accepted_radial_basis_against_50_digits(max_radial):
    # The rounding of the overlap, amplified by S^-1/2, is the error: below 1e-6 up to 19
    # functions (the largest basis accepted).
    lone = Structure([6], [[0.0, 0.0, 0.0]], np.eye(3) * 8.0)
    got = spherical(lone, species=[6], cutoff=5.0, density_width=0.3, max_radial=max_radial, max_angular=0)[0]
    want = self_coefficients_mp(5.0, 0.3, max_radial + 1)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6 * np.abs(want).max())


def test_spectra_follow_from_the_expansion(water):
    species, nr, la = [8, 1], 4, 3
    common = dict(species=species, cutoff=3.5, density_width=0.4, max_radial=nr, max_angular=la)
    expansion = spherical(water, kind=0, **common)
    np.testing.assert_array_equal(spherical(water, kind=1, **common), expansion)
    ns, n = len(species), nr + 1
    coeffs = expansion.reshape(len(water), ns, ns, (la + 1) ** 2, n)
    radial = spherical(water, kind=2, **common).reshape(len(water), ns, ns, n)
    power = spherical(water, kind=3, **common).reshape(len(water), ns, ns * (ns + 1) // 2, la + 1, n, n)
    for i, z in enumerate(water.numbers):
        c = species.index(z)
        mine = coeffs[i, c]
        np.testing.assert_allclose(radial[i, c], mine[:, 0, :], rtol=1e-14, atol=0)
        pair = 0
        for s1 in range(ns):
            for s2 in range(s1, ns):
                g = 1.0 if s1 == s2 else np.sqrt(2)
                for l in range(la + 1):
                    block = slice(l * l, l * l + 2 * l + 1)
                    want = g * (-1) ** l / np.sqrt(2 * l + 1) * mine[s1, block].T @ mine[s2, block]
                    np.testing.assert_allclose(power[i, c, pair, l], want, rtol=1e-12, atol=1e-14)
                pair += 1
        assert not np.any(np.delete(power[i], c, axis=0))


def test_power_spectrum_is_rotation_and_supercell_invariant(pair_cell):
    common = dict(species=[1, 8], cutoff=3.4, max_radial=4, max_angular=4, kind=3)
    base = spherical(pair_cell, **common)
    q, _ = np.linalg.qr(np.random.default_rng(4).normal(size=(3, 3)))
    rotated = Structure(pair_cell.numbers, pair_cell.positions @ q.T, pair_cell.cell @ q.T)
    np.testing.assert_allclose(spherical(rotated, **common), base, rtol=1e-10, atol=1e-13)
    big = spherical(supercell(pair_cell, (2, 1, 2)), **common)
    np.testing.assert_allclose(big, np.tile(base, (4, 1)), rtol=1e-10, atol=1e-13)


def test_lone_atom_has_only_l0_and_a_neighbour_at_the_cutoff_adds_nothing():
    lone = Structure([6], [[1.0, 1.0, 1.0]], np.eye(3) * 12.0)
    kw = dict(species=[6], cutoff=3.0, max_radial=3, max_angular=3)
    row = spherical(lone, **kw).reshape(16, 4)
    assert np.all(row[0] != 0) and not np.any(row[1:])
    at_cutoff = Structure([6, 6], [[1.0, 1.0, 1.0], [4.0, 1.0, 1.0]], np.eye(3) * 12.0)
    np.testing.assert_array_equal(spherical(at_cutoff, **kw)[0], spherical(lone, **kw)[0])


def test_power_spectrum_width_and_mixed_species_factor(pair_cell):
    one = dc.compute_featomic_spherical(**batch_of(diamond_si()), species=[14], max_radial=2, max_angular=3, kind=3)
    assert one.shape == (8, 1 * 1 * 4 * 9)
    two = spherical(pair_cell, species=[1, 8], max_radial=2, max_angular=3, kind=3)
    assert two.shape == (3, 2 * 3 * 4 * 9)


def _in_fresh_thread(fn):
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("v", fn()))
    t.start()
    t.join()
    return box["v"]


def test_basis_cache_is_reused_and_rebuilt_without_mixing_values(pair_cell):
    """Interleaved parameter sets on one thread give the bits of a fresh thread (fresh cache)."""
    sets = [dict(max_radial=3, max_angular=2, cutoff=3.0, density_width=0.3),
            dict(max_radial=3, max_angular=2, cutoff=3.0, density_width=0.5),   # same basis key
            dict(max_radial=4, max_angular=2, cutoff=3.0, density_width=0.3),   # rebuild
            dict(max_radial=3, max_angular=3, cutoff=3.0, density_width=0.3),   # rebuild
            dict(max_radial=3, max_angular=2, cutoff=3.2, density_width=0.3),   # rebuild
            dict(max_radial=3, max_angular=2, cutoff=3.0, density_width=0.3)]   # back to the first
    for kind in (0, 2):
        fresh = [_in_fresh_thread(lambda s=s: spherical(pair_cell, species=[1, 8], kind=kind, **s)) for s in sets]
        for s, want in zip(sets, fresh):
            np.testing.assert_array_equal(spherical(pair_cell, species=[1, 8], kind=kind, **s), want)


def cancel_once_started(control):
    """Cancels as soon as the call has reset the control (its work has begun)."""
    while control.total() == 0:
        time.sleep(0.001)
    control.cancel()


def test_progress_and_cancellation(si_diamond):
    batch = batch_of(*[si_diamond] * 3)
    control = dc.ComputeControl()
    control.cancel()  # cleared by the reset at the start of the call
    dc.compute_featomic_spherical(**batch, species=[14], cutoff=3.0, control=control)
    assert (control.completed(), control.total()) == (3, 3)

    big = batch_of(*[diamond_si((2, 2, 2))] * 400)
    control = dc.ComputeControl()
    canceller = threading.Thread(target=cancel_once_started, args=(control,))
    canceller.start()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_featomic_spherical(**big, species=[14], cutoff=5.0, max_radial=8, max_angular=6,
                                      kind=3, control=control)
    canceller.join()
    assert control.completed() < 400


def _batch(structure, **changes):
    b = batch_of(structure)
    b.update(changes)
    return b


ERRORS = [
    # (batch changes, keyword changes, message) in the order the checks run
    (dict(offsets=np.zeros(0, np.int64)), dict(species=[]), "invalid StructureBatch array shapes"),
    (dict(cells=np.zeros((2, 3, 3))), {}, "StructureBatch arrays have inconsistent lengths"),
    ({}, dict(species=[], cutoff=0.0), "invalid Featomic descriptor parameters"),
    ({}, dict(density_width=0.0), "invalid Featomic descriptor parameters"),
    ({}, dict(max_radial=-1), "invalid Featomic descriptor parameters"),
    ({}, dict(max_angular=-1), "invalid Featomic descriptor parameters"),
    ({}, dict(exponent=0), "invalid Featomic descriptor parameters"),
    ({}, dict(k_cutoff=float("nan")), "invalid Featomic descriptor parameters"),
    ({}, dict(radial_radius=float("inf")), "invalid Featomic descriptor parameters"),
    ({}, dict(cutoff=float("inf")), "invalid Featomic descriptor parameters"),
    (dict(numbers=np.array([0, 1, 1], np.int32)), dict(species=[]), "species must not be empty"),
    ({}, dict(species=[8, 1, 8]), "species must not contain duplicates"),
    (dict(numbers=np.array([8, -1, 1], np.int32)), {}, "atomic numbers must be positive"),
    ({}, dict(species=[8]), "batch contains an atomic number outside calculator species"),
    (dict(cells=np.zeros((1, 3, 3))), {}, "cell matrix is singular"),
    ({}, dict(max_radial=400), "Featomic radial basis is numerically singular"),
    ({}, dict(max_radial=45), "radial overlap matrix is singular, lower max_radial"),
    # 20 functions: coefficients wrong by 1.5e-5 (1e-3 and more from 21), not orthonormal enough
    ({}, dict(max_radial=19), "radial overlap matrix is singular, lower max_radial"),
    ({}, dict(max_angular=200), "Featomic radial basis is numerically singular"),
    # powers of the widths leave the normal range (NaN rows before): sigma_6^15 ~ 1e-435
    ({}, dict(cutoff=1e-28, max_radial=6), "Featomic radial basis underflows: raise cutoff or radial_radius, "
                                            "or lower max_radial"),
    # (c r)^2 overflows for the neighbours (NaN rows before)
    ({}, dict(density_width=1e-100), "Featomic radial integral overflow: density_width too small for the cutoff"),
    ({}, dict(density_width=1e-160), "Featomic radial integral overflow: density_width too small for the cutoff"),
]


@pytest.mark.parametrize("kind", [0, 3])
@pytest.mark.parametrize("batch_changes, changes, message", ERRORS)
def test_error_table(triclinic, kind, batch_changes, changes, message):
    kw = dict(species=[8, 1], cutoff=2.5, max_radial=2, max_angular=2, kind=kind)
    kw.update(changes)
    with pytest.raises(ValueError, match=f"^{message}$"):
        dc.compute_featomic_spherical(**_batch(triclinic, **batch_changes), **kw)


@pytest.mark.parametrize("kind", [0, 1, 2, 3])
def test_reset_and_cell_check_come_before_the_radial_basis(triclinic, kind):
    # max_radial 40 cannot be orthonormalised; the singular cell is still the error reported,
    # and the progress was reset to the batch before it
    control = dc.ComputeControl()
    control.reset(17)
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        dc.compute_featomic_spherical(**_batch(triclinic, cells=np.zeros((1, 3, 3))), species=[8, 1],
                                      max_radial=40, kind=kind, control=control)
    assert (control.completed(), control.total()) == (0, 1)


def test_empty_batch_gives_no_rows(empty_batch):
    out = dc.compute_featomic_spherical(**empty_batch, species=[1], max_radial=1, max_angular=1)
    assert out.shape == (0, 1 * 1 * 4 * 2)
