"""One thread against two on the same batch, family by family.

The batch is 16 structures of 64 atoms (diamond Si, each cell rattled by 0.05 A so that the
structures differ) for the single-species families and 16 rock-salt NaCl cells of 64 atoms for
the two-species ones. It is split into two halves; one thread computes both halves in turn,
two Python threads compute one half each (the GIL is released during a computation, and each
thread has its own calculator). The speed-up t1 / t2 is at most 2 on two free cores; on a
shared machine it shows how much of the second core the call can actually use.

    PYTHONPATH=build-dev:python python benchmarks/bench_threads.py
"""

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _descriptor_cpp as dc  # noqa: E402
from common import thread_scaling  # noqa: E402
from veltrane.structures import Structure, diamond_si, make_batch, rock_salt  # noqa: E402

STRUCTURES_PER_HALF = 8


def rattled(base, count, seed):
    rng = np.random.default_rng(seed)
    return [Structure(base.numbers, base.positions + rng.normal(0, 0.05, base.positions.shape), base.cell)
            for _ in range(count)]


def halves(base):
    return [make_batch(rattled(base, STRUCTURES_PER_HALF, seed)) for seed in (1, 2)]


def families():
    import bench_acsf
    from veltrane.soap_basis import make_soap_options

    si, nacl = diamond_si((2, 2, 2)), rock_salt((2, 2, 2))

    def graph(batch):
        o = batch["offsets"]
        views = [(batch["numbers"][o[s]:o[s + 1]], batch["positions"][o[s]:o[s + 1]], batch["cells"][s])
                 for s in range(len(o) - 1)]
        one = np.ones(3, np.int32)
        return lambda: [dc.build_neighbor_graph(z, r, c, one, 5.0) for z, r, c in views]

    def mbtr(k):
        kw = (dict(geometry=1) if k == 2 else dict(geometry=3, grid_max=180.0, grid_sigma=2.0))
        return lambda batch: lambda: dc.compute_mbtr(**batch, species=[11, 17], weighting=1, grid_n=100, **kw)

    def soap(batch):
        calc = dc.SoapCalculator(make_soap_options([14], r_cut=6.0, n_max=8, l_max=6, sigma=0.5))
        return lambda: calc.compute(**batch, inner_average=False)

    def acsf(batch):
        calc = dc.AcsfCalculator(bench_acsf.options([11, 17]))
        return lambda: calc.compute(**batch)

    def ead(batch):
        return lambda: dc.compute_ead(**batch, max_degree=3, cutoff=6.0, eta=[0.5, 1.0], rs=[1.0, 2.5])

    yield "neighbour graph, 5 A", si, graph
    yield "MBTR k=2 exponential", nacl, mbtr(2)
    yield "MBTR k=3 exponential", nacl, mbtr(3)
    yield "SOAP GTO n8 l6", si, soap
    yield "ACSF G2+G4+G5", nacl, acsf
    yield "EAD degree 3", si, ead


def main():
    print(f"{'family':<24} {'atoms':>6} {'1 thread ms':>12} {'2 threads ms':>13} {'speed-up':>9} "
          f"{'us/atom (1 thr)':>16}")
    for name, base, make_call in families():
        parts = halves(base)
        atoms = sum(len(p["numbers"]) for p in parts)
        t1, t2 = thread_scaling(make_call, parts)
        print(f"{name:<24} {atoms:>6} {t1 * 1e3:>12.2f} {t2 * 1e3:>13.2f} {t1 / t2:>9.2f} "
              f"{t1 / atoms * 1e6:>16.2f}")


if __name__ == "__main__":
    main()
