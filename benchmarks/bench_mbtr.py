"""MBTR cost on fixed structures: global k=2 (distances) and k=3 (angles) rows per structure,
and local (per-atom) rows, with grid_n 100 and exponential weighting at the default scale 0.5
and threshold 0.001 (neighbour reach 13.8 A for k=2, 6.9 A for k=3).

Grids: distances on [0, 6] A with sigma 0.1 A (the default grid); angles on [0, 180] degrees
with sigma 2 degrees. Each contribution evaluates only the bins within about 8.5 sigma of its
centre (beyond that erf has saturated and the bin receives exactly 0), so the cost follows
contributions x bins touched rather than contributions x grid_n.

    PYTHONPATH=build-dev:python python benchmarks/bench_mbtr.py
"""

import os
import sys

import _descriptor_cpp as dc

sys.path.insert(0, os.path.dirname(__file__))
from common import best_time, peak_rss_mib  # noqa: E402
from veltrane.structures import diamond_si, rock_salt  # noqa: E402

TERMS = {
    "k=2": dict(geometry=1, grid_min=0.0, grid_max=6.0, grid_sigma=0.1),
    "k=3": dict(geometry=3, grid_min=0.0, grid_max=180.0, grid_sigma=2.0),
}


def main():
    structures = {
        "diamond Si (64 atoms)": (diamond_si((2, 2, 2)), [14]),
        "rock-salt NaCl (128 atoms)": (rock_salt((4, 2, 2)), [11, 17]),
    }
    print(f"{'structure':28s} {'term':5s} {'mode':7s} {'ms/structure':>13s} {'us/atom':>10s}")
    for name, (structure, species) in structures.items():
        batch = structure.batch()
        n = len(structure)
        for term, grid in TERMS.items():
            for local in (False, True):
                def call():
                    dc.compute_mbtr(**batch, species=species, weighting=1, grid_n=100, local=local,
                                    **grid)
                seconds = best_time(call, repeat=3, min_time=0.3)
                mode = "local" if local else "global"
                print(f"{name:28s} {term:5s} {mode:7s} {seconds * 1e3:13.3f} {seconds / n * 1e6:10.2f}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
