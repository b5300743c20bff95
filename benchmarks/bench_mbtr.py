"""MBTR per-atom cost on fixed structures, its floating-point work, and the memory of a large call.

Cases: global k=3 rows (angles on [0, 180] degrees, sigma 2 degrees) and global k=2 rows
(distances on the default [0, 6] A grid, sigma 0.1 A), grid_n 100, exponential weighting at the
default scale 0.5 and threshold 0.001 (neighbour reach 6.9 A for k=3, 13.8 A for k=2, trimmed to
the grid window for k=2); local k=3 rows with the smooth cutoff at 4 A. Structures: diamond Si,
512 atoms, perfect (every angle and distance recurs bit for bit, so the profile of a value
already met is reused) and rattled (Gaussian displacements of 0.1 A, fixed seed: every value is
new, the general case), and a water-like box of 192 atoms. Each call gets its structure moved by
a fresh random translation, so nothing computed for one frame can answer the next.

    PYTHONPATH=build-dev:python python benchmarks/bench_mbtr.py [--peak-gflops G]
    python benchmarks/bench_mbtr.py --vs BASELINE_BUILD_DIR [--build build-dev] [--rounds 7]

The first form prints, per case, the calling thread's CPU time per atom (median of the calls of
one process), the contributions broadened and the distinct values among them, the floating-point
work per atom and its fraction of one core's limit, then the peak memory growth of one global k=2
call and one local k=2 call on a 32768-atom Si cell next to the size of its output (the neighbour
rows are streamed a block of centres at a time: the growth is the output plus a fixed block).
The second form runs every timed case once with each build's extension in turn (A B A B, each in
a fresh process, so drifting load falls on both) and prints the medians and their ratio
(baseline / this build: above 1 is faster).

Floating-point work counted, per call (W = bins a contribution reaches: those with an edge within
|z| < 6 of its centre, z = (edge - x) / (sigma sqrt 2); beyond, erf is exactly +-1 and the bin
receives exactly 0; about 12 sqrt(2) sigma / dx + 1 bins):
- per distinct value, its profile over W bins: about 1.2 erf per bin (a bin shares an edge with
  its neighbour when the arguments round alike), counted as 40 flops each (a rational
  approximation of degree 6 to 7 over 6 to 7 plus, beyond |z| = 1.25, an exponential), plus 10
  for the edge arguments, the difference and the scaling: 60 per bin;
- per contribution, 2 flops (a multiply and an add) per bin for adding w v to its block;
- per triangle examined (k=3), about 30 flops for its third side, cosine, weight and angle.
"""

import math
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import option, run_with_build  # noqa: E402

STRUCTURES = ["Si 512", "Si 512 rattled", "water 192"]
TERMS = {
    "k=3 global": dict(geometry=3, grid_min=0.0, grid_max=180.0, grid_sigma=2.0),
    "k=2 global": dict(geometry=1, grid_min=0.0, grid_max=6.0, grid_sigma=0.1),
    "k=3 local smooth 4 A": dict(geometry=3, grid_min=0.0, grid_max=180.0, grid_sigma=2.0, weighting=3,
                                 r_cut=4.0, local=True),
}
SCALE, THRESHOLD, GRID_N = 0.5, 0.001, 100
FLOPS_PER_PROFILE_BIN = 60
FLOPS_PER_CONTRIBUTION_BIN = 2
FLOPS_PER_TRIANGLE = 30
CALLS = 5


def structure(name):
    from veltrane.structures import Structure, diamond_si, water_box
    if name == "water 192":
        return water_box(64, seed=0)
    s = diamond_si((4, 4, 4))
    if name.endswith("rattled"):
        rng = np.random.default_rng(0)
        s = Structure(s.numbers, s.positions + rng.normal(0.0, 0.1, s.positions.shape), s.cell)
    return s


def species_of(s):
    return sorted(set(s.numbers.tolist()))


def parameters(term):
    params = dict(weighting=1, grid_n=GRID_N, scale=SCALE, threshold=THRESHOLD)
    params.update(TERMS[term])
    return params


def time_case(name, term):
    """Median CPU time per atom (us) of CALLS calls, each on a freshly translated copy."""
    import _descriptor_cpp as dc
    s = structure(name)
    rng = np.random.default_rng(1)
    batch = s.batch()
    params = parameters(term)
    times = []
    for _ in range(CALLS + 1):   # the first call warms the caches and is not counted
        moved = dict(batch, positions=np.ascontiguousarray(batch["positions"] + rng.uniform(-3, 3, 3)))
        start = time.thread_time()
        dc.compute_mbtr(**moved, species=species_of(s), **params)
        times.append(time.thread_time() - start)
    return statistics.median(times[1:]) / len(s) * 1e6


def guarded_cosine(a, b, o):
    den = 2.0 * a * b
    return np.clip(np.where(den > 0.0, (a * a + b * b - o * o) / np.where(den > 0.0, den, 1.0), 1.0), -1.0, 1.0)


def work(s, term):
    """(contributions, distinct values, triangles examined), counted from the neighbour graph."""
    import _descriptor_cpp as dc
    p = parameters(term)
    k3, local = p["geometry"] == 3, p.get("local", False)
    if p["weighting"] == 1:
        reach = -math.log(THRESHOLD) / SCALE * (0.5 if k3 else 1.0)
    else:
        reach = p["r_cut"]
    offsets, neighbors, shifts, vectors, d2 = dc.build_neighbor_graph(
        s.numbers, s.positions, s.cell, np.ones(3, np.int32), reach)
    total, triangles, values = 0, 0, []
    for i in range(len(s)):
        entries = slice(offsets[i], offsets[i + 1])
        r = np.sqrt(np.maximum(d2[entries], 0.0))
        keep = r > 1e-12
        if not k3:
            keep &= ~(np.all(shifts[entries] == 0, axis=1) & (neighbors[entries] < i))
        v, r, dd = vectors[entries][keep], r[keep], d2[entries][keep]
        if not k3:
            kept = (np.exp(-SCALE * r) >= THRESHOLD) & (r <= p["grid_max"] + 8 * p["grid_sigma"])
            total += kept.sum()
            values.append(r[kept])
            continue
        j, k = np.triu_indices(len(r), 1)
        triangles += len(j)
        dv = v[j] - v[k]
        r_jk = np.sqrt(dv[:, 0] * dv[:, 0] + dv[:, 1] * dv[:, 1] + dv[:, 2] * dv[:, 2])
        if p["weighting"] == 1:
            kept = np.exp(-SCALE * (r[j] + r[k] + r_jk)) >= THRESHOLD
        else:
            kept = (r[j] <= p["r_cut"]) & (r[k] <= p["r_cut"])
        a, b, o = r[j][kept], r[k][kept], r_jk[kept]
        if local:
            total += 3 * kept.sum()
            values += [guarded_cosine(a, b, o), guarded_cosine(o, a, b), guarded_cosine(o, b, a)]
        else:
            total += kept.sum()
            values.append(np.clip((dd[j][kept] + dd[k][kept] - o * o) / (2.0 * a * b), -1.0, 1.0))
    distinct = len(np.unique(np.concatenate(values).view(np.uint64))) if values else 0
    return int(total), distinct, triangles


def bins_touched(term):
    p = parameters(term)
    dx = (p["grid_max"] - p["grid_min"]) / (GRID_N - 1)
    return min(GRID_N, 12 * math.sqrt(2) * p["grid_sigma"] / dx + 1)


def flops_per_atom(name, term):
    s = structure(name)
    count, distinct, triangles = work(s, term)
    bins = bins_touched(term)
    flops = (FLOPS_PER_PROFILE_BIN * distinct + FLOPS_PER_CONTRIBUTION_BIN * count) * bins
    return (flops + FLOPS_PER_TRIANGLE * triangles) / len(s), count, distinct


def memory_case(local):
    """Peak growth of the resident set during one k=2 call on 32768 atoms, and the output size."""
    import _descriptor_cpp as dc
    from veltrane.structures import diamond_si

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    batch = diamond_si((16, 16, 16)).batch()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    out = dc.compute_mbtr(**batch, species=[14], geometry=1, grid_n=GRID_N, local=local)
    return (status("VmHWM") - before) / 2**20, out.nbytes / 2**20


def child(build, *args):
    return run_with_build(__file__, build, "--case", *args)


def compare_builds(baseline):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    builds = {"baseline": os.path.abspath(baseline),
              "this": os.path.abspath(option("--build", os.path.join(root, "build-dev")))}
    rounds = int(option("--rounds", "7"))
    print(f"{'case':<22} {'structure':<15} {'baseline':>9} {'this':>9} {'ratio':>6}   "
          f"(CPU us/atom, median of {rounds} processes of {CALLS} calls; ranges)")
    for term in TERMS:
        for name in STRUCTURES:
            times = {key: [] for key in builds}
            for _ in range(rounds):
                for key, path in builds.items():
                    times[key].append(float(child(path, name, term)[0]))
            base, this = (statistics.median(times[key]) for key in ("baseline", "this"))
            print(f"{term:<22} {name:<15} {base:>9.2f} {this:>9.2f} {base / this:>6.2f}   "
                  f"({min(times['baseline']):.2f}-{max(times['baseline']):.2f}, "
                  f"{min(times['this']):.2f}-{max(times['this']):.2f})", flush=True)


def main():
    if "--case" in sys.argv:
        k = sys.argv.index("--case")
        if sys.argv[k + 1] == "memory":
            print(*memory_case(sys.argv[k + 2] == "local"))
        else:
            print(time_case(sys.argv[k + 1], sys.argv[k + 2]))
        return
    if "--vs" in sys.argv:
        compare_builds(option("--vs", None))
        return
    from common import peak_gflops
    build = os.path.dirname(__import__("_descriptor_cpp").__file__)
    peak = peak_gflops()
    print(f"{'case':<22} {'structure':<15} {'us/atom':>8} {'contrib.':>9} {'distinct':>9} {'kflop/atom':>10} "
          f"{'of peak':>8}")
    for term in TERMS:
        for name in STRUCTURES:
            us = float(child(build, name, term)[0])
            flops, count, distinct = flops_per_atom(name, term)
            print(f"{term:<22} {name:<15} {us:>8.2f} {count:>9d} {distinct:>9d} {flops * 1e-3:>10.1f} "
                  f"{flops / (us * 1e-6) / (peak * 1e9):>8.2%}", flush=True)
    if os.path.exists("/proc/self/clear_refs"):
        for mode in ("global", "local"):
            grown, output = (float(v) for v in child(build, "memory", mode))
            print(f"32768-atom Si, k=2 {mode}: peak growth {grown:.1f} MiB for a {output:.1f} MiB output")


if __name__ == "__main__":
    main()
