"""Veltrane: CPU machine-learning descriptors of periodic atomic structures.

The numerical work happens in the compiled module ``_descriptor_cpp``; this package is the
layer users touch: one class per descriptor with named parameters (:class:`SOAP`,
:class:`SOAPTurbo`, :class:`ACSF`, :class:`MBTR`, :class:`CoulombMatrix`, :class:`SineMatrix`,
:class:`EwaldSumMatrix`, :class:`EAD`, :class:`PyXtal` (SO3, SO4, SNAP), :class:`C00PSMlff`,
:class:`MTP`, :class:`NEP`, :class:`NeighborGraph`, the Featomic-compatible
:class:`SphericalExpansion`, :class:`PowerSpectrum`, :class:`LodeSphericalExpansion` and others),
each with ``create(structures, n_jobs=1, progress=False)`` taking ASE ``Atoms`` or :class:`Structure`
objects -- periodic crystals, slabs, wires or molecules. Also: structure helpers, radial bases,
the command line ``veltrane``, :mod:`veltrane.distributed` for datasets beyond one process and
:mod:`veltrane.examples` (small model files to try MTP and NEP).
"""

from importlib import metadata as _metadata

import _descriptor_cpp

from . import examples
from .acsf import ACSF
from .c00ps_mlff import C00PSMlff
from .descriptor import Descriptor, split_rows
from .ead import EAD
from .gradients import Gradients
from .featomic import (AtomicComposition, LodeSphericalExpansion, PowerSpectrum, RadialSpectrum,
                       SortedDistances, SphericalExpansion)
from .matrices import CoulombMatrix, EwaldSumMatrix, SineMatrix
from .mbtr import MBTR
from .mtp import MTP
from .neighbors import Graph, NeighborGraph
from .nep import NEP
from .pyxtal import PyXtal
from .registry import DESCRIPTORS, descriptor_class
from .soap import SOAP
from .soap_turbo import SOAPTurbo
from .structures import Structure, make_batch, diamond_si, rock_salt, water_box, supercell

try:
    __version__: str = _metadata.version("veltrane")
except _metadata.PackageNotFoundError:  # running from a source tree that was not installed
    __version__ = "0+unknown"

__all__ = ["_descriptor_cpp", "__version__", "examples", "Descriptor", "SOAP", "SOAPTurbo", "ACSF", "MBTR",
           "CoulombMatrix", "SineMatrix", "EwaldSumMatrix", "EAD", "PyXtal", "C00PSMlff", "MTP",
           "NEP", "NeighborGraph",
           "SphericalExpansion", "RadialSpectrum", "PowerSpectrum", "LodeSphericalExpansion",
           "AtomicComposition", "SortedDistances", "Graph", "DESCRIPTORS", "descriptor_class",
           "split_rows", "Gradients", "Structure", "make_batch",
           "diamond_si", "rock_salt", "water_box", "supercell"]
