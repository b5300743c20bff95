import numpy as np

import _descriptor_cpp as dc

ORDER = 25
TITLE = "PyXtal-compatible SO3 (n_max 4, l_max 4) and SNAP (2j_max 6) (r_c 3.5 A)"


def run(structure):
    batch = structure.batch()
    so3 = dc.compute_pyxtal(**batch, kind=0, n_max=4, l_max=4, cutoff=3.5)
    snap = dc.compute_pyxtal(**batch, kind=3, twojmax=6, diagonal=3, cutoff=3.5)
    spread = max(np.abs(so3 - so3[0]).max(), np.abs(snap - snap[0]).max())
    return (f"{so3.shape[0]} atoms x {so3.shape[1]} SO3 + {snap.shape[1]} SNAP features, "
            f"B(0,0,0) of atom 0 {snap[0, 0]:.4f}, equivalent atoms agree to {spread:.1e}")
