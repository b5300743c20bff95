import numpy as np

import _descriptor_cpp as dc

from ..soap_basis import make_soap_options

ORDER = 30
TITLE = "SOAP power spectrum (r_cut 6 A, n_max 8, l_max 6, sigma 0.5, Gaussian-type basis)"


def run(structure):
    options = make_soap_options(sorted(set(structure.numbers.tolist())), r_cut=6.0, n_max=8,
                                l_max=6, sigma=0.5, basis="gto")
    calc = dc.SoapCalculator(options)
    rows = calc.compute(**structure.batch(), inner_average=False)
    spread = np.abs(rows - rows[0]).max()
    return (f"{rows.shape[0]} atoms x {rows.shape[1]} features, |p| = "
            f"{np.linalg.norm(rows[0]):.6f}, largest difference between atoms {spread:.2e}")
