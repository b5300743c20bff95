"""compute_featomic_spherical_by_pair: per-pair records summed per centre and species give the
spherical expansion; pair symmetry, self records, the cutoff edge, empty structures, errors."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from veltrane.structures import Structure


def by_pair(*structures, **kw):
    return dc.compute_featomic_spherical_by_pair(**batch_of(*structures), **kw)


def test_records_sum_to_the_spherical_expansion(triclinic, water):
    species = [8, 1]
    kw = dict(species=species, cutoff=3.3, density_width=0.35, max_radial=3, max_angular=3)
    structures = [triclinic, water]
    values, offsets, pairs = by_pair(*structures, **kw)
    expansion = dc.compute_featomic_spherical(**batch_of(*structures), **kw)
    numbers = np.concatenate([s.numbers for s in structures])
    n_atoms, width = len(numbers), values.shape[1]
    assert width == 16 * 4 and offsets[-1] == len(values) == len(pairs)
    summed = np.zeros((n_atoms, len(species), width))
    np.add.at(summed, (pairs[:, 0].astype(int), [species.index(z) for z in numbers[pairs[:, 1].astype(int)]]), values)
    layout = expansion.reshape(n_atoms, len(species), len(species), width)
    for i, z in enumerate(numbers):
        np.testing.assert_allclose(layout[i, species.index(z)], summed[i], rtol=1e-13, atol=1e-15)
    assert offsets[1] == np.searchsorted(pairs[:, 0], len(triclinic))


def test_pair_symmetry_self_records_and_cutoff_edge():
    cutoff = 3.0
    cell = np.eye(3) * 20.0
    structure = Structure([1, 1, 1], [[1.0, 1.0, 1.0], [2.2, 1.4, 0.7], [1.0, 1.0, 4.0]], cell)  # 0-2 at r_c
    values, offsets, pairs = by_pair(structure, species=[1], cutoff=cutoff, max_radial=2, max_angular=3)
    assert list(offsets) == [0, len(pairs)]
    rows = {tuple(p[:2].astype(int)): (p, v) for p, v in zip(pairs, values)}
    assert set(rows) == {(0, 0), (1, 1), (2, 2), (0, 1), (1, 0), (0, 2), (2, 0)}
    for i in range(3):
        p, v = rows[(i, i)]
        np.testing.assert_array_equal(p, [i, i] + [0] * 7)
        assert np.all(v[:3] != 0) and not np.any(v[3:])          # only l = 0
    (p01, v01), (p10, v10) = rows[(0, 1)], rows[(1, 0)]
    np.testing.assert_allclose(p10[5:8], -p01[5:8])
    parity = np.repeat([(-1) ** l for l in range(4) for _ in range(2 * l + 1)], 3)
    np.testing.assert_allclose(v10, parity * v01, rtol=1e-14, atol=1e-16)
    assert rows[(0, 2)][0][8] == cutoff and not np.any(rows[(0, 2)][1])


def test_empty_structure_and_smallest_basis(triclinic):
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5.0)
    values, offsets, pairs = by_pair(triclinic, empty, triclinic, species=[8, 1], cutoff=2.0,
                                     max_radial=0, max_angular=0)
    assert values.shape == (len(pairs), 1) and pairs.shape[1] == 9
    assert offsets[1] == offsets[2] and offsets[3] == len(pairs) == 2 * offsets[1]
    values, offsets, pairs = dc.compute_featomic_spherical_by_pair(**batch_of(), species=[])
    assert values.shape == (0, 25 * 7) and list(offsets) == [0] and pairs.shape == (0, 9)


@pytest.mark.parametrize("kw, message", [
    (dict(cutoff=0.0), "invalid Featomic descriptor parameters"),
    (dict(density_width=-1.0), "invalid Featomic descriptor parameters"),
    (dict(species=[]), "batch contains an atomic number outside calculator species"),
    (dict(species=[8, 8]), "species must not contain duplicates"),
    (dict(max_radial=400), "Featomic radial basis is numerically singular"),
    (dict(max_radial=45), "radial overlap matrix is singular, lower max_radial"),
])
def test_error_table(triclinic, kw, message):
    args = dict(species=[8, 1], cutoff=2.0, max_radial=1, max_angular=1)
    args.update(kw)
    with pytest.raises(ValueError, match=f"^{message}$"):
        by_pair(triclinic, **args)


def test_progress_counts_structures(triclinic):
    control = dc.ComputeControl()
    by_pair(triclinic, triclinic, species=[8, 1], cutoff=2.0, control=control)
    assert (control.completed(), control.total()) == (2, 2)
