import numpy as np

import _descriptor_cpp as dc

ORDER = 10
TITLE = "global matrices (sine, Ewald sum, Coulomb; eigenspectra)"


def run(structure):
    batch = structure.batch()
    n = len(structure)
    largest = {}
    for name, kind in (("sine", 0), ("Ewald", 1), ("Coulomb", 2)):
        spectrum = dc.compute_matrix(**batch, n_atoms_max=n, permutation="eigenspectrum", kind=kind)
        largest[name] = spectrum[0, 0]
    ewald = dc.compute_matrix(**batch, n_atoms_max=n, permutation="none", kind=1).reshape(n, n)
    energy = np.triu(ewald, 1).sum() + np.trace(ewald)
    return (f"{n}x{n} matrices, largest-magnitude eigenvalues: "
            + ", ".join(f"{k} {v:.4g}" for k, v in largest.items())
            + f"; Ewald energy of the bare nuclei {energy / n:.4g} e^2/A per atom")
