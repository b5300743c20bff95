"""Veltrane: CPU machine-learning descriptors of periodic atomic structures.

The numerical work happens in the compiled module ``_descriptor_cpp``; this package adds
structure helpers (flattened batches from simple lists), basis builders and the demonstration
run by ``python -m veltrane``.
"""

import _descriptor_cpp

from .structures import Structure, make_batch, diamond_si, rock_salt, water_box, supercell

__all__ = ["_descriptor_cpp", "Structure", "make_batch", "diamond_si", "rock_salt", "water_box", "supercell"]
