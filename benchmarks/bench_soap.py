"""SOAP per-atom cost and peak memory.

Fixed cases: diamond Si (64- and 512-atom cells) and a liquid-water-like box of 192 atoms;
r_cut 6 A, n_max 8, l_max 6, sigma 0.5; both radial bases; compression 0 and 2; one row per atom.
Each case runs in its own process so that its peak resident memory is its own.

    PYTHONPATH=build-dev:python python benchmarks/bench_soap.py
"""

import os
import subprocess
import sys

# One BLAS thread: the basis construction uses numpy's linear algebra, whose idle worker
# threads would otherwise spin on the cores the timed call runs on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

STRUCTURES = ["Si 64", "Si 512", "water 192"]
BASES = ["gto", "polynomial"]
COMPRESSIONS = [0, 2]


def structure(name):
    from veltrane.structures import diamond_si, water_box
    return {"Si 64": lambda: diamond_si((2, 2, 2)), "Si 512": lambda: diamond_si((4, 4, 4)),
            "water 192": lambda: water_box(64, seed=0)}[name]()


def run_case(name, basis, compression):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from common import best_time, peak_rss_mib

    import _descriptor_cpp as dc
    from veltrane.soap_basis import make_soap_options

    s = structure(name)
    options = make_soap_options(sorted(set(s.numbers.tolist())), r_cut=6.0, n_max=8, l_max=6,
                                sigma=0.5, basis=basis, compression=int(compression))
    calc = dc.SoapCalculator(options)
    batch = s.batch()
    before = peak_rss_mib()
    seconds = best_time(lambda: calc.compute(**batch, inner_average=False), repeat=3,
                        min_time=0.3)
    print(f"{seconds / len(s) * 1e6:.1f} {peak_rss_mib():.1f} {peak_rss_mib() - before:.1f} "
          f"{calc.feature_count}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] in STRUCTURES:
        run_case(*sys.argv[1:])
        return
    print(f"{'structure':<10} {'basis':<11} {'compr':>5} {'features':>8} {'us/atom':>9} "
          f"{'peak MiB':>9} {'of which compute':>16}")
    for name in STRUCTURES:
        for basis in BASES:
            for compression in COMPRESSIONS:
                out = subprocess.run([sys.executable, __file__, name, basis, str(compression)],
                                     check=True, capture_output=True, text=True).stdout.split()
                us, mib, grown, features = out
                print(f"{name:<10} {basis:<11} {compression:>5} {features:>8} {float(us):>9.1f} "
                      f"{float(mib):>9.1f} {float(grown):>16.1f}")


if __name__ == "__main__":
    main()
