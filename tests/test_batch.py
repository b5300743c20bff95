"""Batch shape checks and the two batch validators, through one entry point of each kind:
``compute_coulomb_matrix`` applies the function check, ``AcsfCalculator.compute`` the calculator
check followed by the species check."""

import numpy as np
import pytest

import _descriptor_cpp as dc

NAN, INF = float("nan"), float("inf")


def base_batch():
    """Two structures: 2 atoms and 1 atom, unit-ish cubic cells."""
    return dict(numbers=np.array([1, 8, 1], np.int32),
                positions=np.array([[0, 0, 0], [0.9, 0, 0], [0.2, 0.3, 0.4]], float),
                cells=np.array([np.eye(3) * 4.0, np.eye(3) * 3.0]),
                pbc=np.ones((2, 3), np.int32),
                offsets=np.array([0, 2, 3], np.int64))


def function_check(batch):
    return dc.compute_coulomb_matrix(**batch, n_atoms_max=4, permutation="none")


def calculator_check(batch, species=(1, 8)):
    options = dc.AcsfOptions()
    options.species = list(species)
    return dc.AcsfCalculator(options).compute(**batch)


def edit(*mutations, **changes):
    """Replace whole arrays (keywords) and/or apply in-place mutations (callables), in order."""
    def apply(batch):
        batch.update(changes)
        for name in ("numbers", "positions"):
            batch[name] = np.array(batch[name], copy=True)
        for mutate in mutations:
            mutate(batch)
        return batch
    return apply


def set_item(key, index, value):
    def apply(batch):
        array = np.array(batch[key], copy=True)
        array[index] = value
        batch[key] = array
        return batch
    return apply


# (change, message of the function check, message of the calculator check)
CASES = {
    "offsets empty": (edit(offsets=np.zeros(0, np.int64)),
                      "invalid StructureBatch array shapes", "invalid StructureBatch array shapes"),
    "numbers 2-d": (edit(numbers=np.ones((3, 1), np.int32)),
                    "invalid StructureBatch array shapes", "invalid StructureBatch array shapes"),
    "positions (N, 2)": (edit(positions=np.zeros((3, 2))),
                         "invalid StructureBatch array shapes", "invalid StructureBatch array shapes"),
    "cells (S, 9)": (edit(cells=np.zeros((2, 9))),
                     "invalid StructureBatch array shapes", "invalid StructureBatch array shapes"),
    "pbc (S,)": (edit(pbc=np.ones(2, np.int32)),
                 "invalid StructureBatch array shapes", "invalid StructureBatch array shapes"),
    "positions too short": (edit(positions=np.zeros((2, 3))),
                            "StructureBatch arrays have inconsistent lengths",
                            "StructureBatch arrays have inconsistent lengths"),
    "one cell too many": (edit(cells=np.array([np.eye(3)] * 3)),
                          "StructureBatch arrays have inconsistent lengths",
                          "StructureBatch arrays have inconsistent lengths"),
    "pbc rows short": (edit(pbc=np.ones((1, 3), np.int32)),
                       "StructureBatch arrays have inconsistent lengths",
                       "StructureBatch arrays have inconsistent lengths"),
    "offsets end short": (edit(offsets=np.array([0, 2, 2], np.int64)),
                          "offsets do not describe the flattened arrays",
                          "offsets do not describe the flattened arrays"),
    # Calculator check tests structures before the span; function check tests the span first.
    "offsets decrease": (edit(offsets=np.array([0, 4, 1], np.int64)),
                         "offsets do not describe the flattened arrays", "offsets must be monotonic"),
    "offsets start at 1 and pbc bad": (edit(offsets=np.array([1, 2, 3], np.int64),
                                            pbc=np.array([[1, 1, 1], [1, 1, 0]], np.int32)),
                                       "offsets do not describe the flattened arrays",
                                       "only fully periodic structures are supported"),
    "pbc 1 1 0": (set_item("pbc", (1, 2), 0), "only fully periodic structures are supported",
                  "only fully periodic structures are supported"),
    "pbc 1 1 2": (set_item("pbc", (0, 2), 2), "only fully periodic structures are supported",
                  "only fully periodic structures are supported"),
    "singular cell": (set_item("cells", (1, 2), [0, 0, 0]), "cell matrix is singular",
                      "cell matrix is singular"),
    "cell with NaN": (set_item("cells", (0, 1, 1), NAN), "cell matrix is singular", "cell matrix is singular"),
    "cell with inf": (set_item("cells", (0, 0, 0), INF), "cell matrix is singular", "cell matrix is singular"),
    "det 0.99e-14": (set_item("cells", 1, np.diag([0.99e-14, 1.0, 1.0])), "cell matrix is singular",
                     "cell matrix is singular"),
    "NaN position": (set_item("positions", (2, 1), NAN), "positions must be finite", "positions must be finite"),
    "inf position": (set_item("positions", (0, 0), -INF), "positions must be finite", "positions must be finite"),
    "zero atomic number": (set_item("numbers", 1, 0), "atomic numbers must be positive",
                           "atomic numbers must be positive"),
    # The function check walks atoms in order, number before position.
    "bad number before NaN position": (edit(lambda b: b["numbers"].__setitem__(0, -1),
                                            lambda b: b["positions"].__setitem__((1, 0), NAN)),
                                       "atomic numbers must be positive", "positions must be finite"),
    "NaN position before bad number": (edit(lambda b: b["positions"].__setitem__((0, 0), NAN),
                                            lambda b: b["numbers"].__setitem__(2, 0)),
                                       "positions must be finite", "positions must be finite"),
    "number outside species": (set_item("numbers", 2, 6), None,
                               "batch contains an atomic number outside calculator species"),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_function_check_messages(case):
    change, function_message, _ = CASES[case]
    batch = change(base_batch())
    if function_message is None:
        function_check(batch)   # the function check does not know species
        return
    with pytest.raises(ValueError) as info:
        function_check(batch)
    assert str(info.value) == function_message


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_calculator_check_messages(case):
    change, _, calculator_message = CASES[case]
    with pytest.raises(ValueError) as info:
        calculator_check(change(base_batch()))
    assert str(info.value) == calculator_message


def test_offsets_past_atoms_with_three_atoms():
    batch = base_batch()
    batch["offsets"] = np.array([1, 3], np.int64)
    batch["cells"], batch["pbc"] = batch["cells"][:1], batch["pbc"][:1]
    for check in (function_check, calculator_check):
        with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
            check(batch)


def test_determinant_exactly_at_threshold_is_accepted():
    batch = base_batch()
    batch["cells"] = batch["cells"].copy()
    batch["cells"][1] = np.diag([1e-14, 1.0, 1.0])
    batch["positions"] = batch["positions"].copy()
    batch["positions"][2] = 0.0
    assert function_check(batch).shape == (2, 16)


def test_species_duplicates_even_for_empty_batch():
    empty = dict(numbers=np.zeros(0, np.int32), positions=np.zeros((0, 3)), cells=np.zeros((0, 3, 3)),
                 pbc=np.zeros((0, 3), np.int32), offsets=np.zeros(1, np.int64))
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        calculator_check(empty, species=(14, 8, 14))


@pytest.mark.parametrize("species, numbers, message", [
    # listed values are not range-checked: negative and huge ones are found like any other
    ((-5, 1, 8, 2**31 - 1), (1, 8, 1), None),
    ((2**31 - 1, 70000, 1, 8), (8, 1, 1), None),
    ((1, 8), (1, 8, 70000), "batch contains an atomic number outside calculator species"),
    ((1, 8, 70000), (1, 8, -70000), "atomic numbers must be positive"),
    ((1, 8, -3, 70000, -3), (1, 8, 1), "species must not contain duplicates"),
    ((1, 2**31 - 1, 8, 2**31 - 1), (1, 8, 1), "species must not contain duplicates"),
])
def test_species_lookup_beyond_ordinary_atomic_numbers(species, numbers, message):
    batch = base_batch()
    batch["numbers"] = np.array(numbers, np.int32)
    if message is None:
        rows = calculator_check(batch, species=species)
        # a neighbour counts in the G1 column of its species' position in the list: atoms 0 and 1
        # (0.9 A apart) see each other, the lone atom of the second structure sees nothing
        g1 = dc.AcsfCalculator(dc.AcsfOptions(species=list(species), r_cut=1.5)).compute(**batch)
        assert rows.shape == g1.shape == (3, len(species))
        expected = np.zeros_like(g1)
        expected[0, species.index(numbers[1])] = expected[1, species.index(numbers[0])] = 1
        np.testing.assert_array_equal(g1 > 0, expected > 0)
        return
    with pytest.raises(ValueError, match=f"^{message}$"):
        calculator_check(batch, species=species)


def test_calculator_check_lets_zero_number_reach_species_check():
    batch = base_batch()
    batch["numbers"] = np.array([0, 8, 1], np.int32)
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        calculator_check(batch)
    batch["numbers"] = np.array([1, 0, 1], np.int32)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calculator_check(batch, species=())


def test_empty_batch_and_empty_structure_pass():
    empty = dict(numbers=np.zeros(0, np.int32), positions=np.zeros((0, 3)), cells=np.zeros((0, 3, 3)),
                 pbc=np.zeros((0, 3), np.int32), offsets=np.zeros(1, np.int64))
    assert function_check(empty).shape == (0, 16)
    assert calculator_check(empty, species=()).shape[0] == 0
    # A structure with no atoms passes the calculator check (the Coulomb matrix rejects it itself).
    batch = base_batch()
    batch["offsets"] = np.array([0, 3, 3], np.int64)
    assert calculator_check(batch).shape[0] == 3


def test_interpreter_keeps_working_after_error_without_lock():
    for _ in range(3):
        with pytest.raises(ValueError):
            function_check(edit(positions=np.full((3, 3), NAN))(base_batch()))
    assert function_check(base_batch()).shape == (2, 16)


def test_string_for_array_is_type_error():
    with pytest.raises(TypeError):
        function_check(edit(positions="not an array")(base_batch()))


def test_float_numbers_are_cast():
    batch = base_batch()
    batch["numbers"] = batch["numbers"].astype(float)
    batch["positions"] = batch["positions"].tolist()
    np.testing.assert_array_equal(function_check(batch), function_check(base_batch()))


# --- atoms that belong to no structure, through every batch entry point ----------------------

def _soap(batch):
    o = dc.SoapOptions()
    o.species, o.r_cut, o.n_max, o.l_max = [14], 3.0, 2, 2
    return dc.SoapCalculator(o).compute(**batch)


def _mtp(batch):
    o = dc.MtpOptions()
    o.species = [14]
    return dc.MtpCalculator(o).compute(**batch)


def _nep(batch, tmp_path):
    from helpers.nep_model_writer import write_nep_model
    path = tmp_path / "nep.txt"
    write_nep_model(path, elements=("Si",))
    options = dc.NepOptions()
    options.model_path = str(path)
    return dc.NepCalculator(options).compute(**batch)


ENTRY_POINTS = {
    "coulomb": lambda b, _: function_check(b),
    "matrix": lambda b, _: dc.compute_matrix(**b, n_atoms_max=8, permutation="none"),
    "mbtr": lambda b, _: dc.compute_mbtr(**b, species=[14]),
    "acsf": lambda b, _: calculator_check(b, species=(14,)),
    "soap": lambda b, _: _soap(b),
    "mtp": lambda b, _: _mtp(b),
    "nep": _nep,
}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("offsets, structures", [([0], 0), ([0, 4], 1)])
def test_atoms_outside_every_structure_are_rejected(entry, offsets, structures, tmp_path):
    # Eight Si atoms, offsets covering none (or half) of them: never all-zero rows.
    rng = np.random.default_rng(1)
    batch = dict(numbers=np.full(8, 14, np.int32), positions=rng.uniform(0, 5, (8, 3)),
                 cells=np.array([np.eye(3) * 5.0] * structures).reshape(structures, 3, 3),
                 pbc=np.ones((structures, 3), np.int32), offsets=np.array(offsets, np.int64))
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        ENTRY_POINTS[entry](batch, tmp_path)
