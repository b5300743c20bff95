import numpy as np

import _descriptor_cpp as dc

ORDER = 50
TITLE = "MTP moment-tensor descriptors (built-in, max_rank 4, B 8, F 2, cutoff 5 A)"


def run(structure):
    options = dc.MtpOptions()
    options.species = sorted(set(int(z) for z in structure.numbers))
    options.max_rank, options.radial_basis_size, options.radial_funcs_count = 4, 8, 2
    options.max_dist = 5.0
    calculator = dc.MtpCalculator(options)
    batch = structure.batch()
    rows = calculator.compute(**batch)
    spread = np.abs(rows - rows[0]).max() / np.abs(rows).max()
    return (f"{rows.shape[0]} atoms x {rows.shape[1]} features, "
            f"first rank-0 trace {rows[0, 0]:.6f}, largest spread between equivalent atoms "
            f"{spread:.1e} (relative)")
