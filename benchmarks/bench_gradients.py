"""Gradient calls against plain calls: per-atom cost, their ratio and the memory of the result.

For each case of CASES (one family and parameter setting) and each structure (diamond Si, 512
atoms; the water-like box, 192 atoms) the script times, one core, best of 3 rounds:
  compute     the plain call, us per atom
  gradients   compute_gradients(strain=False), us per atom, and its ratio to compute
  +strain     compute_gradients(strain=True), us per atom (never expected below `gradients`)
and prints the result's size (values, index, gradients, strain) in MiB and G, the number of
(row, atom) entries. Goal of the gradient issues: ratio <= 3.

A family joins by adding rows to CASES: (label, make) where make(structure) returns
(plain(batch), gradients(batch, strain)) for that structure's species.

    PYTHONPATH=build-dev:python python benchmarks/bench_gradients.py [--only SUBSTRING]
"""

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _descriptor_cpp as dc  # noqa: E402
from common import best_time  # noqa: E402
from veltrane.structures import diamond_si, water_box  # noqa: E402

STRUCTURES = [("Si 512", lambda: diamond_si((4, 4, 4))), ("water 192", lambda: water_box(64, seed=0))]


def species_of(s):
    return sorted(set(s.numbers.tolist()))


def soap(basis, compression=0, average=None):
    """SOAP with r_cut 5 A, n_max 6, l_max 4, sigma 0.5: the gradient result of a per-atom call
    (G x 3 x F doubles, G = atoms x neighbours within r_cut + 3.7 sigma) stays a few hundred MiB."""
    def make(s):
        from veltrane.soap_basis import averaging_arguments, make_soap_options
        options = make_soap_options(species_of(s), r_cut=5.0, n_max=6, l_max=4, sigma=0.5, basis=basis,
                                    compression=compression, average=average)
        calc = dc.SoapCalculator(options)
        arguments = averaging_arguments(options)
        return (lambda b: calc.compute(**b, **arguments),
                lambda b, strain: calc.compute_gradients(**b, **arguments, strain=strain))
    return make


CASES = [
    ("SOAP gto", soap("gto")),
    ("SOAP polynomial", soap("polynomial")),
    ("SOAP gto compression 2", soap("gto", compression=2)),
    ("SOAP gto inner average", soap("gto", average="inner")),
    ("SOAP gto outer average", soap("gto", average="outer")),
]


def mib(arrays):
    return sum(a.nbytes for a in arrays if a is not None) / 2**20


def main():
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else ""
    print(f"{'case':<26} {'structure':<10} {'compute':>9} {'gradients':>10} {'ratio':>6} {'+strain':>9} "
          f"{'G':>8} {'MiB':>8}")
    print(f"{'':<26} {'':<10} {'us/atom':>9} {'us/atom':>10} {'':>6} {'us/atom':>9}")
    for label, make in CASES:
        if only not in label:
            continue
        for name, build in STRUCTURES:
            s = build()
            batch = s.batch()
            plain, gradients = make(s)
            t_plain = best_time(lambda: plain(batch), repeat=3, min_time=0.3)
            t_grad = best_time(lambda: gradients(batch, False), repeat=3, min_time=0.3)
            t_strain = best_time(lambda: gradients(batch, True), repeat=3, min_time=0.3)
            result = gradients(batch, True)
            n = len(s)
            print(f"{label:<26} {name:<10} {t_plain / n * 1e6:9.1f} {t_grad / n * 1e6:10.1f} "
                  f"{t_grad / t_plain:6.1f} {t_strain / n * 1e6:9.1f} {len(result[1]):8d} {mib(result):8.1f}",
                  flush=True)
            del result


if __name__ == "__main__":
    main()
