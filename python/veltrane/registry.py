"""Every descriptor class by its command-line name.

A new family adds one module under ``veltrane/`` with its :class:`~veltrane.descriptor.Descriptor`
subclass and one line here; the command line, the docs listing and the tests' surface checks
pick it up from this table.
"""

from __future__ import annotations

import importlib

from .descriptor import Descriptor

DESCRIPTORS: dict[str, str] = {
    "soap": "veltrane.soap:SOAP",
    "soap_turbo": "veltrane.soap_turbo:SOAPTurbo",
    "acsf": "veltrane.acsf:ACSF",
    "mbtr": "veltrane.mbtr:MBTR",
    "coulomb_matrix": "veltrane.matrices:CoulombMatrix",
    "sine_matrix": "veltrane.matrices:SineMatrix",
    "ewald_sum_matrix": "veltrane.matrices:EwaldSumMatrix",
    "mtp": "veltrane.mtp:MTP",
    "nep": "veltrane.nep:NEP",
    "ead": "veltrane.ead:EAD",
    "pyxtal": "veltrane.pyxtal:PyXtal",
    "c00ps_mlff": "veltrane.c00ps_mlff:C00PSMlff",
    "neighbors": "veltrane.neighbors:NeighborGraph",
    "spherical_expansion": "veltrane.featomic:SphericalExpansion",
    "radial_spectrum": "veltrane.featomic:RadialSpectrum",
    "power_spectrum": "veltrane.featomic:PowerSpectrum",
    "lode": "veltrane.featomic:LodeSphericalExpansion",
    "atomic_composition": "veltrane.featomic:AtomicComposition",
    "sorted_distances": "veltrane.featomic:SortedDistances",
}


def descriptor_class(name: str) -> type[Descriptor]:
    """The class registered under ``name``."""
    try:
        module, attribute = DESCRIPTORS[name].split(":")
    except KeyError:
        raise ValueError(f"unknown descriptor {name!r}; choose one of "
                         + ", ".join(DESCRIPTORS)) from None
    return getattr(importlib.import_module(module), attribute)
