"""Neighbour-list throughput (pairs per second, self pairs excluded) on three fixed cases,
side by side with ASE's and matscipy's neighbour lists when they are installed.

    python benchmarks/bench_neighbors.py
"""

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import _descriptor_cpp as dc  # noqa: E402
from common import best_time  # noqa: E402
from veltrane.structures import Structure, diamond_si  # noqa: E402


def cases():
    # 512 and 4096 atoms of the same crystal: equal pairs per second means linear scaling.
    yield "diamond Si 512 atoms, 6 A", diamond_si((4, 4, 4)), 6.0
    yield "diamond Si 4096 atoms, 6 A", diamond_si((8, 8, 8)), 6.0
    a = 5.431 / 2
    primitive = Structure([14, 14], [[0, 0, 0], [a / 2, a / 2, a / 2]],
                          [[0, a, a], [a, 0, a], [a, a, 0]])
    yield "Si primitive 2 atoms, 12 A", primitive, 12.0
    rng = np.random.default_rng(0)
    side = (20000 / 0.05) ** (1 / 3)   # 0.05 atoms per cubic Angstrom, liquid-like
    yield "random box 20000 atoms, 5 A", Structure(np.ones(20000), rng.uniform(0, side, (20000, 3)),
                                                   np.eye(3) * side), 5.0
    # Unwrapped trajectory frame: every atom of the 512-atom crystal moved by up to 60 cells;
    # the search runs on wrapped positions, so the cost should match the wrapped case.
    s = diamond_si((4, 4, 4))
    drift = rng.integers(-60, 61, (len(s), 3)) @ s.cell
    yield "diamond Si 512 drifted 60 cells", Structure(s.numbers, s.positions + drift, s.cell), 6.0
    # Sparse molecules in a large box: the bin grid is coarsened (order kept) to bound memory.
    centres = rng.uniform(2.0, 58.0, (200, 3))
    water = np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])
    yield "200 waters in a 60 A box, 1.3 A", Structure([8, 1, 1] * 200, (centres[:, None] + water).reshape(-1, 3),
                                                       np.eye(3) * 60.0), 1.3


def veltrane_pairs(s, cutoff):
    offsets, *_ = dc.build_neighbor_graph(s.numbers, s.positions, s.cell, np.ones(3, np.int32), cutoff)
    return int(offsets[-1]) - len(s)


def ase_pairs(s, cutoff):
    from ase import Atoms
    from ase.neighborlist import neighbor_list
    atoms = Atoms(numbers=s.numbers, positions=s.positions, cell=s.cell, pbc=True)
    return len(neighbor_list("i", atoms, cutoff))


def matscipy_pairs(s, cutoff):
    from ase import Atoms
    from matscipy.neighbours import neighbour_list
    atoms = Atoms(numbers=s.numbers, positions=s.positions, cell=s.cell, pbc=True)
    return len(neighbour_list("i", atoms, cutoff))


def main():
    tools = [("veltrane", veltrane_pairs), ("ase", ase_pairs), ("matscipy", matscipy_pairs)]
    print(f"{'case':32s} {'tool':10s} {'pairs':>10s} {'ms/call':>10s} {'Mpairs/s':>10s}")
    for name, structure, cutoff in cases():
        for tool, fn in tools:
            try:
                pairs = fn(structure, cutoff)
            except ImportError:
                print(f"{name:32s} {tool:10s} {'(not installed)':>32s}")
                continue
            t = best_time(lambda: fn(structure, cutoff), repeat=3, min_time=0.3)
            print(f"{name:32s} {tool:10s} {pairs:10d} {t * 1e3:10.2f} {pairs / t / 1e6:10.2f}")


if __name__ == "__main__":
    main()
