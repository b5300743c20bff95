import numpy as np

import _descriptor_cpp as dc

ORDER = 25
TITLE = "EAD embedded-atom density (max_degree 3, 4 eta x 4 rs, cutoff 6 A)"


def run(structure):
    rows = dc.compute_ead(**structure.batch(), max_degree=3, cutoff=6.0,
                          eta=[0.1, 0.5, 1.0, 2.0], rs=[0.0, 2.0, 3.5, 5.0])
    spread = np.abs(rows - rows[0]).max() / np.abs(rows[0]).max()
    return (f"{rows.shape[0]} atoms x {rows.shape[1]} features, "
            f"equivalent atoms agree to {spread:.1e} (relative)")
