"""EAD, PyXtal, C00PS-MLFF and MLIP-4 potentials in the friendly layer: rows of small molecules
against hand derivations, labels and locations against the rows, rotation invariance, batch
independence of per-element radii (the README's examples: test_veltrane_docs.py)."""

import math
import pathlib
import re

import numpy as np
import pytest

import _descriptor_cpp as dc
import veltrane
from helpers.mlip4_writer import potential as mlip4_potential, write_mlip4
from veltrane.structures import Structure, diamond_si, rock_salt

D = 1.6  # Si-O distance of the dimer, Angstrom


def dimer():
    """An isolated Si-O dimer along a skew direction, far from the origin (pbc False)."""
    u = np.array([0.48, -0.6, 0.64])
    u /= np.linalg.norm(u)
    start = np.array([7.0, -3.0, 11.0])
    return Structure([14, 8], [start, start + D * u])


def cosine_cutoff(r, r_cut):
    return 0.5 * (math.cos(math.pi * r / r_cut) + 1.0)


def test_ead_of_a_dimer_by_hand():
    """Each atom sees one neighbour of charge Z at distance d: with g = Z f_c(d)
    exp(-eta (d - mu)^2), degree 0 is g^2 and degree 1 adds the three first-degree monomials,
    (1!/r_c^2) g^2 (1 + x^2 + y^2 + z^2) = g^2 (1 + d^2) / r_c^2."""
    r_cut, eta, rs = 4.0, [0.7], [0.0, 1.5]
    ead = veltrane.EAD(max_degree=1, r_cut=r_cut, eta=eta, rs=rs)
    rows = ead.create(dimer())
    for atom, z_other in ((0, 8), (1, 14)):
        g = np.array([z_other * cosine_cutoff(D, r_cut) * math.exp(-eta[0] * (D - mu) ** 2)
                      for mu in rs])
        np.testing.assert_allclose(rows[atom, ead.get_location(0)], g * g, rtol=1e-13)
        np.testing.assert_allclose(rows[atom, ead.get_location(1)],
                                   g * g * (1 + D * D) / r_cut**2, rtol=1e-13)
    assert ead.feature_labels()[ead.get_location(1)] == ["degree<=1 eta=0.7 rs=0",
                                                         "degree<=1 eta=0.7 rs=1.5"]


@pytest.mark.parametrize("cutoff_function, f_c", [
    ("cosine", cosine_cutoff(D, 5.0)),
    ("cubic", 1.0),  # the cubic switch is 1 up to r_cut / 2
])
def test_c00ps_radial_block_of_a_dimer_by_hand(cutoff_function, f_c):
    """Zeros of j_0 are z_n = (n + 1) pi and int_0^rc j_0(z r / rc)^2 r^2 dr = rc^3 / (2 z^2),
    so the Si atom's O channel holds j_0(z_n d / rc) f_c(d) / N_n / sqrt(4 pi) and its own
    channel nothing; a single neighbour has no pair, so the angular blocks vanish."""
    r_cut = 5.0
    c00ps = veltrane.C00PSMlff(["Si", "O"], r_cut=r_cut, n_radial=5, l_max=2,
                               cutoff_function=cutoff_function)
    rows = c00ps.create(dimer())
    radial = rows[0, c00ps.get_location("radial")]
    c0 = c00ps.radial_counts[0]
    z = math.pi * np.arange(1, c0 + 1)
    expected = (np.sin(z * D / r_cut) / (z * D / r_cut) * f_c
                / np.sqrt(r_cut**3 / (2 * z * z)) / math.sqrt(4 * math.pi))
    assert not radial[:c0].any()
    np.testing.assert_allclose(radial[c0:], expected, rtol=1e-12)
    for l in range(3):
        assert not rows[:, c00ps.get_location(l)].any()
    # Keeping a neighbour's product with itself makes the angular diagonal positive.
    kept = veltrane.C00PSMlff(["Si", "O"], r_cut=r_cut, n_radial=5, l_max=2,
                              exclude_self_interaction=False)
    labels = kept.feature_labels()
    block = kept.get_location(2)
    diagonal = [i for i in range(block.start, block.stop)
                if re.fullmatch(r"l=2 \[O n=(\d)\]·\[O n=\1\]", labels[i])]
    assert len(diagonal) == kept.radial_counts[2]
    assert (kept.create(dimer())[0, diagonal] > 0).all()


def test_c00ps_locations_cover_the_row():
    c00ps = veltrane.C00PSMlff(["Na", "Cl"], n_radial=4, l_max=3)
    blocks = [c00ps.get_location("radial")] + [c00ps.get_location(l) for l in range(4)]
    assert blocks[0].start == 0 and blocks[-1].stop == c00ps.get_number_of_features()
    assert all(a.stop == b.start for a, b in zip(blocks, blocks[1:]))
    angular_only = veltrane.C00PSMlff(["Na", "Cl"], n_radial=4, l_max=3, include_radial=False)
    np.testing.assert_array_equal(angular_only.create(rock_salt()),
                                  c00ps.create(rock_salt())[:, blocks[1].start:])
    with pytest.raises(ValueError, match=r"^block: the radial block is not included"):
        angular_only.get_location("radial")


@pytest.mark.parametrize("make, triples", [
    # 2j_max = 2 l_max = 2 with j >= j1.
    (lambda: veltrane.PyXtal("so4", l_max=1),
     [(0, 0, 0), (1, 0, 1), (1, 1, 2), (2, 0, 2), (2, 2, 2)]),
    (lambda: veltrane.PyXtal("snap", twojmax=3, diagonal="j1=j2=j"),
     [(0, 0, 0), (1, 1, 1), (2, 2, 2), (3, 3, 3)]),
    (lambda: veltrane.PyXtal("snap", twojmax=2, diagonal="j1=j2"),
     [(0, 0, 0), (1, 1, 0), (1, 1, 2), (2, 2, 0), (2, 2, 2)]),
])
def test_bispectrum_columns_are_the_listed_triples(make, triples):
    descriptor = make()
    assert descriptor.triples() == triples
    assert descriptor.feature_labels()[1] == "B(2j1={}, 2j2={}, 2j={})".format(*triples[1])
    rng = np.random.default_rng(3)
    si = diamond_si()
    rows = descriptor.create(Structure(si.numbers, si.positions + rng.normal(scale=0.1,
                                                                             size=(8, 3)), si.cell))
    assert rows.shape[1] == len(triples)
    odd = [i for i, t in enumerate(triples) if sum(t) % 2]
    even = [i for i, t in enumerate(triples) if not sum(t) % 2]
    assert not rows[:, odd].any() and np.abs(rows[:, even]).min() > 0


def cluster():
    rng = np.random.default_rng(5)
    return Structure([14, 8, 8, 14, 8], rng.uniform(-1.6, 1.6, size=(5, 3)))


@pytest.mark.parametrize("make", [
    lambda: veltrane.PyXtal(r_cut=4.0, n_max=4, l_max=4, weight_on=True),
    lambda: veltrane.PyXtal("so4", r_cut=4.0, l_max=2),
    lambda: veltrane.PyXtal("snap", twojmax=6, species_radii={"Si": 2.0, "O": 1.5}, rmin0=0.3),
    lambda: veltrane.EAD(max_degree=4, r_cut=4.0, eta=[0.3, 1.0]),
    lambda: veltrane.C00PSMlff(["Si", "O"], r_cut=4.0, l_max=3, n_radial=4),
], ids=["so3", "so4", "snap", "ead", "c00ps"])
def test_rows_are_invariant_under_rotation(make):
    """A molecule turned by an arbitrary rotation (and moved) has the same rows."""
    descriptor = make()
    molecule = cluster()
    q, _ = np.linalg.qr(np.random.default_rng(9).normal(size=(3, 3)))
    turned = Structure(molecule.numbers, molecule.positions @ q.T + [3.0, -1.0, 20.0])
    expected = descriptor.create(molecule)
    np.testing.assert_allclose(descriptor.create(turned), expected, rtol=1e-10,
                               atol=1e-12 * np.abs(expected).max())


def test_snap_radii_rows_do_not_depend_on_the_batch():
    """With per-element radii the search radius follows the largest radius present; each
    structure is computed alone, so its rows are the same bits in any batch and any chunking,
    and equal to the compiled call on that structure alone."""
    rng = np.random.default_rng(2)
    si = diamond_si()
    cells = [Structure(si.numbers, si.positions + rng.normal(scale=0.08, size=(8, 3)), si.cell)
             for _ in range(5)]
    radii = {"Si": 1.6, "Na": 2.4, "Cl": 1.8}
    snap = veltrane.PyXtal("snap", twojmax=6, species_radii=radii)
    batch = [rock_salt()] + cells
    rows, offsets = snap.create(batch, return_offsets=True)
    np.testing.assert_array_equal(snap.create(batch, n_jobs=2), rows)
    np.testing.assert_array_equal(snap.create(cells), rows[offsets[1]:])
    alone = dc.compute_pyxtal(**cells[0].batch(), kind=3, twojmax=6, neighbor_radii=[1.6] * 8)
    np.testing.assert_array_equal(rows[offsets[1]:offsets[2]], alone)


def test_species_weights_enter_as_per_atom_weights():
    """so4_weighted with every weight equal to w gives the rows of weight_scale = w."""
    weighted = veltrane.PyXtal("so4_weighted", l_max=2, species_weights={"Na": 0.8, "Cl": 0.8})
    scaled = veltrane.PyXtal("so4_weighted", l_max=2, weight_scale=0.8)
    np.testing.assert_array_equal(weighted.create(rock_salt()), scaled.create(rock_salt()))


@pytest.fixture(scope="module")
def mlip4_file(tmp_path_factory):
    doc = mlip4_potential([([0], [[0]]), ([1], [[0]]), ([0, 1], [[2, 2], [2, 2]])],
                          species=(14, 8), rng=np.random.default_rng(4),
                          radial=("RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0,
                                                           "maxdist": 4.5}))
    return write_mlip4(tmp_path_factory.mktemp("mlip4") / "si_o.json", doc)


def test_mlip4_potential_from_its_path(mlip4_file):
    mtp = veltrane.MTP(["Si", "O"], potential=pathlib.Path(mlip4_file))
    assert mtp.potential_format == "MLIP-4" and mtp.reach() == 4.5
    assert mtp.feature_labels() == ["basis 0", "basis 1", "basis 2"]
    # The isolated molecule equals the same molecule alone in a 40 A box.
    molecule = cluster()
    boxed = Structure(molecule.numbers, molecule.positions, np.eye(3) * 40.0, pbc=True)
    rows = mtp.create(molecule)
    assert rows.shape == (5, 3) and np.abs(rows).min() > 0
    np.testing.assert_allclose(rows, mtp.create(boxed), rtol=1e-12)
    with pytest.raises(ValueError, match=r"^species: 1 species given, which do not match the "
                                         r"potential .*si_o\.json' \(MLIP-4 potential "
                                         r"species_order does not match calculator species\)$"):
        veltrane.MTP(["Si"], potential=mlip4_file)
