"""SOAP per-atom cost, achieved fraction of the floating-point limit, and peak memory.

Fixed cases: diamond Si (64- and 512-atom cells, perfect and rattled by 0.1 A) and a
liquid-water-like box of 192 atoms; r_cut 6 A, n_max 8, l_max 6, sigma 0.5; both radial bases;
compression 0 and 2; one row per atom. Every call sees the structure moved afresh: a random
translation (and, for the rattled cells, a new random rattle of 0.1 A rms per coordinate), so
that no memo of radial values can answer from an earlier call and the figures are those of new
frames (the distances of a perfect crystal still repeat within the frame). Times are the
calling thread's CPU time (steadier than wall time on a shared machine; the calculator runs
one thread). Each case runs in its own process so that its peak resident memory is its own. A
last case measures the memory of one call on a 32768-atom diamond Si cell against the size of
its output.

    PYTHONPATH=build-dev:python python benchmarks/bench_soap.py [--peak-gflops G]
    python benchmarks/bench_soap.py --vs BASELINE_BUILD_DIR [--build build-dev] [--rounds 7]

The second form compares two builds on the per-atom cases (Si 512 perfect and rattled, water
192; both bases; compression 0): each round runs every case once with each build's extension, in turn (A B A B,
so drifting load falls on both), each in a fresh process; it prints the median us/atom of each
build, their ratio (baseline / this build: above 1 is faster) and the range of each.

Columns: us/atom (median of 5 rounds of moved frames), kflop/atom (the count below), GFLOP/s and its fraction of
the limit of one core, peak resident memory of the process and how much of it the timed calls
added.

Floating-point count (multiplies, adds and subtracts the expansion and power spectrum perform
on useful values; exp, sqrt, divisions, the radial values themselves and the zero lanes that
pad rows to multiples of four are not counted), with N = n_max, L = l_max, G grid points:
  harmonics, per neighbour      5 for |v|^2; per order m >= 1: 6 for (x + iy)^m and 1 for
                                (2m-1)!!; per degree of each order: 5 for the recurrence (2 for
                                l = m + 1), 1 (m = 0) or 3 (m > 0) for normalisation and phase
  projection, per neighbour     Gaussian-type: 2 (L+1)^2 N, plus (L+1) N when the weight is not
                                exactly 1; polynomial: 2 (L+1)^2 G, plus (L+1)^2 + 2L + 2 for
                                the amplitudes 4 pi g r^-l Y_lm
  transform, per channel with neighbours   Gaussian-type 2 (L+1)^2 N^2, polynomial 2 (L+1)^2 G N
  power spectrum                2 (2l+1) for every (n, n') product summed, +1 per feature
The limit is this machine's own 4-wide multiply + add rate, measured at start-up
(common.peak_gflops; --peak-gflops overrides it).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import option  # noqa: E402

# One BLAS thread: the basis construction uses numpy's linear algebra, whose idle worker
# threads would otherwise spin on the cores the timed call runs on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

STRUCTURES = ["Si 64", "Si 512", "Si 512 rattled", "water 192"]
RATTLE = 0.1  # Angstrom, rms per coordinate
FRAMES = 8    # moved copies cycled through by the timed calls
BASES = ["gto", "polynomial"]
COMPRESSIONS = [0, 2]
MEMORY_CASE = "Si 32768"
GAUSSIAN_TAIL = 3.7169221888498383  # sqrt(2 ln 1000): the neighbour cutoff is r_cut + this * sigma


def structure(name):
    from veltrane.structures import diamond_si, water_box
    return {"Si 64": lambda: diamond_si((2, 2, 2)), "Si 512": lambda: diamond_si((4, 4, 4)),
            "Si 512 rattled": lambda: diamond_si((4, 4, 4)),
            "water 192": lambda: water_box(64, seed=0),
            MEMORY_CASE: lambda: diamond_si((16, 16, 16))}[name]()


def harmonics_flops(l_max):
    count = 5
    for m in range(l_max + 1):
        if m > 0:
            count += 7
        for l in range(m, l_max + 1):
            count += 0 if l == m else (2 if l == m + 1 else 5)
            count += 1 if m == 0 else 3
    return count


def flops_per_atom(s, options):
    """The count of the module docstring, averaged over the atoms of structure `s`."""
    import numpy as np
    import _descriptor_cpp as dc

    n, lmax, lm = options.n_max, options.l_max, (options.l_max + 1) ** 2
    species = list(options.species)
    graph = dc.build_neighbor_graph(s.numbers, s.positions, s.cell, np.ones(3, np.int32),
                                    options.r_cut + GAUSSIAN_TAIL * options.sigma)
    offsets, neighbors = graph[0], graph[1]
    pairs = len(neighbors)
    channel = np.array([species.index(z) for z in s.numbers])[neighbors]
    centre = np.repeat(np.arange(len(s)), np.diff(offsets))
    channels = 1 if options.compression == 1 else len(species)
    occupied = len(set(zip(centre.tolist(), (channel if channels > 1 else 0 * channel).tolist())))
    weighted = any(w != 1.0 for w in options.species_weights) or options.weighting_has_function
    total = pairs * harmonics_flops(lmax)
    if options.radial_basis == 0:
        total += pairs * (2 * lm * n + (lmax + 1) * n * weighted)
        total += occupied * 2 * lm * n * n
    else:
        g = len(options.radial_grid)
        total += pairs * (2 * lm * g + lm + 2 * lmax + 2)
        total += occupied * 2 * lm * g * n
    s_count = len(species)
    pair_blocks = {0: [(a == b) for a in range(s_count) for b in range(a, s_count)],
                   1: [True], 2: [False] * s_count, 3: [True] * s_count}[options.compression]
    for triangle in pair_blocks:
        products = n * (n + 1) // 2 if triangle else n * n
        total += len(s) * sum(products * (2 * (2 * l + 1) + 1) for l in range(lmax + 1))
    return total / len(s)


def make_options(s, basis, compression):
    from veltrane.soap_basis import make_soap_options
    return make_soap_options(sorted(set(s.numbers.tolist())), r_cut=6.0, n_max=8, l_max=6,
                             sigma=0.5, basis=basis, compression=int(compression))


def moved_frames(name, s, count, seed=1):
    """`count` batches of structure `s`, each translated by a random vector and, for the rattled
    cases, rattled afresh: a new frame per call, so no memo answers from an earlier one."""
    import numpy as np
    from veltrane.structures import Structure

    rng = np.random.default_rng(seed)
    frames = []
    for _ in range(count):
        positions = s.positions + rng.uniform(0.0, 1.0, 3) @ s.cell
        if "rattled" in name:
            positions = positions + rng.normal(0.0, RATTLE, positions.shape)
        frames.append(Structure(s.numbers, positions, s.cell, s.pbc).batch())
    return frames


def time_moved(calc, frames, rounds=5, min_time=0.3):
    """Median over `rounds` of the thread CPU seconds of one call, each round cycling through
    the moved frames until `min_time` has passed."""
    import statistics
    import time

    calc.compute(**frames[0], inner_average=False)  # warm-up: scratch pages, tables
    results = []
    for _ in range(rounds):
        calls, spent = 0, 0.0
        while spent < min_time:
            batch = frames[calls % len(frames)]
            start = time.thread_time()
            calc.compute(**batch, inner_average=False)
            spent += time.thread_time() - start
            calls += 1
        results.append(spent / calls)
    return statistics.median(results)


def run_case(name, basis, compression):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from common import peak_rss_mib

    import _descriptor_cpp as dc

    s = structure(name)
    options = make_options(s, basis, compression)
    calc = dc.SoapCalculator(options)
    frames = moved_frames(name, s, FRAMES)
    before = peak_rss_mib()
    seconds = time_moved(calc, frames)
    print(f"{seconds / len(s) * 1e6:.2f} {peak_rss_mib():.1f} {peak_rss_mib() - before:.1f} "
          f"{calc.feature_count} {flops_per_atom(s, options):.0f}")


def run_memory_case():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from common import peak_rss_mib

    import _descriptor_cpp as dc

    s = structure(MEMORY_CASE)
    calc = dc.SoapCalculator(make_options(s, "gto", 0))
    batch = s.batch()
    before = peak_rss_mib()
    rows = calc.compute(**batch, inner_average=False)
    print(f"{peak_rss_mib() - before:.1f} {peak_rss_mib():.1f} {rows.nbytes / 2**20:.1f}")


def compare_builds(baseline):
    """Median us/atom of this build and of `baseline` on the per-atom cases, alternating."""
    import statistics

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    builds = {"baseline": os.path.abspath(baseline),
              "this": os.path.abspath(option("--build", os.path.join(root, "build-dev")))}
    rounds = int(option("--rounds", "7"))
    cases = [(name, basis) for basis in ("gto", "polynomial")
             for name in ("Si 512", "Si 512 rattled", "water 192")]
    print(f"{'structure':<15} {'basis':<11} {'baseline':>9} {'this':>9} {'ratio':>6}   "
          f"(us/atom, median of {rounds}; ranges)")
    medians = {}
    for name, basis in cases:
        times = {key: [] for key in builds}
        for _ in range(rounds):
            for key, path in builds.items():
                env = dict(os.environ, PYTHONPATH=f"{path}{os.pathsep}{os.path.join(root, 'python')}")
                out = subprocess.run([sys.executable, __file__, name, basis, "0"], env=env,
                                     check=True, capture_output=True, text=True).stdout.split()
                times[key].append(float(out[0]))
        base, this = (statistics.median(times[key]) for key in ("baseline", "this"))
        medians[name, basis] = (base, this)
        print(f"{name:<15} {basis:<11} {base:>9.2f} {this:>9.2f} {base / this:>6.3f}   "
              f"({min(times['baseline']):.2f}-{max(times['baseline']):.2f}, "
              f"{min(times['this']):.2f}-{max(times['this']):.2f})")
    # What fresh distances cost against the repeated distances of the perfect crystal.
    for basis in ("gto", "polynomial"):
        fresh, repeated = medians["Si 512 rattled", basis], medians["Si 512", basis]
        print(f"rattled / perfect Si 512, {basis}: baseline {fresh[0] / repeated[0]:.2f}, "
              f"this {fresh[1] / repeated[1]:.2f}")


def main():
    if "--vs" in sys.argv:
        compare_builds(option("--vs", None))
        return
    if len(sys.argv) >= 4 and sys.argv[1] in STRUCTURES:
        run_case(*sys.argv[1:4])
        return
    if len(sys.argv) >= 2 and sys.argv[1] == MEMORY_CASE:
        run_memory_case()
        return
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from common import peak_gflops
    peak = peak_gflops()
    print(f"{'structure':<15} {'basis':<11} {'compr':>5} {'features':>8} {'us/atom':>8} "
          f"{'kflop/atom':>10} {'GFLOP/s':>8} {'of limit':>8} {'peak MiB':>9} {'of which calls':>14}")
    for name in STRUCTURES:
        for basis in BASES:
            for compression in COMPRESSIONS:
                out = subprocess.run([sys.executable, __file__, name, basis, str(compression)],
                                     check=True, capture_output=True, text=True).stdout.split()
                us, mib, grown, features, flops = out
                rate = float(flops) / float(us) * 1e-3
                print(f"{name:<15} {basis:<11} {compression:>5} {features:>8} {float(us):>8.2f} "
                      f"{float(flops) / 1e3:>10.1f} {rate:>8.2f} {rate / peak:>8.1%} "
                      f"{float(mib):>9.1f} {float(grown):>14.1f}")
    grown, peak_mib, output = (float(x) for x in subprocess.run(
        [sys.executable, __file__, MEMORY_CASE], check=True, capture_output=True,
        text=True).stdout.split())
    print(f"\nOne call on {MEMORY_CASE} atoms (Gaussian-type basis, compression 0): output "
          f"{output:.1f} MiB; the call raised the peak resident memory by {grown:.1f} MiB "
          f"({grown / output:.2f} x the output); process peak {peak_mib:.1f} MiB "
          f"({peak_mib / output:.2f} x).")


if __name__ == "__main__":
    main()
