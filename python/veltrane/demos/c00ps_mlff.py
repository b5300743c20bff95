import numpy as np

import _descriptor_cpp as dc

ORDER = 45
TITLE = "C00PS-MLFF spherical Bessel descriptors (r_c 6 A, n_radial 8, l_max 4)"


def run(structure):
    options = dc.C00PSMlffOptions()
    options.species = sorted(set(structure.numbers.tolist()))
    calculator = dc.C00PSMlffCalculator(options)
    rows = calculator.compute(**structure.batch())
    spread = np.abs(rows - rows[0]).max()
    return (f"{rows.shape[0]} atoms x {calculator.feature_count} features, radial counts "
            f"{calculator.radial_counts}, equivalent atoms agree to {spread:.1e}")
