"""MBTR searches neighbours only within the reach of a contribution (the grid window, the weight's
threshold or cutoff). The C++ driver tests/cpp/mbtr_reach.cpp computes the same rows with that
trimmed radius and with the documented one (or a wider one): they must agree bit for bit."""

import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import _descriptor_cpp as dc
from veltrane.structures import Structure, diamond_si, rock_salt

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def reach_driver(tmp_path_factory):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the MBTR driver")
    exe = tmp_path_factory.mktemp("cpp") / "mbtr_reach"
    sources = ["tests/cpp/mbtr_reach.cpp", "src/descriptors/mbtr/mbtr.cpp", "src/neighbors/neighbor_list.cpp",
               "src/module/structure_batch.cpp", "src/numerics/allocation_budget.cpp"]
    subprocess.run([compiler, "-std=c++20", "-O2", "-ffp-contract=off", f"-I{ROOT / 'src'}",
                    *[str(ROOT / s) for s in sources], "-o", str(exe)], check=True)

    def run(structures, species, p, wide=None):
        lines = [" ".join(repr(v) for v in (p["geometry"], p["weighting"], p["grid_min"], p["grid_max"],
                                             p["grid_sigma"], p["grid_n"], p["scale"], p["threshold"],
                                             p["r_cut"], int(p["local"]))),
                 f"{len(species)} " + " ".join(map(str, species)), str(len(structures))]
        for s in structures:
            lines.append(" ".join(repr(float(x)) for x in np.asarray(s.cell, float).ravel()))
            lines.append(str(len(s)))
            lines += [f"{z} " + " ".join(repr(float(x)) for x in r) for z, r in zip(s.numbers, s.positions)]
        args = [str(exe)] + ([repr(wide)] if wide is not None else [])
        out = subprocess.run(args, input="\n".join(lines) + "\n", capture_output=True, text=True,
                             check=True).stdout.splitlines()
        assert not out[0].startswith("error"), out[0]
        documented, trimmed = map(float, out[0].split()[1:])
        rows = [np.array([int(line[k:k + 16], 16) for k in range(0, len(line), 16)], np.uint64)
                for line in out[1:]]
        half = len(rows) // 2
        return documented, trimmed, np.array(rows[:half]), np.array(rows[half:])

    return run


def skewed_pair_structure(seed):
    rng = np.random.default_rng(seed)
    cell = np.array([[4.1, 0.0, 0.0], [1.3, 3.8, 0.0], [-0.9, 0.7, 4.4]])
    return Structure(rng.choice([1, 8], 9), rng.uniform(0, 1, (9, 3)) @ cell, cell)


DEFAULTS = dict(geometry=1, weighting=1, grid_min=0.0, grid_max=6.0, grid_sigma=0.1, grid_n=60,
                scale=0.5, threshold=0.001, r_cut=6.0, local=False)
CASES = {
    # exponential weight reaches 13.8 A, the distance grid only 6.8 A
    "k=2 exponential, global": (rock_salt((2, 1, 1)), [11, 17], {}, 6.8),
    "k=2 exponential, local": (rock_salt((2, 1, 1)), [11, 17], dict(local=True), 6.8),
    # inverse distances down to 0.12 reach 8.3 A; the unity weight and r_cut 10 would take 10 A
    "k=2 inverse distance, unity weight": (skewed_pair_structure(1), [1, 8],
                                           dict(geometry=2, weighting=0, r_cut=10.0, grid_min=0.2,
                                                grid_max=1.0, grid_sigma=0.01), 8.34),
    # inverse-square weight up to r_cut 7 A, distance grid to 4.8 A
    "k=2 inverse square, short grid": (skewed_pair_structure(2), [1, 8],
                                       dict(weighting=2, r_cut=7.0, grid_max=4.0), 4.8),
    # triangles of perimeter 13.8 A: legs of 6.9 A, whatever r_cut says (9 A)
    "k=3 angles, exponential, global": (diamond_si(), [14],
                                        dict(geometry=3, r_cut=9.0, grid_max=180.0, grid_sigma=2.0), 6.91),
    "k=3 cosines, exponential, local": (skewed_pair_structure(3), [1, 8],
                                        dict(geometry=4, r_cut=8.0, grid_min=-1.0, grid_max=1.0,
                                             grid_sigma=0.05, local=True), 6.91),
}


@pytest.mark.parametrize("case", list(CASES))
def test_trimmed_radius_gives_the_rows_of_the_documented_radius_bit_for_bit(reach_driver, case):
    structure, species, change, expected_radius = CASES[case]
    p = dict(DEFAULTS, **change)
    documented, trimmed, rows, wide_rows = reach_driver([structure], species, p)
    assert trimmed == pytest.approx(expected_radius, abs=0.01) and trimmed < documented
    np.testing.assert_array_equal(rows, wide_rows)
    # and a radius well beyond the documented one changes nothing either
    *_, wider_rows = reach_driver([structure], species, p, wide=1.5 * documented)
    np.testing.assert_array_equal(rows, wider_rows)
    # the driver's rows are those of the module
    got = dc.compute_mbtr(**structure.batch(), species=species, **p)
    np.testing.assert_array_equal(got.view(np.uint64), rows)
    assert got.any()


@pytest.mark.parametrize("change", [dict(weighting=3, r_cut=5.0, geometry=3, grid_max=180.0, grid_sigma=2.0),
                                    dict(weighting=2, r_cut=5.0, geometry=3, grid_max=180.0, grid_sigma=2.0),
                                    dict(geometry=1, grid_max=20.0, threshold=0.0, r_cut=4.0, weighting=0)])
def test_no_trim_where_the_documented_radius_is_already_the_reach(reach_driver, change):
    # smooth cutoff (both legs within r_cut), inverse square (second leg unbounded), unity
    # weight with a grid beyond r_cut: the documented radius stays
    documented, trimmed, rows, wide_rows = reach_driver([diamond_si()], [14], dict(DEFAULTS, **change))
    assert trimmed == documented
    np.testing.assert_array_equal(rows, wide_rows)


@pytest.fixture(scope="module")
def compact_list(tmp_path_factory):
    """The compact-image neighbour list MBTR searches, in its own order (tests/cpp/neighbor_dump)."""
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the neighbour-search driver")
    exe = tmp_path_factory.mktemp("cpp") / "neighbor_dump"
    sources = ["tests/cpp/neighbor_dump.cpp", "src/neighbors/neighbor_list.cpp", "src/module/structure_batch.cpp",
               "src/numerics/allocation_budget.cpp"]
    subprocess.run([compiler, "-std=c++20", "-O2", "-ffp-contract=off", f"-I{ROOT / 'src'}",
                    *[str(ROOT / s) for s in sources], "-o", str(exe)], check=True)

    def run(structure, cutoff):
        lines = [f"0 1 1 0 {cutoff!r}", "1", " ".join(repr(float(x)) for x in structure.cell.ravel()),
                 str(len(structure))] + [" ".join(repr(float(x)) for x in p) for p in structure.positions]
        out = subprocess.run([str(exe)], input="\n".join(lines) + "\n", capture_output=True, text=True,
                             check=True).stdout.splitlines()
        per_centre = [[] for _ in range(len(structure))]
        for row in out[1:]:
            f = row.split()
            per_centre[int(f[0])].append((int(f[1]), np.array([float(x) for x in f[5:8]])))
        return per_centre

    return run


def test_inverse_square_three_body_weighs_the_first_leg_in_list_order(compact_list):
    # The inverse-square weight of a triangle is 1 / r_ij^2 of the leg met first in the centre's
    # neighbour list; that weighting is never trimmed, and the list order must be kept for it.
    structure, species, r_cut = skewed_pair_structure(4), [1, 8], 3.5
    idx = [species.index(z) for z in structure.numbers]
    n, pairs = 2, 3
    expected = np.zeros(n * pairs)
    for i, entries in enumerate(compact_list(structure, r_cut)):
        kept = [(j, v) for j, v in entries if np.linalg.norm(v) > 1e-12]
        for a, (j, vj) in enumerate(kept):
            for k, vk in kept[a + 1:]:
                r_ij = np.linalg.norm(vj)
                if r_ij <= r_cut:
                    lo, hi = sorted((idx[j], idx[k]))
                    expected[idx[i] * pairs + lo * n - lo * (lo + 1) // 2 + hi] += 1.0 / r_ij**2
    grid = dict(grid_min=-1.5, grid_max=1.5, grid_sigma=0.05, grid_n=121)
    row = dc.compute_mbtr(**structure.batch(), species=species, geometry=4, weighting=2, r_cut=r_cut, **grid)[0]
    sums = row.reshape(n * pairs, -1).sum(axis=1) * (3.0 / 120)
    np.testing.assert_allclose(sums, expected, rtol=1e-9)
