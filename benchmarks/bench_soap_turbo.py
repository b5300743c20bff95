"""SOAPTurbo per-atom cost beside our SOAP on the same structures, in one run.

Fixed cases: diamond Si (512-atom cell) and a two-species water-like box (64 molecules,
192 atoms). SOAPTurbo: alpha_max 8 per species, l_max 8, rcut_hard 5 A, rcut_soft 4.5 A,
atom_sigma_r = atom_sigma_t = 0.5 A, nf 4, no compression. SOAP: n_max 8, l_max 8, r_cut 5 A,
sigma 0.5 A, Gaussian-type basis, no compression; both one row per atom, neighbour search
included. Each case runs in its own process so that its peak resident memory is its own.

The floating-point work of SOAPTurbo per atom is dominated by
  the expansion, per neighbour: A^2 (W q) + ~8 (L+1)^2/2 (harmonics) + 4 A (L+1)(L+2)/2
  (outer product into c), and
  the power spectrum: A_tot (A_tot + 1)/2 * 2 (L+1)^2 (A_tot = alpha_max * species),
and the column 'GFLOP/s' divides that count by the measured time.

    PYTHONPATH=build-dev:python python benchmarks/bench_soap_turbo.py
"""

import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

STRUCTURES = ["Si 512", "water 192"]
ALPHA, L, RCUT_HARD, RCUT_SOFT, SIGMA = 8, 8, 5.0, 4.5, 0.5


def structure(name):
    from veltrane.structures import diamond_si, water_box
    return {"Si 512": lambda: diamond_si((4, 4, 4)), "water 192": lambda: water_box(64, seed=0)}[name]()


def turbo_options(species):
    import _descriptor_cpp as dc
    o = dc.SoapTurboOptions()
    n = len(species)
    o.species, o.alpha_max = list(species), [ALPHA] * n
    o.atom_sigma_r, o.atom_sigma_r_scaling = [SIGMA] * n, [0.0] * n
    o.atom_sigma_t, o.atom_sigma_t_scaling = [SIGMA] * n, [0.0] * n
    o.amplitude_scaling, o.central_weight = [0.0] * n, [1.0] * n
    o.l_max, o.rcut_hard, o.rcut_soft, o.nf = L, RCUT_HARD, RCUT_SOFT, 4.0
    return o


def turbo_flops(structure_, species):
    """Floating-point operations per atom implied by the counts above."""
    import numpy as np
    pos, cell = structure_.positions, structure_.cell
    neighbours = 0
    for shift in np.stack(np.meshgrid(*[np.arange(-2, 3)] * 3, indexing="ij"), -1).reshape(-1, 3):
        d = pos[None, :, :] + (shift @ cell)[None, None, :] - pos[:, None, :]
        r = np.sqrt((d**2).sum(-1))
        neighbours += np.count_nonzero((r < RCUT_HARD) & (r > 0))
    per_atom_neighbours = neighbours / len(pos)
    a, lm = ALPHA, (L + 1) * (L + 2) // 2
    total = ALPHA * len(species)
    per_neighbour = 2 * a * a + 8 * (L + 1) ** 2 / 2 + 4 * a * lm + 60 * a
    spectrum = total * (total + 1) / 2 * 2 * (L + 1) ** 2
    return per_atom_neighbours, per_atom_neighbours * per_neighbour + spectrum


def run_case(name, family):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from common import best_time, peak_rss_mib

    import _descriptor_cpp as dc
    from veltrane.soap_basis import make_soap_options

    s = structure(name)
    species = sorted(set(s.numbers.tolist()))
    batch = s.batch()
    if family == "soapturbo":
        calc = dc.SoapTurboCalculator(turbo_options(species))
        call = lambda: calc.compute(**batch)
    else:
        options = make_soap_options(species, r_cut=RCUT_HARD, n_max=ALPHA, l_max=L, sigma=SIGMA, basis="gto")
        calc = dc.SoapCalculator(options)
        call = lambda: calc.compute(**batch, inner_average=False)
    before = peak_rss_mib()
    seconds = best_time(call, repeat=3, min_time=0.3)
    neighbours, flops = turbo_flops(s, species)
    print(f"{seconds / len(s) * 1e6:.2f} {peak_rss_mib() - before:.1f} {calc.feature_count} "
          f"{neighbours:.1f} {flops * len(s) / seconds / 1e9:.2f}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] in STRUCTURES:
        run_case(*sys.argv[1:])
        return
    print(f"{'structure':<10} {'family':<10} {'features':>8} {'nbrs<5A':>8} {'us/atom':>9} "
          f"{'GFLOP/s':>8} {'MiB grown':>9}")
    for name in STRUCTURES:
        times = {}
        for family in ["soapturbo", "soap"]:
            out = subprocess.run([sys.executable, __file__, name, family], check=True, capture_output=True,
                                 text=True).stdout.split()
            us, grown, features, neighbours, gflops = out
            times[family] = float(us)
            rate = gflops if family == "soapturbo" else "-"
            print(f"{name:<10} {family:<10} {features:>8} {float(neighbours):>8.1f} {float(us):>9.2f} "
                  f"{rate:>8} {float(grown):>9.1f}")
        print(f"{name:<10} SOAPTurbo / SOAP per-atom time: {times['soapturbo'] / times['soap']:.2f}")


if __name__ == "__main__":
    main()
