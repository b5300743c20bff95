import os
import tempfile

import numpy as np

import _descriptor_cpp as dc

ORDER = 60
TITLE = "NEP descriptors (Si model: cutoffs 5/4 A, n_max 4/4, l_max 4 + 2 many-body)"


def _write_model(path, rng):
    """A one-element NEP4 model with random numbers: 5 radial + 6 angular blocks of 5."""
    dimension = 5 + 6 * 5
    hidden = 10
    count = hidden * (dimension + 2) + 1 + 5 * 9 + 5 * 9 + dimension
    values = np.concatenate([rng.normal(size=count - dimension), rng.uniform(0.5, 2.0, dimension)])
    with open(path, "w") as f:
        f.write("nep4 1 Si\ncutoff 5.0 4.0 30 60\nn_max 4 4\nbasis_size 8 8\nl_max 4 1 1\n")
        f.write(f"ANN {hidden} 0\n")
        f.write("\n".join(repr(float(v)) for v in values) + "\n")


def run(structure):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "nep.txt")
        _write_model(path, np.random.default_rng(0))
        options = dc.NepOptions()
        options.model_path = path
        calculator = dc.NepCalculator(options)
    rows = calculator.compute(structure.numbers, structure.positions, structure.cell[None],
                              np.ones((1, 3), np.int32), np.array([0, len(structure)], np.int64))
    spread = np.abs(rows - rows[0]).max()
    return (f"{rows.shape[0]} atoms x {rows.shape[1]} features; all atoms equivalent in diamond: "
            f"largest row difference {spread:.1e}")
