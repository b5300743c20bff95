"""Neighbour-list cost on fixed structures, three views.

1. Scaling: diamond Si supercells of 64, 512, 4096 and 32768 atoms at a 5 A cutoff. The cost per
   pair (self pairs excluded, CPU time of the calling thread, best of several calls) should not
   grow with the system: the last column is the ratio to the 512-atom figure. Floating-point
   work counted: each candidate image inside the 3x3x3 bins around a centre costs one distance
   test of 8 flops (3 subtractions, 3 multiplications, 2 additions); with bins of width about
   the cutoff c and density rho there are about 27 c^3 rho candidates per atom. The fraction is
   of one core's limit (common.peak_gflops, measured at start-up); the search is bound by memory and branches, not by
   arithmetic, so it stays small. "faults" is the page faults of one warm call: the result
   arrays live in memory the thread keeps between calls, so a warm call should take none.
2. First call: a fresh process times its first and second call on the 512-atom cell (median of
   several processes), with the page faults of each. Working memory and result memory are kept
   per thread between calls, so the second call takes no fresh page; the first must fault in
   the pages of its results and working memory once (about a microsecond each on a virtual
   machine), and runs with cold caches.
3. Side by side with ASE's and matscipy's neighbour lists on a few more cases, when installed.

    PYTHONPATH=build-dev:python python benchmarks/bench_neighbors.py [--peak-gflops G]
    PYTHONPATH=build-dev:python python benchmarks/bench_neighbors.py --vs OTHER_BUILD_DIR [--rounds N]

With --vs, views 1 and 2 run in fresh processes alternating between this build and the other
build directory (for example an older commit built elsewhere), N rounds (default 5), and print
medians of each figure and of the per-round ratios: one run, same machine, same load.
"""

import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import _descriptor_cpp as dc  # noqa: E402
from common import best_time, flop_fraction  # noqa: E402
from veltrane.structures import Structure, diamond_si  # noqa: E402

ONE = np.ones(3, np.int32)
SCALING_CUTOFF = 5.0
FLOPS_PER_CANDIDATE = 8


def graph(s, cutoff):
    return dc.build_neighbor_graph(s.numbers, s.positions, s.cell, ONE, cutoff)


def cpu_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.thread_time()
        fn()
        best = min(best, time.thread_time() - start)
    return best


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


SIZES = ((2, 40), (4, 20), (8, 6), (16, 4))


def measure_scaling():
    """Per size: (atoms, pairs, seconds per call, page faults of one warm call, atoms per A^3)."""
    rows = []
    for reps, repeat in SIZES:
        s = diamond_si((reps,) * 3)
        pairs = int(graph(s, SCALING_CUTOFF)[0][-1]) - len(s)
        seconds = cpu_time(lambda: graph(s, SCALING_CUTOFF), repeat)
        before = minor_faults()
        graph(s, SCALING_CUTOFF)
        rows.append((len(s), pairs, seconds, minor_faults() - before, len(s) / abs(np.linalg.det(s.cell))))
    return rows


def scaling():
    print(f"{'diamond Si, 5 A':<22} {'pairs':>9} {'ns/pair':>8} {'us/atom':>8} {'of peak':>8} {'vs 512':>7} "
          f"{'faults':>7}")
    rows = measure_scaling()
    reference = rows[1][2] / rows[1][1]
    for atoms, pairs, seconds, faults, density in rows:
        candidates = 27 * SCALING_CUTOFF**3 * density * atoms
        per_pair = seconds / pairs
        ratio = f"{per_pair / reference:7.2f}" if atoms >= 512 else f"{'':7s}"
        print(f"{atoms:>6} atoms{'':<10} {pairs:>9} {per_pair * 1e9:>8.1f} {seconds / atoms * 1e6:>8.2f} "
              f"{flop_fraction(FLOPS_PER_CANDIDATE * candidates, seconds):>8.2%} {ratio} {faults:>7}")


FIRST_CALL = """
import resource, time, numpy as np, _descriptor_cpp as dc
from veltrane.structures import diamond_si
s = diamond_si((4, 4, 4)); one = np.ones(3, np.int32)
out = []
for _ in range(2):
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.thread_time()
    dc.build_neighbor_graph(s.numbers, s.positions, s.cell, one, 5.0)
    out += [time.thread_time() - start, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults]
print(*out)
"""


def measure_first_call(env=None):
    """(first seconds, second seconds, first faults, second faults) of one fresh process."""
    out = subprocess.run([sys.executable, "-c", FIRST_CALL], capture_output=True, text=True, check=True, env=env)
    first, first_faults, second, second_faults = map(float, out.stdout.split())
    return first, second, first_faults, second_faults


def first_call(processes=7):
    runs = [measure_first_call() for _ in range(processes)]
    f, s, ff, sf = (statistics.median(r[k] for r in runs) for k in range(4))
    print(f"first call in a fresh process, 512 atoms: {f * 1e6:.0f} us ({ff:.0f} page faults), second "
          f"{s * 1e6:.0f} us ({sf:.0f}), ratio {f / s:.2f} (medians of {processes} processes)")


CHILD_SCALING = "--child-scaling"


def child_env(build):
    paths = [str(pathlib.Path(build).resolve()), str(pathlib.Path(__file__).resolve().parent.parent / "python")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))


def versus(other, rounds):
    """Views 1 and 2 for this build and `other`, alternated in fresh processes."""
    this = pathlib.Path(dc.__file__).resolve().parent
    builds = {"this": child_env(this), "other": child_env(other)}
    scaling_runs = {name: [] for name in builds}
    first_runs = {name: [] for name in builds}
    for _ in range(rounds):
        for name, env in builds.items():
            out = subprocess.run([sys.executable, __file__, CHILD_SCALING], capture_output=True, text=True,
                                 check=True, env=env)
            scaling_runs[name].append(json.loads(out.stdout))
            first_runs[name].append(measure_first_call(env))
    print(f"this build: {this}\nother build: {pathlib.Path(other).resolve()}\n({rounds} rounds, alternated; medians)")
    print(f"{'build':<6} " + " ".join(f"{atoms:>7}" for atoms, *_ in scaling_runs["this"][0])
          + "  ns/pair   32768/512   faults/warm call at 32768")
    for name, runs in scaling_runs.items():
        per_pair = [statistics.median(r[k][2] / r[k][1] * 1e9 for r in runs) for k in range(len(SIZES))]
        ratio = statistics.median(r[-1][2] / r[-1][1] / (r[1][2] / r[1][1]) for r in runs)
        faults = statistics.median(r[-1][3] for r in runs)
        print(f"{name:<6} " + " ".join(f"{p:7.1f}" for p in per_pair) + f"  {ratio:18.2f}   {faults:8.0f}")
    for name, runs in first_runs.items():
        f, s, ff, sf = (statistics.median(r[k] for r in runs) for k in range(4))
        print(f"{name:<6} first call {f * 1e6:6.0f} us ({ff:.0f} faults), second {s * 1e6:6.0f} us ({sf:.0f}), "
              f"ratio {statistics.median(r[0] / r[1] for r in runs):.2f}")


def cases():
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
    return int(graph(s, cutoff)[0][-1]) - len(s)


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


def side_by_side():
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


def main():
    if CHILD_SCALING in sys.argv:
        print(json.dumps(measure_scaling()))
        return
    if "--vs" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
        versus(sys.argv[sys.argv.index("--vs") + 1], rounds)
        return
    scaling()
    first_call()
    side_by_side()


if __name__ == "__main__":
    main()
