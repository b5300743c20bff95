"""Molecules, slabs and wires as users pass them: the local descriptors describe the isolated
(or partly periodic) system, equal to the same system in a larger box and to a brute-force sum
over the images that really exist; periodic-only descriptors refuse them."""

import itertools

import numpy as np
import pytest

import veltrane
from veltrane.structures import Structure, closed_cell, diamond_si

ETA, R_S, R_CUT = 0.3, 1.0, 5.0


def methane_like():
    """A small non-symmetric cluster of two species (C, H), positions far from the origin."""
    rng = np.random.default_rng(11)
    positions = np.array([[0, 0, 0], [0.63, 0.63, 0.63], [-0.63, -0.63, 0.63],
                          [-0.63, 0.63, -0.63], [0.63, -0.63, -0.63], [1.9, 0.2, -0.4]])
    positions = positions + rng.normal(scale=0.05, size=positions.shape) + [12.0, -7.0, 3.0]
    return Structure([6, 1, 1, 1, 1, 6], positions)


def si_slab():
    """Two conventional cells of diamond Si thick, periodic in x and y only."""
    bulk = veltrane.supercell(diamond_si(), (1, 1, 2))
    return Structure(bulk.numbers, bulk.positions, bulk.cell, pbc=(True, True, False))


def skew_wire():
    """A zig-zag chain periodic along a skewed vector a = (2.2, 1.1, 0.4) only."""
    a = np.array([2.2, 1.1, 0.4])
    positions = np.array([[0.0, 0.0, 0.0], [1.1, 1.3, 0.9], [0.4, -0.8, 1.5]])
    return Structure([14, 8, 8], positions, [a, [0, 0, 0], [0, 0, 0]],
                     pbc=(True, False, False))


def in_big_box(structure, length=60.0):
    """The same atoms with every non-periodic direction replaced by a long perpendicular vector
    chosen independently of the code under test."""
    periodic = structure.cell[structure.pbc]
    basis = np.linalg.qr(np.vstack([periodic, np.eye(3)]).T)[0].T  # Gram-Schmidt, periodic first
    cell = structure.cell.copy()
    cell[~structure.pbc] = length * basis[len(periodic):3]
    return Structure(structure.numbers, structure.positions, cell, pbc=True)


def brute_force_g2(structure, species):
    """G1 and G2(eta, R_s) channels of every atom by an explicit sum over the images that
    exist: shifts only along the periodic directions, a generous range of them."""
    periodic = structure.cell[structure.pbc]
    ranges = [range(-4, 5)] * len(periodic)
    shifts = [np.asarray(n) @ periodic if len(periodic) else np.zeros(3)
              for n in itertools.product(*ranges)]
    rows = np.zeros((len(structure), 2 * len(species)))
    for i, ri in enumerate(structure.positions):
        for j, rj in enumerate(structure.positions):
            for t in shifts:
                r = np.linalg.norm(rj + t - ri)
                if r == 0.0 or r > R_CUT:
                    continue
                fc = 0.5 * (np.cos(np.pi * r / R_CUT) + 1.0)
                c = species.index(structure.numbers[j])
                rows[i, 2 * c] += fc
                rows[i, 2 * c + 1] += np.exp(-ETA * (r - R_S) ** 2) * fc
    return rows


SYSTEMS = {"molecule": (methane_like, [6, 1]), "slab": (si_slab, [14]),
           "wire": (skew_wire, [14, 8])}


@pytest.mark.parametrize("system", SYSTEMS)
def test_acsf_equals_brute_force_and_big_box(system):
    make, species = SYSTEMS[system]
    structure = make()
    acsf = veltrane.ACSF(species, r_cut=R_CUT, g2_params=[(ETA, R_S)])
    rows = acsf.create(structure)
    np.testing.assert_allclose(rows, brute_force_g2(structure, species), rtol=1e-12, atol=1e-14)
    # Another cell lists the neighbours in another order: equal to rounding.
    np.testing.assert_allclose(rows, acsf.create(in_big_box(structure)), rtol=1e-14)


LOCAL = [
    lambda sp: veltrane.SOAP(sp, r_cut=4.0, n_max=3, l_max=3, sigma=0.5),
    lambda sp: veltrane.SOAP(sp, r_cut=4.0, n_max=3, l_max=2, average="inner", rbf="polynomial"),
    # Cosines, not angles: the wire's images are collinear, and acos near -1 turns a rounding
    # difference of the vectors into ~1e-6 degrees.
    lambda sp: veltrane.MBTR(sp, geometry="cosine", grid_min=-1, grid_max=1, grid_sigma=0.05),
    lambda sp: veltrane.MBTR(sp, geometry="distance", normalization="n_atoms", local=True),
    lambda sp: veltrane.MTP(sp, max_rank=2, max_dist=4.5),
    lambda sp: veltrane.CoulombMatrix(16),
]


@pytest.mark.parametrize("system", SYSTEMS)
@pytest.mark.parametrize("make", LOCAL, ids=["soap", "soap-inner", "mbtr-k3", "mbtr-local",
                                             "mtp", "coulomb"])
def test_local_descriptors_equal_the_big_box(system, make):
    structure, species = SYSTEMS[system][0](), SYSTEMS[system][1]
    descriptor = make(species)
    expected = descriptor.create(in_big_box(structure))
    # Equal to rounding; far Gaussian tails are differences of nearly equal erf values, so
    # the absolute tolerance follows the row's scale.
    np.testing.assert_allclose(descriptor.create(structure), expected, rtol=1e-12,
                               atol=1e-12 * np.abs(expected).max())


def test_neighbor_graph_of_a_molecule_is_every_close_pair():
    molecule = methane_like()
    graph = veltrane.NeighborGraph(2.0).create(molecule)
    d = np.linalg.norm(molecule.positions[:, None] - molecule.positions[None], axis=2)
    expected = {(i, j) for i in range(6) for j in range(6) if d[i, j] <= 2.0}
    centres = np.repeat(np.arange(6), np.diff(graph.offsets))
    assert set(zip(centres.tolist(), graph.neighbors.tolist())) == expected
    assert not graph.shifts.any()


def test_closed_cell_keeps_periodic_vectors_and_clears_the_reach():
    slab = si_slab()
    cell = closed_cell(slab, 7.0)
    np.testing.assert_array_equal(cell[:2], slab.cell[:2])
    assert abs(cell[2] @ cell[0]) < 1e-12 and abs(cell[2] @ cell[1]) < 1e-12
    thickness = np.ptp(slab.positions[:, 2])
    assert np.linalg.norm(cell[2]) > thickness + 7.0
    np.testing.assert_array_equal(closed_cell(diamond_si(), 7.0), diamond_si().cell)


@pytest.mark.parametrize("descriptor, message", [
    (veltrane.SineMatrix(8), "SineMatrix needs periodic structures: structure 1 is not "
                             "periodic along cell vector 2"),
    (veltrane.EwaldSumMatrix(8), "EwaldSumMatrix needs periodic structures: structure 1 is "
                                 "not periodic along cell vector 2"),
    (veltrane.MBTR([14], normalization="valle_oganov"),
     "MBTR needs periodic structures: structure 1 is not periodic along cell vector 2"),
])
def test_periodic_only_descriptors_refuse_open_directions(descriptor, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        descriptor.create([diamond_si(), si_slab()])


def test_ase_molecule_without_cell():
    build = pytest.importorskip("ase.build")
    water = build.molecule("H2O")
    assert not water.pbc.any() and not water.cell.any()
    soap = veltrane.SOAP(["H", "O"], n_max=3, l_max=2)
    np.testing.assert_allclose(soap.create(water),
                               soap.create(in_big_box(Structure.from_ase(water))),
                               rtol=1e-13, atol=1e-15)
