"""Throughput of the Python layer: ``create`` for 1 000 rattled diamond-Si cells (8 atoms) per
family with n_jobs 1 and 2, the direct compiled call on the same batch (the layer's own cost is
the difference), and the Dask path on a local cluster of 2 worker processes.

    PYTHONPATH=build-dev:python python benchmarks/bench_layer.py [--json OUT] [--no-dask]

Prints structures per second (median of 5 runs) and microseconds per atom; the 1 -> 2 thread
speed-up shows how well chunks on threads use two cores (the compiled calls release the
interpreter lock). docs/plots/throughput.py turns the JSON into docs/throughput.png.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import veltrane  # noqa: E402
from veltrane.descriptor import Descriptor  # noqa: E402
from veltrane.structures import Structure, diamond_si, make_batch  # noqa: E402

COUNT = 1000
FAMILIES: dict[str, Descriptor] = {
    "SOAP": veltrane.SOAP(["Si"], r_cut=6.0, n_max=8, l_max=6, sigma=0.5),
    "ACSF": veltrane.ACSF(["Si"], r_cut=6.0, g2_params=[(e, 0.0) for e in (0.003, 0.01, 0.03, 0.1,
                                                                           0.3, 1.0)],
                          g4_params=[(0.005, z, l) for z in (1.0, 4.0) for l in (1.0, -1.0)]),
    "MBTR k2": veltrane.MBTR(["Si"], geometry="distance", grid_n=100, normalization="n_atoms"),
    "MBTR k3": veltrane.MBTR(["Si"], geometry="angle", grid_max=180, grid_sigma=2, grid_n=100),
    "Ewald": veltrane.EwaldSumMatrix(8, permutation="eigenspectrum"),
    "MTP": veltrane.MTP(["Si"], max_rank=4, radial_basis_size=8, radial_funcs_count=2),
}


def structures(count: int = COUNT) -> list[Structure]:
    rng = np.random.default_rng(0)
    si = diamond_si()
    return [Structure(si.numbers, si.positions + rng.normal(scale=0.05, size=(8, 3)), si.cell)
            for _ in range(count)]


def median_time(fn, repeat: int = 5) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def direct_call(descriptor: Descriptor, batch: dict):
    worker = descriptor._new_worker()
    return lambda: worker(batch, None)


def dask_throughput(descriptor: Descriptor, items: list[Structure]) -> float | None:
    try:
        import distributed
        from veltrane import distributed as vd
    except ImportError:
        return None
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client, tempfile.TemporaryDirectory() as tmp:
        vd.compute(descriptor, items[:100], os.path.join(tmp, "warm.zarr"), client, chunk_size=50)
        elapsed = median_time(lambda: vd.compute(descriptor, items, os.path.join(tmp, "x.zarr"),
                                                 client, chunk_size=125), repeat=3)
    return len(items) / elapsed


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", default=None, help="write the figures to this file")
    parser.add_argument("--no-dask", action="store_true")
    args = parser.parse_args()
    items = structures()
    atoms = 8 * len(items)
    batch = make_batch(items)
    results = {"structures": len(items), "atoms_per_structure": 8, "families": {}}
    print(f"{len(items)} diamond-Si cells (8 atoms), median of 5 runs, {os.cpu_count()} cores")
    print(f"{'family':10s} {'direct/s':>10s} {'jobs=1/s':>10s} {'jobs=2/s':>10s} "
          f"{'speed-up':>8s} {'us/atom':>8s}")
    for name, descriptor in FAMILIES.items():
        descriptor.create(items[:50], n_jobs=2)  # warm the calculators and memos
        direct = median_time(direct_call(descriptor, batch))
        one = median_time(lambda: descriptor.create(items, n_jobs=1))
        two = median_time(lambda: descriptor.create(items, n_jobs=2))
        results["families"][name] = {"direct": len(items) / direct, "jobs1": len(items) / one,
                                     "jobs2": len(items) / two, "us_per_atom": one / atoms * 1e6}
        print(f"{name:10s} {len(items) / direct:10.0f} {len(items) / one:10.0f} "
              f"{len(items) / two:10.0f} {one / two:8.2f} {one / atoms * 1e6:8.2f}")
    if not args.no_dask:
        rate = dask_throughput(FAMILIES["SOAP"], items)
        if rate is not None:
            results["dask_soap"] = rate
            print(f"SOAP through Dask, 2 local worker processes, zarr output: {rate:.0f} /s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
