"""Runs the C++ driver tests/cpp/mbtr_reach: MBTR rows computed twice inside the library (as
compute_mbtr does, and with a plain neighbour search, optionally with every bin evaluated), as
exact bit patterns."""

import subprocess

import numpy as np


def run_mbtr_driver(exe, structures, species, p, *args):
    """(documented radius, trimmed radius, rows of compute_mbtr, rows of the plain run), the rows
    as uint64 bit patterns. ``args`` go to the driver: a radius and/or "every-bin"."""
    lines = [" ".join(repr(v) for v in (p["geometry"], p["weighting"], p["grid_min"], p["grid_max"],
                                         p["grid_sigma"], p["grid_n"], p["scale"], p["threshold"],
                                         p["r_cut"], int(p["local"]), p["normalization"], p["sharpness"])),
             f"{len(species)} " + " ".join(map(str, species)), str(len(structures))]
    for s in structures:
        lines.append(" ".join(repr(float(x)) for x in np.asarray(s.cell, float).ravel()))
        lines.append(str(len(s)))
        lines += [f"{z} " + " ".join(repr(float(x)) for x in r) for z, r in zip(s.numbers, s.positions)]
    out = subprocess.run([str(exe)] + [str(a) for a in args], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert not out[0].startswith("error"), out[0]
    documented, trimmed = map(float, out[0].split()[1:])
    rows = [np.array([int(line[k:k + 16], 16) for k in range(0, len(line), 16)], np.uint64)
            for line in out[1:]]
    half = len(rows) // 2
    return documented, trimmed, np.array(rows[:half]), np.array(rows[half:])
