"""Flattening structures into the five batch arrays."""

from veltrane.structures import make_batch


def batch_of(*structures):
    """The keyword arguments (numbers, positions, cells, pbc, offsets) of a batch."""
    return make_batch(structures)
