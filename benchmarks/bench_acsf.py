"""ACSF cost per atom on one core, the floating-point work it implies, and the memory of a call.

Parameter sets (r_c = 6 A):
  "10+10"  10 G2 centred at 0 with eta from 0.003 to 0.7 1/A^2; 10 G4 with eta in {0.005, 0.05}
           and (zeta, lambda) in {(1, +-1), (2, 1), (4, +-1)} (a typical Behler-Parrinello set).
  "mixed"  8 G2; 4 G4 sharing eta = 0.005 with (zeta, lambda) = (1, +-1), (4, +-1); 2 G5 with
           eta = 0.01 and (zeta, lambda) = (1, -1), (2, 1).

Structures: diamond Si, 512 atoms (4 x 4 x 4 conventional cells), perfect and rattled (0.1 A
Gaussian displacements), and a water-like box of 64 molecules (192 atoms, 1 g/cm^3). Every call
gets a fresh frame (the crystal moved rigidly by a random vector, a new rattle, a new water box),
so nothing kept from an earlier call can answer it. Each case runs in its own process; the figure
is the median thread CPU time of the calls (the machine is shared: wall time is not quoted).

Floating-point work (multiplies, adds and subtracts on useful values; exp, cos, pow, sqrt and
divisions are not counted), from the neighbour list of the structure:
  per neighbour (radial)        4 for the cutoff and G1, 5 per G2, 3 per G3;
                                angular: 2 per distinct G4 or G5 eta (the exponent, and the
                                exponential times f_c)
  per neighbour pair (j, k)     14 for the geometry (|r_k - r_j|^2, cos theta);
                                3 per distinct G5 (zeta, lambda) power, + the multiplies of an
                                integer zeta (zeta = 2: 1, 4: 2, ...); 1 per distinct G5 eta
                                (w_j w_k); 2 per G5
  per pair with r_jk <= r_c     4 for f_c(r_jk); 3 per distinct G4 power (+ integer zeta
                                multiplies); 4 per distinct G4 eta; 2 per G4
The limit is this machine's own, measured at start-up (common.peak_gflops; --peak-gflops overrides it).

Run:  PYTHONPATH=build-dev:python python benchmarks/bench_acsf.py
      ... bench_acsf.py --vs /work/other/build-dev [--rounds 7]   (interleaved against another build)
"""

import os
import statistics
import sys
import time

# numpy's BLAS worker threads spin after a linear-algebra call (the water box is built with QR)
# and would compete with the timed single-core computation.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import option, run_with_build  # noqa: E402

R_CUT = 6.0
G2 = [(eta, 0.0) for eta in (0.003, 0.01, 0.02, 0.035, 0.06, 0.1, 0.2, 0.4)]
G4 = [(0.005, 1.0, 1.0), (0.005, 1.0, -1.0), (0.005, 4.0, 1.0), (0.005, 4.0, -1.0)]
G5 = [(0.01, 1.0, -1.0), (0.01, 2.0, 1.0)]

SETS = {
    "10+10": ([(eta, 0.0) for eta in (0.003, 0.01, 0.02, 0.035, 0.06, 0.1, 0.2, 0.3, 0.5, 0.7)],
              [(eta, z, lam) for eta in (0.005, 0.05)
               for z, lam in ((1.0, 1.0), (1.0, -1.0), (2.0, 1.0), (4.0, 1.0), (4.0, -1.0))], []),
    "mixed": (G2, G4, G5),
}
STRUCTURES = ("Si 512", "Si 512 rattled", "water 192")
MEMORY_CASE = "Si 32768"
CALLS = 9


def options(species, radial_only=False, parameter_set="mixed"):
    import _descriptor_cpp as dc
    g2, g4, g5 = SETS[parameter_set]
    o = dc.AcsfOptions()
    o.species = species
    o.r_cut = R_CUT
    o.g2_params = [x for p in g2 for x in p]
    o.n_g2 = len(g2)
    if not radial_only:
        o.g4_params = [x for p in g4 for x in p]
        o.n_g4 = len(g4)
        o.g5_params = [x for p in g5 for x in p]
        o.n_g5 = len(g5)
    return o


def frames(name, count):
    """`count` fresh frames of the named structure (see the docstring)."""
    from veltrane.structures import Structure, diamond_si, water_box
    rng = np.random.default_rng(7)
    out = []
    for k in range(count):
        if name.startswith("water"):
            out.append(water_box(64, seed=k))
            continue
        reps = (4, 4, 4) if name.startswith("Si 512") else (16, 16, 16)
        s = diamond_si(reps)
        moved = s.positions + rng.uniform(-1.0, 1.0, 3)
        if "rattled" in name:
            moved = moved + rng.normal(scale=0.1, size=moved.shape)
        out.append(Structure(s.numbers, moved, s.cell))
    return out


def species_of(name):
    return [1, 8] if name.startswith("water") else [14]


def integer_power_multiplies(zeta):
    """Multiplies of an integer power by squaring (0 beyond 16: pow)."""
    z = int(zeta)
    if z != zeta or z < 1 or z > 16:
        return 0
    return z.bit_length() - 1 + bin(z).count("1") - 1


def flops_per_atom(structure, parameter_set, radial_only=False):
    """The count of the docstring for one structure, divided by its atoms."""
    import _descriptor_cpp as dc
    g2, g4, g5 = SETS[parameter_set]
    one = np.ones(3, np.int32)
    offsets, _, _, vectors, d2 = dc.build_neighbor_graph(structure.numbers, structure.positions,
                                                         structure.cell, one, R_CUT)
    radial = 4 + 5 * len(g2)
    eta4, eta5 = {e for e, _, _ in g4}, {e for e, _, _ in g5}
    if not radial_only:
        radial += 2 * len(eta4) + 2 * len(eta5)
    g5_powers = {(z, lam) for _, z, lam in g5}
    g4_powers = {(z, lam) for _, z, lam in g4}
    all_pairs = 14 + sum(3 + integer_power_multiplies(z) for z, _ in g5_powers) + len(eta5) + 2 * len(g5)
    near_pairs = (4 + sum(3 + integer_power_multiplies(z) for z, _ in g4_powers) + 4 * len(eta4)
                  + 2 * len(g4)) if g4 else 0
    total = 0
    for i in range(len(structure)):
        v = vectors[offsets[i]:offsets[i + 1]][d2[offsets[i]:offsets[i + 1]] > 0]
        total += radial * len(v)
        if radial_only or len(v) < 2:
            continue
        jk = np.triu(np.ones((len(v), len(v)), bool), 1)
        sep = np.sqrt(((v[:, None, :] - v[None, :, :]) ** 2).sum(-1))
        total += all_pairs * jk.sum() + near_pairs * (jk & (sep <= R_CUT)).sum()
    return total / len(structure)


def run_case(name, parameter_set):
    """One process: median thread CPU time per atom over CALLS fresh frames, and the growth of
    the peak resident memory over the calls. Prints 'us_per_atom grown_MiB features'."""
    import _descriptor_cpp as dc
    from common import peak_rss_mib
    structures = frames(name, CALLS + 1)
    calc = dc.AcsfCalculator(options(species_of(name), parameter_set=parameter_set))
    calc.compute(**structures[0].batch())  # warm-up: scratch, page faults
    batches = [s.batch() for s in structures[1:]]
    before = peak_rss_mib()
    times = []
    for batch in batches:
        start = time.thread_time()
        calc.compute(**batch)
        times.append(time.thread_time() - start)
    n = len(structures[0])
    print(f"{statistics.median(times) / n * 1e6:.3f} {peak_rss_mib() - before:.1f} {calc.feature_count}")


def run_memory_case():
    """One call on 32768 atoms in a fresh process: 'grown_MiB output_MiB'."""
    import _descriptor_cpp as dc
    from common import peak_rss_mib
    structure = frames(MEMORY_CASE, 1)[0]
    calc = dc.AcsfCalculator(options([14], parameter_set="10+10"))
    batch = structure.batch()
    before = peak_rss_mib()
    rows = calc.compute(**batch)
    print(f"{peak_rss_mib() - before:.1f} {rows.nbytes / 2**20:.2f}")


def child(build, *args):
    return run_with_build(__file__, build, *args)


def compare_builds(baseline):
    """Median us/atom of this build and of `baseline` on every case, fresh processes alternating."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    builds = {"baseline": baseline, "this": option("--build", os.path.join(root, "build-dev"))}
    rounds = int(option("--rounds", "7"))
    print(f"{'structure':<16} {'set':<6} {'baseline':>9} {'this':>9} {'ratio':>6}   "
          f"(us/atom, thread CPU, median of {rounds} processes; ranges)")
    for parameter_set in SETS:
        for name in STRUCTURES:
            times = {key: [] for key in builds}
            for _ in range(rounds):
                for key, path in builds.items():
                    times[key].append(float(child(path, "case", name, parameter_set)[0]))
            base, this = (statistics.median(times[key]) for key in ("baseline", "this"))
            print(f"{name:<16} {parameter_set:<6} {base:>9.2f} {this:>9.2f} {base / this:>6.2f}   "
                  f"({min(times['baseline']):.2f}-{max(times['baseline']):.2f}, "
                  f"{min(times['this']):.2f}-{max(times['this']):.2f})")
    for key, path in builds.items():
        grown, output = (float(x) for x in child(path, "memory"))
        print(f"{key}: one call on {MEMORY_CASE} atoms (10+10): output {output:.2f} MiB, peak resident "
              f"memory grew {grown:.1f} MiB ({grown / output:.2f} x the output)")


def main():
    if "--vs" in sys.argv:
        compare_builds(option("--vs", None))
        return
    if len(sys.argv) >= 4 and sys.argv[1] == "case":
        run_case(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) >= 2 and sys.argv[1] == "memory":
        run_memory_case()
        return
    from common import peak_gflops
    build = os.path.dirname(__import__("_descriptor_cpp").__file__)
    peak = peak_gflops()
    print(f"ACSF, r_c = {R_CUT} A, one core; us/atom = median thread CPU time over {CALLS} fresh frames")
    print(f"{'structure':<16} {'set':<6} {'features':>8} {'us/atom':>9} {'kflop/atom':>10} {'GFLOP/s':>8} "
          f"{'of limit':>8}")
    for parameter_set in SETS:
        for name in STRUCTURES:
            us, _, features = child(build, "case", name, parameter_set)
            flops = flops_per_atom(frames(name, 1)[0], parameter_set)
            rate = flops / float(us) * 1e-3
            print(f"{name:<16} {parameter_set:<6} {features:>8} {float(us):>9.2f} {flops / 1e3:>10.1f} "
                  f"{rate:>8.2f} {rate / peak:>8.1%}")
    grown, output = (float(x) for x in child(build, "memory"))
    print(f"One call on {MEMORY_CASE} atoms (10+10): output {output:.2f} MiB; the call raised the peak "
          f"resident memory by {grown:.1f} MiB ({grown / output:.2f} x the output).")


if __name__ == "__main__":
    main()
