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
from typing import Any, ClassVar, Union

import numpy as np

import _descriptor_cpp

from . import gradients as _gradients
from ._parallel import progress_bar, resolve_n_jobs, run_chunks, split
from .elements import symbol
from .structures import Structure, as_structures, closed_cell, make_batch

Worker = Callable[[dict, "_descriptor_cpp.ComputeControl"], np.ndarray]
StructureInput = Union[Structure, Any, Sequence[Any]]  # Structure, ase.Atoms or a sequence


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
        """The batch of ``structures``, checked: periodicity, then species."""
        reach = self.reach()
        if reach is None:
            for index, s in enumerate(structures):
                if not s.periodic:
                    axis = int(np.flatnonzero(~s.pbc)[0])
                    raise ValueError(f"{type(self).__name__} needs periodic structures: structure "
                                     f"{index} is not periodic along cell vector {axis}")
            cells = None
        else:
            cells = [closed_cell(s, reach) for s in structures]
        batch = make_batch(structures, cells)
        allowed = self.allowed_species()
        if allowed is not None and len(batch["numbers"]):
            bad = ~np.isin(batch["numbers"], allowed)
            if bad.any():
                atom = int(np.argmax(bad))
                z = int(batch["numbers"][atom])
                index = int(np.searchsorted(batch["offsets"], atom, side="right")) - 1
                names = ", ".join(symbol(x) for x in allowed)
                raise ValueError(f"species: structure {index} contains {symbol(z)} (Z={z}), "
                                 f"which is not among the species [{names}]")
        return batch

    # -- the computation ----------------------------------------------------------------------
    def create(self, structures: StructureInput, n_jobs: int = 1, progress: bool = False,
               return_offsets: bool = False, gradients: bool = False, strain: bool = False) -> Any:
        """Rows for one structure or a sequence of them (``ase.Atoms`` or
        :class:`veltrane.Structure`), as a float64 array.

        Per-atom descriptors give the atoms' rows concatenated in structure order; per-structure
        descriptors one row per structure. With ``return_offsets=True`` the result is
        ``(rows, offsets)``: structure s owns rows offsets[s] .. offsets[s+1]-1 (see
        :func:`veltrane.split_rows`).

        ``gradients=True`` returns ``(rows, grads)`` (``(rows, grads, offsets)`` with
        ``return_offsets``), ``grads`` a :class:`veltrane.Gradients` with the derivatives of the
        rows with respect to the atomic positions (and, with ``strain=True``, to a homogeneous
        strain of periodic structures): see docs/gradients.md.

        ``n_jobs`` threads (-1: every core) compute chunks of the batch, each with a compiled
        calculator of its own; the rows (and gradients) are identical, bit for bit, to
        ``n_jobs=1``. ``progress=True`` shows a tqdm bar (``veltrane[progress]``). Ctrl-C cancels
        every chunk and returns promptly with KeyboardInterrupt."""
        items, _ = as_structures(structures)
        n_workers = resolve_n_jobs(n_jobs)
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
        out = None if gradients else np.empty((int(row_offsets[-1]), width), dtype=np.float64)
        pieces: list[Any] = [None] * len(ranges)

        def task(i: int, control: Any) -> None:
            a, b = ranges[i]
            worker = self._checkout()
            try:
                if gradients:
                    result = worker.gradients(sub_batch(batch, a, b), control, strain)  # type: ignore[attr-defined]
                    rows = result[0]
                else:
                    rows = worker(sub_batch(batch, a, b), control)
            finally:
                self._checkin(worker)
            first, last = int(row_offsets[a]), int(row_offsets[b])
            if rows.shape != (last - first, width):
                raise RuntimeError(f"{type(self).__name__}: rows of shape {rows.shape} for "
                                   f"structures {a}..{b - 1}, expected {(last - first, width)}")
            if gradients:
                pieces[i] = result
            else:
                out[first:last] = rows

        bar = progress_bar(count, progress, type(self).__name__)
        run_chunks(task, [b - a for a, b in ranges], min(n_workers, len(ranges)), bar)
        offsets = np.array(row_offsets, dtype=np.int64)
        if not gradients:
            return (out, offsets) if return_offsets else out
        rows_out = (np.concatenate([p[0] for p in pieces]) if len(pieces) != 1 else pieces[0][0]) \
            if pieces else np.empty((0, width), dtype=np.float64)
        grads = _gradients.concatenate(
            [(p[1], p[2], p[3]) for p in pieces], [int(row_offsets[a]) for a, _ in ranges],
            [int(batch["offsets"][a]) for a, _ in ranges], offsets, np.asarray(batch["offsets"]),
            width, strain)
        return (rows_out, grads, offsets) if return_offsets else (rows_out, grads)
