"""Cost of the shared compute frame itself (no floating-point work of note): the fixed cost of
one call, the per-structure cost of the structure loop, and how long a cancel takes to stop one
large structure (nan: the call did not stop within 30 s).

    PYTHONPATH=build-dev:python python benchmarks/bench_frame.py
"""

import os
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time  # noqa: E402

import _descriptor_cpp as dc  # noqa: E402
from veltrane.structures import Structure, diamond_si, make_batch  # noqa: E402


def one_atom():
    return Structure([6], [[0.0, 0.0, 0.0]], np.eye(3) * 3.0)


def cancel_latency(call, after=0.3):
    """Seconds from cancel() to the CancelledError of a call that would run far longer."""
    control = dc.ComputeControl()
    outcome = {}

    def run():
        try:
            call(control)
        except dc.CancelledError:
            outcome["ended"] = time.perf_counter()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    time.sleep(after)
    cancelled = time.perf_counter()
    control.cancel()
    thread.join(30)  # a call that does not stop within 30 s is reported as nan
    return outcome.get("ended", float("nan")) - cancelled


def main():
    one = make_batch([one_atom()])
    many = make_batch([one_atom()] * 10000)
    print("fixed cost of one call (one 1-atom structure)")
    t = best_time(lambda: dc.compute_coulomb_matrix(**one, n_atoms_max=1, permutation="none"))
    print(f"  compute_coulomb_matrix         {t * 1e6:8.2f} us/call")
    options = dc.MtpOptions()
    options.species = [6]
    calc = dc.MtpCalculator(options)
    t = best_time(lambda: calc.compute(**one))
    print(f"  MtpCalculator.compute          {t * 1e6:8.2f} us/call")

    print("structure loop (10000 one-atom structures)")
    t = best_time(lambda: dc.compute_coulomb_matrix(**many, n_atoms_max=1, permutation="none"), repeat=3)
    print(f"  compute_coulomb_matrix         {t / 10000 * 1e9:8.1f} ns/structure")

    print("cancel latency inside one large structure (8 atoms in a 0.5 A cube)")
    tiny = make_batch([diamond_si(a=0.5)])
    acsf = dc.AcsfOptions()
    acsf.species, acsf.r_cut = [14], 6.0
    acsf.g2_params, acsf.n_g2, acsf.g4_params, acsf.n_g4 = [0.5, 0.0], 1, [0.05, 1.0, 1.0], 1
    latency = cancel_latency(lambda c: dc.AcsfCalculator(acsf).compute(**tiny, control=c))
    print(f"  AcsfCalculator                 {latency * 1e3:8.1f} ms")
    latency = cancel_latency(lambda c: dc.compute_mbtr(**tiny, species=[14], geometry=3, control=c))
    print(f"  compute_mbtr three-body        {latency * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
