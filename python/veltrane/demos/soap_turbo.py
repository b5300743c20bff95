import numpy as np

import _descriptor_cpp as dc

from ..soap_turbo import make_soap_turbo_options

ORDER = 35
TITLE = "SOAPTurbo power spectrum (alpha_max 8, l_max 8, rcut_hard 5 A, rcut_soft 4.5 A)"


def run(structure):
    options = make_soap_turbo_options(sorted(set(structure.numbers.tolist())), alpha_max=8, l_max=8,
                                      rcut_hard=5.0, rcut_soft=4.5)
    rows = dc.SoapTurboCalculator(options).compute(**structure.batch())
    spread = np.abs(rows - rows[0]).max()
    return (f"{rows.shape[0]} atoms x {rows.shape[1]} features, unit rows "
            f"(|p| = {np.linalg.norm(rows[0]):.6f}), largest difference between atoms {spread:.2e}")
