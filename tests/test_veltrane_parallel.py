"""Threads, progress and Ctrl-C in ``create``."""

import os
import signal
import sys
import threading
import time

import numpy as np
import pytest

import veltrane
from veltrane._parallel import split
from veltrane.structures import Structure, diamond_si, water_box


def rattled_cells(count, seed=0):
    rng = np.random.default_rng(seed)
    si = diamond_si()
    return [Structure(si.numbers, si.positions + rng.normal(scale=0.08, size=(8, 3)), si.cell)
            for _ in range(count)]


DESCRIPTORS = [
    veltrane.SOAP(["Si"], n_max=4, l_max=4, sigma=0.6),
    veltrane.SOAP(["Si"], n_max=4, l_max=4, average="outer"),
    veltrane.SOAPTurbo(["Si"], alpha_max=4, l_max=4),
    veltrane.ACSF(["Si"], g2_params=[(0.1, 0), (1.0, 2.0)], g4_params=[(0.01, 2, -1)]),
    veltrane.MBTR(["Si"], geometry="angle", grid_max=180, grid_sigma=2, normalization="l2"),
    veltrane.EwaldSumMatrix(8, permutation="eigenspectrum"),
    veltrane.MTP(["Si"], max_rank=4),
]


@pytest.mark.parametrize("descriptor", DESCRIPTORS, ids=lambda d: type(d).__name__)
def test_threads_give_the_same_bits(descriptor):
    structures = rattled_cells(13)
    serial = descriptor.create(structures, n_jobs=1)
    np.testing.assert_array_equal(descriptor.create(structures, n_jobs=2), serial)
    np.testing.assert_array_equal(descriptor.create(structures, n_jobs=-1), serial)
    np.testing.assert_array_equal(descriptor.create(structures, n_jobs=5), serial)


def test_neighbor_graphs_in_threads():
    structures = rattled_cells(5)
    serial = veltrane.NeighborGraph(3.0).create(structures)
    threaded = veltrane.NeighborGraph(3.0).create(structures, n_jobs=2)
    for a, b in zip(serial, threaded):
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)


def test_split_covers_every_structure_once():
    for count in (0, 1, 7, 100):
        for workers in (1, 2, 3):
            ranges = split(count, workers)
            assert [i for a, b in ranges for i in range(a, b)] == list(range(count))
            assert all(b > a for a, b in ranges)


def test_empty_batch_gives_no_rows():
    soap = veltrane.SOAP(["Si"], n_max=3, l_max=2)
    rows, offsets = soap.create([], n_jobs=2, return_offsets=True)
    assert rows.shape == (0, soap.get_number_of_features()) and offsets.tolist() == [0]


def test_progress_bar_reaches_the_total(capsys):
    pytest.importorskip("tqdm")
    veltrane.ACSF(["Si"]).create(rattled_cells(6), n_jobs=2, progress=True)
    err = capsys.readouterr().err
    assert "ACSF" in err and "6/6" in err


def test_progress_without_tqdm_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match=r"^progress=True needs tqdm: pip install "
                                          r"'veltrane\[progress\]'$"):
        veltrane.ACSF(["Si"]).create(rattled_cells(1), progress=True)


def worker_threads():
    return [t for t in threading.enumerate() if t.name.startswith("veltrane-worker")]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_ctrl_c_stops_every_worker_within_a_second(n_jobs):
    """SIGINT during a long create: KeyboardInterrupt reaches the caller promptly, and no
    worker thread is left computing."""
    water = water_box(32, seed=1)
    structures = [water] * 3000   # tens of seconds of work on 2 threads
    soap = veltrane.SOAP(["H", "O"], n_max=8, l_max=8, average="inner")
    sent = []

    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.5, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            soap.create(structures, n_jobs=n_jobs)
        stopped = time.perf_counter()
    finally:
        timer.cancel()
    assert sent and stopped - sent[0] < 1.0
    assert worker_threads() == []


def test_an_error_in_one_chunk_stops_the_others():
    """A chunk that fails (here: a singular cell in the last structure) raises the module's
    error; the other chunks are cancelled and no worker is left."""
    structures = rattled_cells(20)
    bad = structures[-1]
    structures[-1] = Structure(bad.numbers, bad.positions, np.zeros((3, 3)), pbc=True)
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        veltrane.SOAP(["Si"], n_max=3, l_max=2).create(structures, n_jobs=2)
    assert worker_threads() == []
