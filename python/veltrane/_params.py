"""Checks of the friendly layer's parameters. Each raises before any computation, with the
parameter's name in the message, so a typo is reported where it was made."""

from __future__ import annotations

import math
import os
import stat
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .elements import atomic_number, symbol


def _number(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer,
                                                                     np.floating)):
        raise TypeError(f"{name} must be a number, got {value!r}")
    return float(value)


def real(name: str, value: Any, *, minimum: float | None = None, positive: bool = False,
         unit: str = "") -> float:
    """A finite float; ``positive`` requires > 0, ``minimum`` requires >= minimum."""
    x = _number(name, value)
    where = f" ({unit})" if unit else ""
    if not math.isfinite(x):
        raise ValueError(f"{name} must be finite{where}, got {value!r}")
    if positive and not x > 0:
        raise ValueError(f"{name} must be positive{where}, got {value!r}")
    if minimum is not None and not x >= minimum:
        raise ValueError(f"{name} must be at least {minimum}{where}, got {value!r}")
    return x


# Integer parameters reach the compiled module as 32-bit ints; none needs more.
INT_MAX = 2**31 - 1


def integer(name: str, value: Any, *, minimum: int | None = None,
            maximum: int | None = INT_MAX) -> int:
    """An int (a bool is refused) within the bounds (at most 2^31 - 1 unless stated)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    n = int(value)
    if minimum is not None and n < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {n}")
    if maximum is not None and n > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {n}")
    return n


def flag(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def choice(name: str, value: Any, table: Mapping[str, int]) -> str:
    """One of the names of ``table``."""
    if not isinstance(value, str) or value not in table:
        raise ValueError(f"{name} must be one of " + ", ".join(repr(k) for k in table)
                         + f"; got {value!r}")
    return value


def species_list(value: Any, name: str = "species") -> list[int]:
    """Atomic numbers from symbols or numbers, in the given order, without repeats."""
    if isinstance(value, (str, int, np.integer)):
        value = [value]
    if not isinstance(value, (Sequence, np.ndarray, set, frozenset)):
        raise TypeError(f"{name} must be a list of chemical symbols or atomic numbers, "
                        f"got {value!r}")
    items = sorted(value, key=str) if isinstance(value, (set, frozenset)) else list(value)
    numbers = [atomic_number(v.item() if isinstance(v, np.generic) else v, name)
               for v in items]
    if not numbers:
        raise ValueError(f"{name} must name at least one element")
    if len(set(numbers)) != len(numbers):
        raise ValueError(f"{name} must not repeat an element, got {list(items)!r}")
    if isinstance(value, (set, frozenset)):
        numbers.sort()
    return numbers


def real_rows(name: str, value: Any, width: int, labels: str) -> list[tuple[float, ...]]:
    """A list of parameter tuples of ``width`` finite numbers each (``labels`` names them)."""
    if value is None or (isinstance(value, (Sequence, np.ndarray)) and len(value) == 0):
        return []
    array = np.asarray(value, dtype=object)
    if width == 1 and array.ndim == 1:
        array = array.reshape(-1, 1)
    if array.ndim != 2 or array.shape[1] != width:
        raise ValueError(f"{name} must be a list of {labels} "
                         f"{'values' if width == 1 else 'tuples'}, got {value!r}")
    return [tuple(real(f"{name}[{i}]", x) for x in row) for i, row in enumerate(array)]


def per_species(name: str, numbers: list[int], given: Any, *, noun: str = "weight",
                plural: str = "weights", positive: bool = False) -> list[float]:
    """One value per species, in the order of ``numbers``: from a list in that order or from a
    dict keyed by chemical symbol or atomic number (which must name exactly those species)."""
    if isinstance(given, Mapping):
        table = {species_list([k], name)[0]:
                 real(f"{name}[{k!r}]", v, positive=positive) for k, v in given.items()}
        missing = [symbol(z) for z in numbers if z not in table]
        extra = [symbol(z) for z in table if z not in numbers]
        if missing or extra:
            raise ValueError(f"{name} must give one {noun} per species: "
                             + (f"missing {missing}" if missing else f"unknown {extra}"))
        return [table[z] for z in numbers]
    if isinstance(given, (str, bytes)) or not isinstance(given, (Sequence, np.ndarray)):
        raise TypeError(f"{name} must be a list in species order or a dict element -> {noun}, "
                        f"got {given!r}")
    values = [real(f"{name}[{i}]", v, positive=positive) for i, v in enumerate(given)]
    if len(values) != len(numbers):
        raise ValueError(f"{name} must hold {len(numbers)} {plural} (one per species), "
                         f"got {len(values)}")
    return values


def species_positions(values: Sequence[Any], numbers: list[int], name: str = "species") -> list[int]:
    """Positions in ``numbers`` of the given elements (symbols or atomic numbers), with an error
    naming the parameter for an element that is not among them."""
    positions = []
    for value in values:
        z = atomic_number(value, name)
        if z not in numbers:
            raise ValueError(f"{name}: {symbol(z)} is not among the species")
        positions.append(numbers.index(z))
    return positions


def model_file(name: str, path: Any, kind: str) -> str:
    """An existing regular file (``kind`` names what it should hold, for the messages): a
    directory, a device or a pipe is refused here with what is wrong, before any reading."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{name} must be a path, got {path!r}")
    path = os.fspath(path)
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise FileNotFoundError(f"{name}: no such file {path!r}") from None
    except OSError as error:
        raise OSError(f"{name}: cannot access {path!r} ({error.strerror})") from None
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(f"{name}: {path!r} is a directory, not {kind}")
    if not stat.S_ISREG(mode):
        raise ValueError(f"{name}: {path!r} is not a regular file (a device, pipe or socket), "
                         f"not {kind}")
    if not os.access(path, os.R_OK):
        raise PermissionError(f"{name}: {path!r} is not readable")
    return path
