"""compute_featomic_spherical with kind 4 (LODE): the p = 1 expansion against an independent
Ewald-split evaluation of the Gaussian-smeared potential projected by quadrature, unit-cell
invariance, the reciprocal-vector edge cases and the error table."""

import numpy as np
import pytest
from scipy import special

import _descriptor_cpp as dc
from helpers.batches import batch_of
from helpers.featomic_reference import gauss_legendre, gto_basis, radial_functions, real_harmonics
from helpers.memory_limit import capture_error, run_capped
from helpers.sanitizer import needs_address_space_limit
from veltrane.structures import Structure, rock_salt, supercell


@pytest.fixture
def ionic_cell():
    """Two ions in a slightly distorted cubic cell (no symmetry that would zero l > 0 terms)."""
    cell = np.array([[3.2, 0.0, 0.0], [0.2, 3.1, 0.0], [-0.1, 0.3, 3.3]])
    return Structure([11, 17], np.array([[0.1, 0.05, 0.0], [0.47, 0.55, 0.52]]) @ cell, cell)


def lode(structure, **kw):
    return dc.compute_featomic_spherical(**batch_of(structure), kind=4, **kw)


def smeared_potential(points, centre, sources, cell, sigma, eta=1.0, real_cut=8.6, k_cut=8.7):
    """Potential of unit Gaussian charges (width sigma) at `sources` and all their images, with the
    k = 0 component removed, by an Ewald split at width eta != sigma:
      sum_images (erf(d/(sqrt2 sigma)) - erf(d/(sqrt2 eta)))/d
      + (4 pi / V) sum_{k != 0} exp(-k^2 eta^2 / 2) / k^2 sum_j cos(k.(r - r_j))
      - 2 pi (eta^2 - sigma^2) n / V.
    Both sums are converged to ~1e-16 for sigma, eta <= 1; `points` lie near `centre`."""
    volume = abs(np.linalg.det(cell))
    spread = np.linalg.norm(points - centre, axis=1).max()
    reach = np.ceil((real_cut + spread + 6.0) * np.linalg.norm(np.linalg.inv(cell), axis=0)).astype(int)
    grid = np.array(np.meshgrid(*[np.arange(-m, m + 1) for m in reach], indexing="ij")).reshape(3, -1).T
    images = (sources[:, None, :] + (grid @ cell)[None]).reshape(-1, 3)
    images = images[np.linalg.norm(images - centre, axis=1) < real_cut + spread]
    recip = 2 * np.pi * np.linalg.inv(cell).T
    mk = np.ceil(k_cut / np.linalg.norm(recip, axis=1)).astype(int) + 1
    kgrid = np.array(np.meshgrid(*[np.arange(-m, m + 1) for m in mk], indexing="ij")).reshape(3, -1).T @ recip
    kn = np.linalg.norm(kgrid, axis=1)
    keep = (kn > 0) & (kn < k_cut)
    kgrid, kn = kgrid[keep], kn[keep]
    weight = 4 * np.pi / volume * np.exp(-kn ** 2 * eta ** 2 / 2) / kn ** 2
    factor = weight * np.exp(-1j * (sources @ kgrid.T)).sum(0)
    out = np.empty(len(points))
    for start in range(0, len(points), 4000):
        p = points[start:start + 4000]
        d = np.linalg.norm(p[:, None, :] - images[None], axis=-1)
        near = d < real_cut
        dn = d[near]
        real = np.zeros_like(d)
        real[near] = (special.erf(dn / (np.sqrt(2) * sigma)) - special.erf(dn / (np.sqrt(2) * eta))) / dn
        out[start:start + 4000] = real.sum(1) + (np.exp(1j * (p @ kgrid.T)) @ factor).real
    return out - 2 * np.pi * (eta ** 2 - sigma ** 2) * len(sources) / volume


def test_p1_expansion_is_the_projection_of_the_smeared_potential(ionic_cell):
    sigma, radius, nr, la = 0.8, 1.5, 1, 2
    got = lode(ionic_cell, species=[11, 17], density_width=sigma, radial_radius=radius, max_radial=nr,
               max_angular=la, k_cutoff=11.0, exponent=1)
    sig, coeffs = gto_basis(nr + 1, radius)
    xr, wr = gauss_legendre(0.0, 6.5, 32)
    ct, wt = np.polynomial.legendre.leggauss(18)
    phi = np.arange(36) * 2 * np.pi / 36
    st = np.sqrt(1 - ct ** 2)
    dirs = np.stack([np.outer(st, np.cos(phi)), np.outer(st, np.sin(phi)), np.outer(ct, np.ones(36))], -1).reshape(-1, 3)
    wang = np.outer(wt, np.full(36, 2 * np.pi / 36)).ravel()
    ylm = real_harmonics(la, dirs)
    rad = radial_functions(sig, coeffs, xr)
    weight = ((wr * xr ** 2)[:, None] * wang[None]).ravel()
    offsets = (xr[:, None, None] * dirs[None]).reshape(-1, 3)
    layout = got.reshape(2, 2, 2, (la + 1) ** 2, nr + 1)   # atom, centre species, species, lm, n
    for i in range(1):  # the Na centre; the Cl centre's block layout is checked below
        for s, z in enumerate([11, 17]):
            centre = ionic_cell.positions[i]
            potential = smeared_potential(centre + offsets, centre, ionic_cell.positions[ionic_cell.numbers == z],
                                          ionic_cell.cell, sigma)
            projected = np.einsum("p,pl,np->ln", potential * weight,
                                  np.repeat(ylm[None], len(xr), 0).reshape(-1, ylm.shape[1]),
                                  np.repeat(rad, len(dirs), axis=1))
            np.testing.assert_allclose(layout[i, i, s], projected, rtol=0, atol=1e-8 * np.abs(projected).max())
    assert not np.any(layout[0, 1]) and not np.any(layout[1, 0])   # other centre blocks stay zero
    assert np.all(np.any(layout[1, 1], axis=(-1, -2)))


@pytest.mark.parametrize("exponent", [1, 3, 6])
def test_rows_do_not_depend_on_the_choice_of_unit_cell(ionic_cell, exponent):
    kw = dict(species=[11, 17], density_width=0.9, max_radial=2, max_angular=3, k_cutoff=3.0,
              exponent=exponent, radial_radius=2.5)
    base = lode(ionic_cell, **kw)
    np.testing.assert_allclose(lode(supercell(ionic_cell, (2, 1, 1)), **kw), np.tile(base, (2, 1)),
                               rtol=1e-9, atol=1e-12 * np.abs(base).max())


def test_absent_species_blocks_are_zero_and_same_lattice_structures_agree():
    crystal = rock_salt()
    kw = dict(species=[11, 17, 8], max_radial=2, max_angular=2, k_cutoff=2.5, cutoff=4.0)
    rows = dc.compute_featomic_spherical(**batch_of(crystal, crystal), kind=4, **kw)
    np.testing.assert_array_equal(rows[:8], rows[8:])    # second structure served from the memo
    blocks = rows.reshape(16, 3, 3, -1)
    assert not np.any(blocks[:, :, 2]) and not np.any(blocks[:, 2])
    assert np.all(np.any(blocks[:4, 0, :2], axis=-1)) and not np.any(blocks[:4, 1:])


def test_cubic_cell_just_above_the_first_shell():
    a = 4.0
    one = Structure([6], [[0.0, 0.0, 0.0]], np.eye(3) * a)
    kw = dict(species=[6], max_radial=1, max_angular=1)
    assert np.any(lode(one, k_cutoff=2 * np.pi / a * (1 + 1e-9), **kw))
    with pytest.raises(ValueError, match="^no LODE reciprocal vectors for the current cell and k_cutoff$"):
        lode(one, k_cutoff=2 * np.pi / a, **kw)   # strict |k| < k_cutoff


@pytest.mark.parametrize("kw, error, message", [
    (dict(exponent=10), ValueError, "LODE exponent must be between 1 and 9"),
    (dict(exponent=0), ValueError, "invalid Featomic descriptor parameters"),
    (dict(k_cutoff=0.5), ValueError, "no LODE reciprocal vectors for the current cell and k_cutoff"),
    (dict(k_cutoff=1e5), OverflowError, "too many LODE reciprocal vectors for the current cell and k_cutoff"),
    (dict(max_radial=45), ValueError, "radial overlap matrix is singular, lower max_radial"),
    (dict(species=[11]), ValueError, "batch contains an atomic number outside calculator species"),
])
def test_error_table(ionic_cell, kw, error, message):
    args = dict(species=[11, 17], max_radial=1, max_angular=1, k_cutoff=2.5)
    args.update(kw)
    with pytest.raises(error, match=f"^{message}$"):
        lode(ionic_cell, **args)


@pytest.mark.parametrize("coordinate", [np.nan, np.inf])
def test_non_finite_position_is_refused_like_the_real_space_kinds(ionic_cell, coordinate):
    positions = ionic_cell.positions.copy()
    positions[1, 2] = coordinate
    bad = Structure(ionic_cell.numbers, positions, ionic_cell.cell)
    for kind in (0, 4):
        with pytest.raises(ValueError, match="^positions must be finite$"):
            dc.compute_featomic_spherical(**batch_of(bad), species=[11, 17], kind=kind, k_cutoff=2.5)


# One Si atom in a 16 A cube. k_cutoff 115 keeps ~4.8e7 vectors, whose tables (441 values per
# vector at max_radial 8, max_angular 6) need ~170 GB; k_cutoff 250 walks a box of ~2.1e9 lattice
# points (just under the enumeration cap), seconds of counting that a cancel must interrupt.
CAPPED_LODE = """
batch = dict(numbers=np.array([14], np.int32), positions=np.full((1, 3), 0.5), cells=np.eye(3)[None] * 16.0,
             pbc=np.ones((1, 3), np.int32), offsets=np.array([0, 1], np.int64))
control = dc.ComputeControl()
"""


@needs_address_space_limit
@pytest.mark.parametrize("call, printed", [
    ("dc.compute_featomic_spherical(**batch, species=[14], kind=4, max_radial=8, max_angular=6, k_cutoff=115.0)",
     "MemoryError: LODE tables for the current cell and k_cutoff do not fit in memory"),
    ("threading.Timer(0.3, control.cancel).start(); "
     "dc.compute_featomic_spherical(**batch, species=[14], kind=4, max_radial=0, max_angular=0, k_cutoff=250.0, "
     "control=control)",
     "CancelledError: descriptor computation cancelled"),
])
def test_reciprocal_tables_are_sized_before_allocating_and_their_count_is_cancellable(call, printed):
    # Under a 3 GB address-space limit the tables are refused by size before any is allocated,
    # and a cancel stops the count of the vectors (before, the vectors of every cell were
    # collected first, and the allocator failed without a message).
    assert run_capped(CAPPED_LODE, capture_error(call)) == printed


def test_singular_cell_anywhere_in_the_batch_fails_before_any_row(ionic_cell):
    bad = Structure([11], [[0.0, 0.0, 0.0]], np.zeros((3, 3)))
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        dc.compute_featomic_spherical(**batch_of(ionic_cell, bad), species=[11, 17], kind=4)


def test_caches_never_mix_bases_or_cells(ionic_cell):
    """Alternating radial radius, radial count and cell on one thread gives the bits of a fresh
    thread (empty caches)."""
    import threading

    distorted = Structure(ionic_cell.numbers, ionic_cell.positions, ionic_cell.cell * 1.03)
    calls = [(ionic_cell, dict(radial_radius=2.0, max_radial=2)), (distorted, dict(radial_radius=2.0, max_radial=2)),
             (ionic_cell, dict(radial_radius=2.5, max_radial=2)), (ionic_cell, dict(radial_radius=2.0, max_radial=3)),
             (ionic_cell, dict(radial_radius=2.0, max_radial=2))]

    def run(structure, kw):
        return lode(structure, species=[11, 17], max_angular=2, k_cutoff=3.0, **kw)

    for structure, kw in calls:
        box = {}
        t = threading.Thread(target=lambda: box.setdefault("v", run(structure, kw)))
        t.start()
        t.join()
        np.testing.assert_array_equal(run(structure, kw), box["v"])
