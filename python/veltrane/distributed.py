"""A descriptor over a dataset too large for one process, with Dask.

:func:`compute` sends chunks of the dataset to the workers of a ``dask.distributed`` client the
caller passes (a local cluster or many machines), and writes the rows chunk by chunk, in
dataset order, to a zarr group (``OUT.zarr``) or to a directory of ``.npy`` shards, so neither
the client nor any worker ever holds the whole result. Only a bounded number of chunks is in
flight at a time.

The descriptor travels to the workers as its parameters (it pickles that way) and is rebuilt
there; model and potential files are named by path, so they must be readable on the workers.
Structures travel as themselves (``ase.Atoms`` or :class:`veltrane.Structure`), or as paths of
structure files that each worker reads with ASE (every frame of each file), which keeps even
the list of structures out of the client's memory. Needs ``veltrane[distributed]``.
"""

from __future__ import annotations

import os
import shutil
from collections import deque
from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np

from .descriptor import Descriptor, StructureError

#: Suffix of the output while it is being written; it is renamed to the final name only after
#: the last chunk and the offsets are written, so an interrupted or failed run never leaves
#: anything under the final name.
INCOMPLETE = ".incomplete"


def _require(module: str) -> Any:
    import importlib
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"veltrane.distributed needs {module}: "
                          "pip install 'veltrane[distributed]'") from None


def _load(items: Sequence[Any], first: int) -> tuple[list[Any], list[str]]:
    """Structures of one chunk (paths are read with ASE on the worker) and, for each, its name
    in the whole dataset: the item's index, with the file and frame for a file's frames."""
    structures: list[Any] = []
    names: list[str] = []
    for i, item in enumerate(items):
        if isinstance(item, (str, os.PathLike)):
            from .cli import read_structures
            frames = read_structures([os.fspath(item)])
            structures.extend(frames)
            names += [f"{first + i} (file {os.fspath(item)!r}, frame {k})"
                      for k in range(len(frames))]
        else:
            structures.append(item)
            names.append(str(first + i))
    return structures, names


def compute_chunk(descriptor: Descriptor, items: Sequence[Any],
                  first: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Rows and per-structure row counts of one chunk (runs on a worker); ``first`` is the
    dataset index of the chunk's first item, so an error names the structure in the dataset."""
    structures, names = _load(items, first)
    try:
        rows, offsets = descriptor.create(structures, return_offsets=True)
    except StructureError as error:
        raise error.renumbered(names[int(error.structure)]) from None
    return rows, np.diff(offsets)


class _ZarrSink:
    def __init__(self, path: str, width: int, chunk_rows: int, attrs: dict) -> None:
        zarr = _require("zarr")
        self.group = zarr.open_group(path, mode="w")
        create = getattr(self.group, "create_array", None) or self.group.create_dataset
        self.features = create("features", shape=(0, width), chunks=(chunk_rows, max(width, 1)),
                               dtype="float64")
        self.counts = create("counts", shape=(0,), chunks=(max(chunk_rows, 1024),),
                             dtype="int64")
        self.group.attrs.update(attrs)

    def write(self, index: int, rows: np.ndarray, counts: np.ndarray) -> None:
        self.features.append(rows)
        self.counts.append(counts)

    def close(self, offsets: np.ndarray) -> None:
        create = getattr(self.group, "create_array", None) or self.group.create_dataset
        array = create("offsets", shape=offsets.shape, chunks=(max(len(offsets), 1),),
                       dtype="int64")
        array[:] = offsets


class _NpySink:
    def __init__(self, path: str, attrs: dict) -> None:
        os.makedirs(path, exist_ok=True)
        self.path = path
        with open(os.path.join(path, "descriptor.txt"), "w") as f:
            f.write(attrs["descriptor"] + "\n")

    def write(self, index: int, rows: np.ndarray, counts: np.ndarray) -> None:
        np.save(os.path.join(self.path, f"features-{index:06d}.npy"), rows)

    def close(self, offsets: np.ndarray) -> None:
        np.save(os.path.join(self.path, "offsets.npy"), offsets)


def compute(descriptor: Descriptor, dataset: Iterable[Any], output: str | os.PathLike[str],
            client: Any, chunk_size: int = 100, in_flight: int | None = None,
            overwrite: bool = False) -> np.ndarray:
    """Compute ``descriptor`` for every structure of ``dataset`` on the Dask ``client`` and
    write the rows to ``output``; return the structure offsets (structure s owns rows
    offsets[s] .. offsets[s+1]-1 of the written features).

    ``dataset`` is an iterable of ``ase.Atoms``, :class:`veltrane.Structure` or paths of
    structure files (read on the workers), consumed lazily. ``output`` ending in ``.zarr``
    becomes a zarr group with ``features`` (rows x features), ``offsets`` and ``counts``
    (rows per structure); any other path a directory of ``features-NNNNNN.npy`` shards (one per
    chunk, in order) and ``offsets.npy``. At most ``in_flight`` chunks (default: twice the
    number of worker threads) are computed or held at once.

    An existing ``output`` is refused unless ``overwrite=True``. The output is written as
    ``output + ".incomplete"`` and takes its final name only when every chunk and the offsets
    are written (an existing output is replaced at that moment): a run that fails or is
    interrupted leaves the ``.incomplete`` directory, never an output that looks whole. An error
    in a chunk names the structure's index in the dataset."""
    if not isinstance(descriptor, Descriptor):
        raise TypeError(f"descriptor must be a veltrane descriptor, got {type(descriptor).__name__}")
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, int) or chunk_size < 1:
        raise ValueError(f"chunk_size must be a positive integer, got {chunk_size!r}")
    if not isinstance(overwrite, bool):
        raise TypeError(f"overwrite must be True or False, got {overwrite!r}")
    _require("distributed")
    path = os.fspath(output).rstrip("/\\") or os.fspath(output)
    if os.path.lexists(path) and not overwrite:
        raise FileExistsError(f"output {path!r} exists; pass overwrite=True to replace it")
    partial = path + INCOMPLETE
    # A left-over partial output of an earlier run holds nothing whole: start afresh.
    if os.path.isdir(partial) and not os.path.islink(partial):
        shutil.rmtree(partial)
    elif os.path.lexists(partial):
        os.remove(partial)
    width = descriptor.get_number_of_features()
    attrs = {"descriptor": repr(descriptor), "per_atom": descriptor.per_atom}
    if path.endswith(".zarr"):
        sink: Any = _ZarrSink(partial, width, chunk_size * 64 if descriptor.per_atom else chunk_size,
                              attrs)
    else:
        sink = _NpySink(partial, attrs)
    if in_flight is None:
        threads = sum(client.nthreads().values()) or 1
        in_flight = 2 * threads
    remote = client.scatter(descriptor, broadcast=True)
    pending: deque = deque()
    counts: list[np.ndarray] = []
    iterator = iter(dataset)

    submitted = 0

    def submit_next() -> bool:
        nonlocal submitted
        chunk = [item for _, item in zip(range(chunk_size), iterator)]
        if not chunk:
            return False
        pending.append(client.submit(compute_chunk, remote, chunk, submitted, pure=False))
        submitted += len(chunk)
        return True

    more = True
    index = 0
    try:
        while more and len(pending) < in_flight:
            more = submit_next()
        while pending:
            rows, chunk_counts = pending.popleft().result()
            sink.write(index, rows, chunk_counts)
            counts.append(chunk_counts)
            index += 1
            if more:
                more = submit_next()
    except BaseException:
        for future in pending:
            future.cancel()
        raise
    all_counts = np.concatenate(counts) if counts else np.zeros(0, np.int64)
    offsets = np.zeros(len(all_counts) + 1, dtype=np.int64)
    np.cumsum(all_counts, out=offsets[1:])
    sink.close(offsets)
    if os.path.lexists(path):  # overwrite=True: the old output goes only now
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    os.replace(partial, path)
    return offsets


def read_npy_shards(path: str | os.PathLike[str]) -> tuple[np.ndarray, np.ndarray]:
    """``(features, offsets)`` of a shard directory written by :func:`compute` (loads all)."""
    path = os.fspath(path)
    shards = sorted(f for f in os.listdir(path) if f.startswith("features-"))
    rows = [np.load(os.path.join(path, f)) for f in shards]
    offsets = np.load(os.path.join(path, "offsets.npy"))
    return (np.concatenate(rows) if rows else np.zeros((0, 0))), offsets
