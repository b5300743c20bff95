"""veltrane.examples: small model files that the MTP and NEP classes read, giving finite rows
that have the symmetry of any descriptor (invariant under rotating the structure)."""

import numpy as np
import pytest

import veltrane
import veltrane.examples as examples
from veltrane.structures import Structure, rock_salt


@pytest.fixture(scope="module")
def rattled():
    """Rock salt with the atoms displaced, and the same crystal rotated as a whole."""
    base = rock_salt()
    rng = np.random.default_rng(3)
    s = Structure(base.numbers, base.positions + rng.normal(scale=0.1, size=base.positions.shape),
                  base.cell)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return s, Structure(s.numbers, s.positions @ q.T, s.cell @ q.T)


@pytest.mark.parametrize("write, make", [
    (lambda p: examples.mlip2_potential(p / "pot.mtp", 2),
     lambda path: veltrane.MTP(["Na", "Cl"], potential=path)),
    (lambda p: examples.mlip4_potential(p / "pot.json", ["Na", "Cl"]),
     lambda path: veltrane.MTP(["Na", "Cl"], potential=path)),
    (lambda p: examples.nep_model(p / "nep.txt", ["Na", "Cl"], version=3),
     lambda path: veltrane.NEP(path)),
    (lambda p: examples.nep_model(p / "nep.txt", ["Cl", "Na"], version=5, cutoffs=(4.5, 3.5)),
     lambda path: veltrane.NEP(path)),
], ids=["mlip2", "mlip4", "nep3", "nep5"])
def test_example_models_give_finite_invariant_rows(tmp_path, rattled, write, make):
    path = write(tmp_path)
    assert isinstance(path, str)
    descriptor = make(path)
    rows = descriptor.create(rattled[0])
    assert rows.shape == (8, descriptor.get_number_of_features()) and np.isfinite(rows).all()
    assert np.abs(rows).max() > 0
    np.testing.assert_allclose(descriptor.create(rattled[1]), rows, rtol=1e-9, atol=1e-12)
    # The seed decides the file: written again, the same bytes.
    with open(path, "rb") as f:
        first = f.read()
    write(tmp_path)
    with open(path, "rb") as f:
        assert f.read() == first


def test_example_arguments_are_checked(tmp_path):
    with pytest.raises(ValueError, match="^version must be at most 5, got 6$"):
        examples.nep_model(tmp_path / "nep.txt", version=6)
    with pytest.raises(ValueError, match=r"^species: unknown chemical symbol 'Xx'$"):
        examples.mlip4_potential(tmp_path / "p.json", ["Xx"])
    with pytest.raises(ValueError, match=r"^max_dist must be above 1.0 \(the inner radius\), "
                                         "got 0.5$"):
        examples.mlip2_potential(tmp_path / "p.mtp", max_dist=0.5)
    assert not any(tmp_path.iterdir())
