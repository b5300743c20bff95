import numpy as np

import _descriptor_cpp as dc

ORDER = 40
TITLE = "ACSF symmetry functions (r_c 6 A; 8 G2, 4 G4, 2 G5)"


def run(structure):
    options = dc.AcsfOptions()
    options.species = sorted(set(structure.numbers.tolist()))
    options.r_cut = 6.0
    g2 = [(eta, 0.0) for eta in (0.003, 0.01, 0.02, 0.035, 0.06, 0.1, 0.2, 0.4)]
    g4 = [(0.005, 1.0, 1.0), (0.005, 1.0, -1.0), (0.005, 4.0, 1.0), (0.005, 4.0, -1.0)]
    g5 = [(0.01, 1.0, -1.0), (0.01, 2.0, 1.0)]
    options.g2_params = [x for p in g2 for x in p]
    options.g4_params = [x for p in g4 for x in p]
    options.g5_params = [x for p in g5 for x in p]
    options.n_g2, options.n_g4, options.n_g5 = len(g2), len(g4), len(g5)
    calculator = dc.AcsfCalculator(options)
    rows = calculator.compute(**structure.batch())
    spread = np.abs(rows - rows[0]).max()
    return (f"{rows.shape[0]} atoms x {calculator.feature_count} features, "
            f"G1 of atom 0 {rows[0, 0]:.4f}, equivalent atoms agree to {spread:.1e}")
