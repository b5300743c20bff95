"""The base of every descriptor class: named parameters, structures in, float64 rows out.

A family class states its parameters in ``__init__`` (checked there, stored by
:meth:`Descriptor._store`), how far its neighbour search reaches (:meth:`Descriptor.reach`),
which atomic numbers it accepts, and how to build a worker: a callable taking a batch dict and
a ``ComputeControl`` and returning the compiled module's rows. Everything else -- ASE input,
molecules and slabs, batching, threads, progress, Ctrl-C, pickling, ``repr`` -- lives here once.
"""

from __future__ import annotations

import queue
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, ClassVar, Literal, Union, overload

import numpy as np

import _descriptor_cpp

from . import gradients as _gradients
from ._parallel import progress_bar, resolve_n_jobs, run_chunks, split
from .elements import symbol
from .structures import Structure, as_structures, closed_cell, make_batch

if TYPE_CHECKING:  # scipy is optional: needed only for sparse=True
    import scipy.sparse

Worker = Callable[[dict, "_descriptor_cpp.ComputeControl"], np.ndarray]
StructureInput = Union[Structure, Any, Sequence[Any]]  # Structure, ase.Atoms or a sequence
#: What ``create`` returns: a dense array, or a CSR array with ``sparse=True``.
Rows = Union[np.ndarray, "scipy.sparse.csr_array"]


def calculator_worker(calculator: Any, **arguments: Any) -> Worker:
    """A worker that computes with one calculator (each thread builds its own); the calculator
    stays reachable as ``worker.calculator`` for its properties. When the calculator has
    ``compute_gradients``, the worker has ``worker.gradients(batch, control, strain)``."""
    def compute(batch: dict, control: Any) -> Any:
        return calculator.compute(**batch, **arguments, control=control)
    compute.calculator = calculator  # type: ignore[attr-defined]
    if hasattr(calculator, "compute_gradients"):
        def gradients(batch: dict, control: Any, strain: bool) -> Any:
            return calculator.compute_gradients(**batch, **arguments, control=control, strain=strain)
        compute.gradients = gradients  # type: ignore[attr-defined]
    return compute


def function_worker(function: Callable[..., Any], arguments: dict) -> Worker:
    """A worker that calls a module function with fixed keyword arguments; when the module has
    ``<function>_gradients``, the worker has ``worker.gradients(batch, control, strain)``."""
    def compute(batch: dict, control: Any) -> Any:
        return function(**batch, **arguments, control=control)
    derivative = getattr(_descriptor_cpp, getattr(function, "__name__", "") + "_gradients", None)
    if derivative is not None:
        def gradients(batch: dict, control: Any, strain: bool) -> Any:
            return derivative(**batch, **arguments, control=control, strain=strain)
        compute.gradients = gradients  # type: ignore[attr-defined]
    return compute


def sub_batch(batch: dict, a: int, b: int) -> dict:
    """Structures a .. b-1 of a batch as a batch of their own (views, offsets re-based)."""
    offsets = batch["offsets"]
    first, last = int(offsets[a]), int(offsets[b])
    return {"numbers": batch["numbers"][first:last],
            "positions": batch["positions"][first:last],
            "cells": batch["cells"][a:b], "pbc": batch["pbc"][a:b],
            "offsets": offsets[a:b + 1] - first}


def split_rows(rows: np.ndarray, offsets: np.ndarray) -> list[np.ndarray]:
    """Per-structure views of ``rows``: structure s owns rows offsets[s] .. offsets[s+1]-1."""
    return [rows[offsets[s]:offsets[s + 1]] for s in range(len(offsets) - 1)]


class StructureError(ValueError):
    """Bad input in one structure of a batch. ``template`` names the structure as
    ``{structure}``, so a caller that computes a part of a larger dataset (such as
    :mod:`veltrane.distributed`) can restate the error with the structure's place in the whole."""

    def __init__(self, template: str, structure: int | str) -> None:
        super().__init__(template.format(structure=structure))
        self.template = template
        self.structure = structure

    def renumbered(self, structure: int | str) -> "StructureError":
        return StructureError(self.template, structure)

    def __reduce__(self) -> tuple:  # travels between processes (Dask workers) whole
        return (StructureError, (self.template, self.structure))


def check_finite(structures: Sequence[Structure]) -> None:
    """Refuse a NaN or infinite position, naming the structure and the atom (checked before
    anything is derived from the positions, such as the vacuum cell of a molecule)."""
    for index, s in enumerate(structures):
        bad = ~np.isfinite(s.positions).all(axis=1)
        if bad.any():
            atom = int(np.argmax(bad))
            raise StructureError("positions must be finite: structure {structure}, atom "
                                 f"{atom} is at {s.positions[atom].tolist()}", index)


def result_dtype(dtype: Any) -> np.dtype:
    """The storage type of ``create``'s rows: float64 (default) or float32. Rows are always
    computed in double precision; float32 only rounds them when they are stored."""
    try:
        resolved = np.dtype(dtype)
    except TypeError:
        resolved = None
    if resolved not in (np.dtype(np.float64), np.dtype(np.float32)):
        raise ValueError(f"dtype must be numpy.float64 or numpy.float32, got {dtype!r}")
    return resolved


class RowSink:
    """Where the chunks of one ``create`` call put their rows: one dense array of the requested
    dtype (filled in place, so float32 storage never holds a float64 copy of the whole result),
    or, with ``sparse=True``, one CSR piece per chunk stacked at the end (no dense copy of the
    whole result either)."""

    def __init__(self, n_rows: int, width: int, dtype: Any = np.float64, sparse: bool = False,
                 n_chunks: int = 0) -> None:
        self.dtype = result_dtype(dtype)
        self.width = width
        self.sparse = sparse
        if sparse:
            try:
                import scipy.sparse
            except ImportError:
                raise ImportError("sparse=True needs scipy: pip install 'veltrane[sparse]'") from None
            self._scipy = scipy.sparse
            self.pieces: list[Any] = [None] * n_chunks
            self.dense = None
        else:
            self.dense = np.empty((n_rows, width), dtype=self.dtype)

    def put(self, chunk: int, first: int, last: int, rows: np.ndarray) -> None:
        if self.sparse:
            self.pieces[chunk] = self._scipy.csr_array(rows.astype(self.dtype, copy=False))
        else:
            self.dense[first:last] = rows

    def result(self) -> Rows:
        if not self.sparse:
            return self.dense
        pieces = [p for p in self.pieces if p is not None]
        if not pieces:
            return self._scipy.csr_array((0, self.width), dtype=self.dtype)
        return self._scipy.csr_array(self._scipy.vstack(pieces, format="csr", dtype=self.dtype))


class Descriptor:
    """Common behaviour of the descriptor classes (see the module docstring)."""

    #: Name on the command line (``veltrane compute <name>``).
    name: ClassVar[str] = ""
    #: One line per parameter: meaning, unit and default, shown by ``--help``.
    parameter_docs: ClassVar[dict[str, str]] = {}

    _parameters: dict[str, Any]

    # -- parameters ------------------------------------------------------------------------
    def _store(self, **parameters: Any) -> None:
        self._parameters = dict(parameters)
        self._idle: queue.SimpleQueue = queue.SimpleQueue()

    def get_params(self) -> dict[str, Any]:
        """The parameters this descriptor was built with (checked and normalised: species
        as atomic numbers, parameter lists as tuples)."""
        return dict(self._parameters)

    def __repr__(self) -> str:
        inner = ", ".join(f"{key}={value!r}" for key, value in self._parameters.items())
        return f"{type(self).__name__}({inner})"

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and other.get_params() == self.get_params()

    def __hash__(self) -> int:
        return hash((type(self).__name__, repr(self)))

    # A descriptor pickles as its parameters; compiled calculators are rebuilt where it lands.
    def __getstate__(self) -> dict[str, Any]:
        return self.get_params()

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(**state)  # type: ignore[misc]

    # -- what a family provides ------------------------------------------------------------
    @property
    def per_atom(self) -> bool:
        """True when ``create`` returns one row per atom, False for one row per structure."""
        return True

    def reach(self) -> float | None:
        """Neighbour-search radius in Angstrom, used to give molecules and slabs enough vacuum;
        None when the descriptor needs fully periodic structures."""
        raise NotImplementedError

    def allowed_species(self) -> list[int] | None:
        """Atomic numbers the descriptor accepts (None: any)."""
        return self._parameters.get("species")

    def _new_worker(self) -> Worker:
        raise NotImplementedError

    # -- workers: one compiled calculator per thread ----------------------------------------
    def _checkout(self) -> Worker:
        try:
            return self._idle.get_nowait()
        except queue.Empty:
            return self._new_worker()

    def _checkin(self, worker: Worker) -> None:
        self._idle.put(worker)

    def _check_compiled(self) -> None:
        """Run one worker on an empty batch: the compiled module then makes every check of its
        own on the parameters now, at construction, rather than at the first ``create``. The
        worker is kept for that ``create``."""
        worker = self._checkout()
        try:
            worker(make_batch([]), _descriptor_cpp.ComputeControl())
        finally:
            self._checkin(worker)

    def get_number_of_features(self) -> int:
        """Width of a row."""
        worker = self._checkout()
        try:
            return int(worker(make_batch([]), _descriptor_cpp.ComputeControl()).shape[1])
        finally:
            self._checkin(worker)

    @property
    def has_gradients(self) -> bool:
        """True when ``create(..., gradients=True)`` is available for this descriptor."""
        worker = self._checkout()
        try:
            return hasattr(worker, "gradients")
        finally:
            self._checkin(worker)

    def feature_labels(self) -> list[str]:
        """A short label for every column, in column order."""
        raise NotImplementedError(f"{type(self).__name__} has no column labels")

    # -- input -------------------------------------------------------------------------------
    def _prepare(self, structures: list[Structure]) -> dict:
        """The batch of ``structures``, checked: finite positions, periodicity, then species."""
        check_finite(structures)
        reach = self.reach()
        if reach is None:
            for index, s in enumerate(structures):
                if not s.periodic:
                    axis = int(np.flatnonzero(~s.pbc)[0])
                    raise StructureError(f"{type(self).__name__} needs periodic structures: "
                                         "structure {structure} is not periodic along cell "
                                         f"vector {axis}", index)
            cells = None
        else:
            cells = []
            for index, s in enumerate(structures):
                try:
                    cells.append(closed_cell(s, reach))
                except ValueError as error:
                    text = str(error).replace("{", "{{").replace("}", "}}")
                    raise StructureError("structure {structure}: " + text, index) from None
        batch = make_batch(structures, cells)
        allowed = self.allowed_species()
        if allowed is not None and len(batch["numbers"]):
            bad = ~np.isin(batch["numbers"], allowed)
            if bad.any():
                atom = int(np.argmax(bad))
                z = int(batch["numbers"][atom])
                index = int(np.searchsorted(batch["offsets"], atom, side="right")) - 1
                names = ", ".join(symbol(x) for x in allowed)
                raise StructureError("species: structure {structure} contains "
                                     f"{symbol(z)} (Z={z}), which is not among the species "
                                     f"[{names}]", index)
        return batch

    # -- the computation ----------------------------------------------------------------------
    @overload
    def create(self, structures: StructureInput, n_jobs: int = ..., progress: bool = ...,
               return_offsets: Literal[False] = ..., *, sparse: bool = ...,
               dtype: Any = ..., gradients: Literal[False] = ..., strain: bool = ...) -> Rows: ...

    @overload
    def create(self, structures: StructureInput, n_jobs: int = ..., progress: bool = ...,
               *, return_offsets: Literal[True], sparse: bool = ...,
               dtype: Any = ..., gradients: Literal[False] = ...,
               strain: bool = ...) -> tuple[Rows, np.ndarray]: ...

    @overload
    def create(self, structures: StructureInput, n_jobs: int = ..., progress: bool = ...,
               return_offsets: Literal[False] = ..., *, sparse: bool = ...,
               dtype: Any = ..., gradients: Literal[True],
               strain: bool = ...) -> tuple[Rows, _gradients.Gradients]: ...

    @overload
    def create(self, structures: StructureInput, n_jobs: int = ..., progress: bool = ...,
               *, return_offsets: Literal[True], sparse: bool = ...,
               dtype: Any = ..., gradients: Literal[True],
               strain: bool = ...) -> tuple[Rows, _gradients.Gradients, np.ndarray]: ...

    def create(self, structures: StructureInput, n_jobs: int = 1, progress: bool = False,
               return_offsets: bool = False, *, sparse: bool = False,
               dtype: Any = np.float64, gradients: bool = False,
               strain: bool = False) -> Any:
        """Rows for one structure or a sequence of them (``ase.Atoms`` or
        :class:`veltrane.Structure`), as a float64 array.

        Per-atom descriptors give the atoms' rows concatenated in structure order; per-structure
        descriptors one row per structure. With ``return_offsets=True`` the result is
        ``(rows, offsets)``: structure s owns rows offsets[s] .. offsets[s+1]-1 (see
        :func:`veltrane.split_rows`).

        ``n_jobs`` threads (-1: every core) compute chunks of the batch, each with a compiled
        calculator of its own; the rows are identical, bit for bit, to ``n_jobs=1``.
        ``progress=True`` shows a tqdm bar (``veltrane[progress]``). Ctrl-C cancels every
        chunk and returns promptly with KeyboardInterrupt.

        ``dtype=numpy.float32`` stores the rows (computed in double precision) as float32, half
        the memory. ``sparse=True`` returns a ``scipy.sparse.csr_array`` (``veltrane[sparse]``),
        worth it where rows are mostly zeros (MBTR, power spectra with several species); it is
        built chunk by chunk, never as one dense array.

        ``gradients=True`` returns ``(rows, grads)`` (``(rows, grads, offsets)`` with
        ``return_offsets``), ``grads`` a :class:`veltrane.Gradients` holding the derivatives of
        the rows with respect to the atomic positions (always float64), and with ``strain=True``
        with respect to a homogeneous strain of periodic structures (see docs/gradients.md).
        Threads give the same gradients, bit for bit, with rows and atoms numbered over the
        whole call."""
        items, _ = as_structures(structures)
        n_workers = resolve_n_jobs(n_jobs)
        sparse = _flag("sparse", sparse)
        gradients = _flag("gradients", gradients)
        strain = _flag("strain", strain)
        result_dtype(dtype)  # a wrong dtype is reported before any computation
        if strain and not gradients:
            raise ValueError("strain=True needs gradients=True")
        if gradients and not self.has_gradients:
            raise ValueError(f"{type(self).__name__} has no gradients")
        if strain:
            # Molecules, slabs and wires get a cell invented here (vacuum along open
            # directions): a strain of that cell has no physical meaning.
            for index, s in enumerate(items):
                if not s.periodic:
                    axis = int(np.flatnonzero(~s.pbc)[0])
                    raise ValueError(f"strain gradients need periodic structures: structure {index} "
                                     f"is not periodic along cell vector {axis}")
        batch = self._prepare(items)
        count = len(items)
        row_offsets = batch["offsets"] if self.per_atom else np.arange(count + 1, dtype=np.int64)
        width = self.get_number_of_features()
        ranges = split(count, n_workers)
        sink = RowSink(int(row_offsets[-1]), width, dtype, sparse, len(ranges))
        derivatives: list[Any] = [None] * len(ranges)

        def task(i: int, control: Any) -> None:
            a, b = ranges[i]
            worker = self._checkout()
            try:
                if gradients:
                    rows, *derivatives[i] = worker.gradients(  # type: ignore[attr-defined]
                        sub_batch(batch, a, b), control, strain)
                else:
                    rows = worker(sub_batch(batch, a, b), control)
            finally:
                self._checkin(worker)
            first, last = int(row_offsets[a]), int(row_offsets[b])
            if rows.shape != (last - first, width):
                raise RuntimeError(f"{type(self).__name__}: rows of shape {rows.shape} for "
                                   f"structures {a}..{b - 1}, expected {(last - first, width)}")
            sink.put(i, first, last, rows)

        bar = progress_bar(count, progress, type(self).__name__)
        run_chunks(task, [b - a for a, b in ranges], min(n_workers, len(ranges)), bar)
        out = sink.result()
        offsets = np.array(row_offsets, dtype=np.int64)
        if not gradients:
            return (out, offsets) if return_offsets else out
        grads = _gradients.concatenate(
            derivatives, [int(row_offsets[a]) for a, _ in ranges],
            [int(batch["offsets"][a]) for a, _ in ranges], offsets,
            np.array(batch["offsets"], dtype=np.int64), width, strain)
        return (out, grads, offsets) if return_offsets else (out, grads)


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)
