import numpy as np

import _descriptor_cpp as dc

ORDER = 0
TITLE = "periodic neighbour graph (cutoff 5 A)"


def run(structure):
    offsets, neighbors, shifts, vectors, d2 = dc.build_neighbor_graph(
        structure.numbers, structure.positions, structure.cell, np.ones(3, np.int32), 5.0)
    per_atom = np.diff(offsets) - 1  # without the self pair
    nearest = np.sqrt(d2[d2 > 0].min())
    return (f"{len(neighbors)} pairs, {per_atom.mean():.1f} neighbours per atom, "
            f"nearest-neighbour distance {nearest:.4f} A")
