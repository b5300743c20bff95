import numpy as np

import _descriptor_cpp as dc

ORDER = 40
TITLE = "Featomic-compatible power spectrum and LODE (cutoff 5 A, max_radial 6, max_angular 4)"


def run(structure):
    batch = structure.batch()
    species = sorted(set(int(z) for z in structure.numbers))
    power = dc.compute_featomic_spherical(**batch, species=species, cutoff=5.0, max_radial=6,
                                          max_angular=4, kind=3)
    lode = dc.compute_featomic_spherical(**batch, species=species, max_radial=6, max_angular=4,
                                         kind=4, k_cutoff=2.5, exponent=1)
    pairs, _ = dc.compute_featomic_neighbor_list(**batch, cutoff=2.5)
    return (f"power spectrum {power.shape[0]} x {power.shape[1]}, |p| = {np.linalg.norm(power[0]):.6f}; "
            f"LODE {lode.shape[0]} x {lode.shape[1]}; {len(pairs)} pairs within 2.5 A")
