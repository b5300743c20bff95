"""NEP descriptor cost per atom on a 512-atom, two-element structure (rock-salt NaCl 4x4x4,
positions jittered by 0.05 A), model n_max 4/4, basis 8/8, l_max 4, flags 1 and 2 set.

    PYTHONPATH=build-dev:python python benchmarks/bench_nep.py
"""

import pathlib
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import _descriptor_cpp as dc  # noqa: E402
from common import best_time, peak_rss_mib  # noqa: E402
from nep_model_writer import write_nep_model  # noqa: E402
from veltrane.structures import Structure, rock_salt  # noqa: E402


def main():
    base = rock_salt((4, 4, 4))
    rng = np.random.default_rng(0)
    structure = Structure(base.numbers, base.positions + rng.normal(0, 0.05, base.positions.shape),
                          base.cell)
    batch = structure.batch()
    n = len(structure)
    print(f"NEP descriptors, {n}-atom NaCl (2 types), n_max 4/4, basis 8/8, l_max 4, flags 1-2")
    print(f"{'cutoffs (A)':>12} {'num_threads':>11} {'features':>8} {'pairs/atom':>10} "
          f"{'us/atom':>8} {'ms/call':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for rc in [(5.0, 4.0), (6.0, 4.0), (8.0, 4.0)]:
            params = write_nep_model(pathlib.Path(tmp) / f"nep_{rc[0]}.txt",
                                     elements=("Na", "Cl"), cutoffs=rc, n_max=(4, 4),
                                     basis_size=(8, 8), l_max=4, flags=(1, 1), ann=(30, 0))
            _, _, _, _, d2 = dc.build_neighbor_graph(batch["numbers"], batch["positions"],
                                                     batch["cells"][0], batch["pbc"][0], rc[0])
            pairs = (np.count_nonzero(d2 > 0)) / n
            for threads in (1, 0):
                options = dc.NepOptions()
                options.model_path = params["path"]
                options.num_threads = threads
                calc = dc.NepCalculator(options)
                seconds = best_time(lambda: calc.compute(**batch))
                print(f"{rc[0]:>5.1f} / {rc[1]:<4.1f} {threads:>11} {calc.feature_count:>8} "
                      f"{pairs:>10.1f} {seconds / n * 1e6:>8.2f} {seconds * 1e3:>8.2f}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
