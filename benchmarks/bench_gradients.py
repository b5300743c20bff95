"""Cost of derivatives against values, per family, on one core.

For each case of CASES: compute per atom, compute_gradients per atom (strain=False and
strain=True), the ratio gradients/values (goal <= 3: the derivative of a neighbour's
contribution costs a few more multiply-adds than its value) and the memory of the gradient
result (index + (G, 3, F) block, and the (R, 3, 3, F) strain block). Structures: diamond Si,
512 atoms (4 x 4 x 4 conventional cells), and a water-like box of 192 atoms. Times are the
calling thread's CPU time (every call runs on it), best of three rounds.

A family joins by adding rows to CASES: (name, plain(batch), gradients(batch, strain)).

Run: PYTHONPATH=build-dev:python python benchmarks/bench_gradients.py [name-substring ...]
"""

import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

import _descriptor_cpp as dc  # noqa: E402
from common import best_time  # noqa: E402
from veltrane.structures import diamond_si, water_box  # noqa: E402

ETA = list(np.geomspace(0.05, 4.0, 8))
RS = list(np.linspace(0.0, 5.0, 8))


def function_case(name, plain, gradients, **params):
    return (name, lambda b: plain(**b, **params), lambda b, strain: gradients(**b, **params, strain=strain))


def calculator_case(name, options_class, calculator_class, per_species=None, **fields):
    """Species are set per structure (Si: [14], water: [1, 8]); `per_species` fields get one
    copy of their value per species."""
    def calculator(batch):
        options = options_class(**fields)
        options.species = sorted(set(int(z) for z in batch["numbers"]))
        for key, value in (per_species or {}).items():
            setattr(options, key, [value] * len(options.species))
        return calculator_class(options)

    cache = {}

    def get(batch):
        key = id(batch)
        if key not in cache:
            cache[key] = calculator(batch)
        return cache[key]

    return (name, lambda b: get(b).compute(**b), lambda b, strain: get(b).compute_gradients(**b, strain=strain))


CASES = [
    function_case("EAD L=3, 8x8, r_c 6", dc.compute_ead, dc.compute_ead_gradients,
                  max_degree=3, cutoff=6.0, eta=ETA, rs=RS),
    calculator_case("C00PS-MLFF defaults, r_c 5", dc.C00PSMlffOptions, dc.C00PSMlffCalculator, r_cut=5.0),
    calculator_case("C00PS-MLFF normalised, super vector", dc.C00PSMlffOptions, dc.C00PSMlffCalculator,
                    r_cut=5.0, normalize_radial=True, normalize_angular=True, super_vector=True),
    calculator_case("SOAPTurbo alpha 8, l_max 8, r_h 5", dc.SoapTurboOptions, dc.SoapTurboCalculator,
                    per_species=dict(alpha_max=8, atom_sigma_r=0.5, atom_sigma_t=0.5, atom_sigma_r_scaling=0.0,
                                     atom_sigma_t_scaling=0.0, amplitude_scaling=0.0, central_weight=1.0),
                    l_max=8, rcut_hard=5.0, rcut_soft=4.5),
    calculator_case("SOAPTurbo gaussian basis, growing widths, 2_2", dc.SoapTurboOptions, dc.SoapTurboCalculator,
                    per_species=dict(alpha_max=8, atom_sigma_r=0.5, atom_sigma_t=0.5, atom_sigma_r_scaling=0.05,
                                     atom_sigma_t_scaling=0.05, amplitude_scaling=1.0, central_weight=1.0),
                    l_max=8, rcut_hard=5.0, rcut_soft=4.5, basis=1, compression="2_2"),
]

STRUCTURES = [("Si 512", diamond_si((4, 4, 4))), ("water 192", water_box(64))]


def mib(*arrays):
    return sum(a.nbytes for a in arrays if a is not None) / 2**20


def main(selected):
    print(f"{'case':<34} {'structure':<10} {'values':>9} {'grad':>9} {'grad+ε':>9} {'ratio':>6} "
          f"{'ratio+ε':>7} {'result MiB':>10} {'strain MiB':>10}")
    print(f"{'':<34} {'':<10} {'us/atom':>9} {'us/atom':>9} {'us/atom':>9}")
    for name, plain, gradients in CASES:
        if selected and not any(s in name for s in selected):
            continue
        for label, s in STRUCTURES:
            batch = s.batch()
            n = len(s)
            t_values = best_time(lambda: plain(batch), repeat=3, clock=time.thread_time) / n
            t_grad = best_time(lambda: gradients(batch, False), repeat=3, clock=time.thread_time) / n
            t_strain = best_time(lambda: gradients(batch, True), repeat=3, clock=time.thread_time) / n
            _, index, grads, strain = gradients(batch, True)
            print(f"{name:<34} {label:<10} {t_values * 1e6:9.2f} {t_grad * 1e6:9.2f} {t_strain * 1e6:9.2f} "
                  f"{t_grad / t_values:6.2f} {t_strain / t_values:7.2f} {mib(index, grads):10.1f} "
                  f"{mib(strain):10.1f}")


if __name__ == "__main__":
    main(sys.argv[1:])
