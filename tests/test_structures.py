"""The Python-side batch helpers: flattening, supercells and ASE-like input."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from veltrane.structures import Structure, make_batch, diamond_si, supercell


class FakeAtoms:
    """The four accessors of ASE's Atoms that the conversion uses (ASE itself is optional)."""

    def __init__(self, numbers, positions, cell, pbc=(True, True, True)):
        self._numbers, self._positions, self._cell, self._pbc = numbers, positions, cell, pbc

    def get_atomic_numbers(self):
        return np.asarray(self._numbers)

    def get_positions(self):
        return np.asarray(self._positions, float)

    def get_cell(self):
        return np.asarray(self._cell, float)

    def get_pbc(self):
        return np.asarray(self._pbc)


def test_make_batch_offsets_and_shapes(triclinic, si_diamond):
    batch = make_batch([triclinic, si_diamond, FakeAtoms([1], [[0, 0, 0]], np.eye(3) * 5)])
    assert batch["offsets"].tolist() == [0, 3, 11, 12]
    assert batch["numbers"].dtype == np.int32 and batch["numbers"].shape == (12,)
    assert batch["positions"].shape == (12, 3) and batch["cells"].shape == (3, 3, 3)
    assert batch["pbc"].tolist() == [[1, 1, 1]] * 3
    np.testing.assert_array_equal(batch["positions"][3:11], si_diamond.positions)


def test_empty_batch_shapes():
    batch = make_batch([])
    assert batch["offsets"].tolist() == [0]
    assert batch["positions"].shape == (0, 3) and batch["cells"].shape == (0, 3, 3)
    assert dc.compute_coulomb_matrix(**batch, n_atoms_max=2, permutation="none").shape == (0, 4)


def test_non_periodic_ase_input_is_refused():
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        make_batch([FakeAtoms([1], [[0, 0, 0]], np.eye(3), pbc=(True, True, False))])


def test_supercell_has_same_neighbour_distances():
    cell = diamond_si()
    big = supercell(cell, (2, 1, 3))
    assert len(big) == 6 * len(cell)
    assert np.isclose(abs(np.linalg.det(big.cell)), 6 * abs(np.linalg.det(cell.cell)))

    def sorted_d2(s):
        _, _, _, _, d2 = dc.build_neighbor_graph(s.numbers, s.positions, s.cell, np.ones(3, np.int32), 4.0)
        return np.sort(d2)

    # Each atom of the supercell sees exactly what an atom of the cell sees.
    np.testing.assert_allclose(sorted_d2(big), np.sort(np.tile(sorted_d2(cell), 6)), atol=1e-9)
