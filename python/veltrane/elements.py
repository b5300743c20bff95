"""Chemical symbols and atomic numbers, so structures and ``species`` lists can name elements
either way without needing ASE."""

from __future__ import annotations

from collections.abc import Iterable

import numpy as np

SYMBOLS: tuple[str, ...] = (
    "X",
    "H", "He",
    "Li", "Be", "B", "C", "N", "O", "F", "Ne",
    "Na", "Mg", "Al", "Si", "P", "S", "Cl", "Ar",
    "K", "Ca", "Sc", "Ti", "V", "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn",
    "Ga", "Ge", "As", "Se", "Br", "Kr",
    "Rb", "Sr", "Y", "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd",
    "In", "Sn", "Sb", "Te", "I", "Xe",
    "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm",
    "Yb", "Lu", "Hf", "Ta", "W", "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po",
    "At", "Rn",
    "Fr", "Ra", "Ac", "Th", "Pa", "U", "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md",
    "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv",
    "Ts", "Og",
)
MAX_Z = len(SYMBOLS) - 1
_NUMBERS = {symbol: z for z, symbol in enumerate(SYMBOLS) if z > 0}


def symbol(z: int) -> str:
    """Chemical symbol of atomic number ``z`` (``"Z=<z>"`` outside the periodic table)."""
    return SYMBOLS[z] if 0 < z <= MAX_Z else f"Z={z}"


def atomic_number(value: str | int, what: str = "species") -> int:
    """Atomic number of a chemical symbol (``"Si"``) or of an integer 1 .. 118."""
    if isinstance(value, str):
        try:
            return _NUMBERS[value]
        except KeyError:
            raise ValueError(f"{what}: unknown chemical symbol {value!r}") from None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what}: expected a chemical symbol or an atomic number, "
                        f"got {value!r}")
    z = int(value)
    if not 0 < z <= MAX_Z:
        raise ValueError(f"{what}: atomic numbers run from 1 to {MAX_Z}, got {z}")
    return z


def atomic_numbers(values: Iterable[str | int] | np.ndarray, what: str = "numbers") -> np.ndarray:
    """int32 atomic numbers from chemical symbols or integers. Integers are kept as given
    (within int32): whether an element is acceptable is the descriptor's decision (the
    species-based descriptors check it against their species before computing)."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, got shape {array.shape}")
    if array.dtype.kind in "iu":
        info = np.iinfo(np.int32)
        if array.size and (array.min() < info.min or array.max() > info.max):
            raise ValueError(f"{what}: atomic numbers must fit in 32 bits")
        return array.astype(np.int32)
    if array.dtype.kind == "f":
        if not np.all(np.isfinite(array)) or np.any(array != np.round(array)):
            raise ValueError(f"{what}: atomic numbers must be whole numbers")
        return atomic_numbers(array.astype(np.int64), what)
    if array.size == 0:
        return np.zeros(0, np.int32)
    return np.array([atomic_number(v if isinstance(v, str) else int(v), what)
                     for v in array.tolist()], dtype=np.int32)
