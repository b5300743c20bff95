"""The periodic neighbour graph of each structure."""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

import _descriptor_cpp

from . import _params as check
from ._parallel import progress_bar, resolve_n_jobs, run_chunks, split
from .descriptor import Descriptor, StructureInput, check_finite
from .structures import as_structures, closed_cell


class Graph(NamedTuple):
    """Neighbour pairs of one structure, grouped by centre atom: the pairs of atom i are
    offsets[i] .. offsets[i+1]-1. ``vectors`` run from the centre to the neighbour's image
    (Angstrom), ``shifts`` are that image's integer lattice shifts. Each atom's own home image
    is included (zero vector)."""

    offsets: np.ndarray            # int64 (atoms + 1,)
    neighbors: np.ndarray          # int32 (pairs,)
    shifts: np.ndarray             # int32 (pairs, 3)
    vectors: np.ndarray            # float64 (pairs, 3)
    distances_squared: np.ndarray  # float64 (pairs,)


class NeighborGraph(Descriptor):
    """All pairs within ``r_cut`` (Angstrom, inclusive), periodic images included. Molecules,
    slabs and wires get vacuum along their non-periodic directions, so they have no images
    there. ``create`` returns one :class:`Graph` per structure (a list, or one Graph for one
    structure)."""

    name = "neighbors"
    parameter_docs = {"r_cut": "cutoff radius, Angstrom (required)"}

    def __init__(self, r_cut: float) -> None:
        self._store(r_cut=check.real("r_cut", r_cut, positive=True, unit="Angstrom"))

    def reach(self) -> float:
        return self._parameters["r_cut"]

    def get_number_of_features(self) -> int:
        raise NotImplementedError("a neighbour graph has no fixed row width")

    def create(self, structures: StructureInput, n_jobs: int = 1,  # type: ignore[override]
               progress: bool = False, return_offsets: bool = False) -> Graph | list[Graph]:
        """One :class:`Graph` per structure (a single Graph for a single structure);
        ``return_offsets`` is not used. ``n_jobs`` and ``progress`` as for the other
        descriptors."""
        items, single = as_structures(structures)
        n_workers = resolve_n_jobs(n_jobs)
        r_cut = self._parameters["r_cut"]
        check_finite(items)
        cells = [closed_cell(s, r_cut) for s in items]
        ones = np.ones(3, np.int32)
        ranges = split(len(items), n_workers)

        def task(i: int, control: Any) -> list[Graph]:
            graphs = []
            for s in range(*ranges[i]):
                if control.cancelled():
                    raise _descriptor_cpp.CancelledError("descriptor computation cancelled")
                graphs.append(Graph(*_descriptor_cpp.build_neighbor_graph(
                    items[s].numbers, items[s].positions, cells[s], ones, r_cut)))
            return graphs

        bar = progress_bar(len(items), progress, type(self).__name__)
        chunks = run_chunks(task, [b - a for a, b in ranges], min(n_workers, len(ranges)), bar)
        graphs = [g for chunk in chunks for g in chunk]
        return graphs[0] if single else graphs
