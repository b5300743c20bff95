"""Checks of the friendly layer's parameters. Each raises before any computation, with the
parameter's name in the message, so a typo is reported where it was made."""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .elements import atomic_number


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


def integer(name: str, value: Any, *, minimum: int | None = None,
            maximum: int | None = None) -> int:
    """An int (a float with a fractional part or a bool is refused) within the bounds."""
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
