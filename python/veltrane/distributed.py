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


def compute_chunk(descriptor: Descriptor, items: Sequence[Any], first: int = 0,
                  gradients: bool = False, strain: bool = False) -> tuple[Any, ...]:
    """Rows and per-structure row counts of one chunk (runs on a worker); ``first`` is the
    dataset index of the chunk's first item, so an error names the structure in the dataset.
    With ``gradients``, also the chunk's :class:`veltrane.Gradients` (rows and atoms numbered
    within the chunk)."""
    structures, names = _load(items, first)
    try:
        if gradients:
            rows, grads, offsets = descriptor.create(structures, return_offsets=True, gradients=True,
                                                     strain=strain)
            return rows, np.diff(offsets), grads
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

    def write_gradients(self, index: int, entries: np.ndarray, values: np.ndarray,
                        strain: np.ndarray | None) -> None:
        create = getattr(self.group, "create_array", None) or self.group.create_dataset
        width = values.shape[2]
        if index == 0:
            self.entries = create("index", shape=(0, 2), chunks=(65536, 2), dtype="int64")
            self.gradients = create("gradients", shape=(0, 3, width),
                                    chunks=(max(1, 2**20 // max(3 * width, 1)), 3, max(width, 1)),
                                    dtype="float64")
            if strain is not None:
                self.strain = create("strain", shape=(0, 3, 3, width),
                                     chunks=(max(1, 2**20 // max(9 * width, 1)), 3, 3, max(width, 1)),
                                     dtype="float64")
        self.entries.append(entries)
        self.gradients.append(values)
        if strain is not None:
            self.strain.append(strain)

    def close(self, offsets: np.ndarray, atom_offsets: np.ndarray | None = None) -> None:
        create = getattr(self.group, "create_array", None) or self.group.create_dataset
        for name, values in (("offsets", offsets), ("atom_offsets", atom_offsets)):
            if values is None:
                continue
            array = create(name, shape=values.shape, chunks=(max(len(values), 1),), dtype="int64")
            array[:] = values


class _NpySink:
    def __init__(self, path: str, attrs: dict) -> None:
        os.makedirs(path, exist_ok=True)
        self.path = path
        with open(os.path.join(path, "descriptor.txt"), "w") as f:
            f.write(attrs["descriptor"] + "\n")

    def write(self, index: int, rows: np.ndarray, counts: np.ndarray) -> None:
        np.save(os.path.join(self.path, f"features-{index:06d}.npy"), rows)

    def write_gradients(self, index: int, entries: np.ndarray, values: np.ndarray,
                        strain: np.ndarray | None) -> None:
        np.save(os.path.join(self.path, f"index-{index:06d}.npy"), entries)
        np.save(os.path.join(self.path, f"gradients-{index:06d}.npy"), values)
        if strain is not None:
            np.save(os.path.join(self.path, f"strain-{index:06d}.npy"), strain)

    def close(self, offsets: np.ndarray, atom_offsets: np.ndarray | None = None) -> None:
        np.save(os.path.join(self.path, "offsets.npy"), offsets)
        if atom_offsets is not None:
            np.save(os.path.join(self.path, "atom_offsets.npy"), atom_offsets)


def compute(descriptor: Descriptor, dataset: Iterable[Any], output: str | os.PathLike[str],
            client: Any, chunk_size: int = 100, in_flight: int | None = None,
            overwrite: bool = False, gradients: bool = False, strain: bool = False) -> np.ndarray:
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
    in a chunk names the structure's index in the dataset.

    ``gradients=True`` also writes the derivatives (see docs/gradients.md), numbered over the
    whole dataset as one ``create`` call would number them: zarr arrays ``index`` (G, 2),
    ``gradients`` (G, 3, F), ``atom_offsets`` and, with ``strain=True``, ``strain`` (R, 3, 3, F);
    or shards ``index-NNNNNN.npy``, ``gradients-NNNNNN.npy`` (``strain-NNNNNN.npy``) and
    ``atom_offsets.npy``, read back with :func:`read_npy_gradients`."""
    if not isinstance(descriptor, Descriptor):
        raise TypeError(f"descriptor must be a veltrane descriptor, got {type(descriptor).__name__}")
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, int) or chunk_size < 1:
        raise ValueError(f"chunk_size must be a positive integer, got {chunk_size!r}")
    for name, value in (("overwrite", overwrite), ("gradients", gradients), ("strain", strain)):
        if not isinstance(value, bool):
            raise TypeError(f"{name} must be True or False, got {value!r}")
    if strain and not gradients:
        raise ValueError("strain=True needs gradients=True")
    if gradients and not descriptor.has_gradients:
        raise ValueError(f"{type(descriptor).__name__} has no gradients")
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
    # A fresh key per run: the content-derived key of an earlier run that failed may still be
    # being released by the scheduler, and scattering under it again can wait forever.
    remote = client.scatter(descriptor, broadcast=True, hash=False)
    pending: deque = deque()
    counts: list[np.ndarray] = []
    iterator = iter(dataset)

    submitted = 0

    def submit_next() -> bool:
        nonlocal submitted
        chunk = [item for _, item in zip(range(chunk_size), iterator)]
        if not chunk:
            return False
        pending.append(client.submit(compute_chunk, remote, chunk, submitted, gradients, strain,
                                     pure=False))
        submitted += len(chunk)
        return True

    more = True
    index = 0
    try:
        while more and len(pending) < in_flight:
            more = submit_next()
        rows_done = atoms_done = 0
        atom_counts: list[np.ndarray] = []
        while pending:
            rows, chunk_counts, *derivatives = pending.popleft().result()
            sink.write(index, rows, chunk_counts)
            counts.append(chunk_counts)
            if derivatives:
                grads = derivatives[0]
                sink.write_gradients(index, grads.index + np.array([rows_done, atoms_done], np.int64),
                                     grads.values, grads.strain)
                atom_counts.append(np.diff(grads.atom_offsets))
                atoms_done += grads.n_atoms
            rows_done += len(rows)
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
    atom_offsets = None
    if gradients:
        all_atoms = np.concatenate(atom_counts) if atom_counts else np.zeros(0, np.int64)
        atom_offsets = np.zeros(len(all_atoms) + 1, dtype=np.int64)
        np.cumsum(all_atoms, out=atom_offsets[1:])
    sink.close(offsets, atom_offsets)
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


def read_npy_gradients(path: str | os.PathLike[str]) -> Any:
    """The :class:`veltrane.Gradients` of a shard directory written by :func:`compute` with
    ``gradients=True`` (loads all)."""
    from .gradients import Gradients
    path = os.fspath(path)
    names = sorted(os.listdir(path))

    def load(prefix: str) -> list[np.ndarray]:
        return [np.load(os.path.join(path, f)) for f in names if f.startswith(prefix + "-")]

    offsets = np.load(os.path.join(path, "offsets.npy"))
    atom_offsets = np.load(os.path.join(path, "atom_offsets.npy"))
    index, values, strain = load("index"), load("gradients"), load("strain")
    return Gradients(np.concatenate(index) if index else np.zeros((0, 2), np.int64),
                     np.concatenate(values) if values else np.zeros((0, 3, 0)),
                     np.concatenate(strain) if strain else None, offsets, atom_offsets)
