"""Writes NEP model text files, for the examples, the tests and the benchmarks: a valid model of a chosen version,
element list, cutoffs, sizes, angular flags and network shape, filled with random numbers.

``nep_model_lines(...)`` returns the text lines and the numbers written (so a reference
evaluation can use them); ``write_nep_model(path, ...)`` writes the file. Tests that need a
broken file edit the lines before writing them (``write_lines``).
"""

from __future__ import annotations

import numpy as np

from ..elements import atomic_number


def _atomic_number(element: str) -> int | None:
    """The element's atomic number; None for a name that is no element (tests of bad headers)."""
    try:
        return atomic_number(element, "elements")
    except (ValueError, TypeError):
        return None


def network_parameter_count(version, dimension, types, h1, h2):
    """Number of network weights and biases the file holds before the descriptor numbers."""
    if h2 > 0:
        return (h1 * (dimension + 1) + h2 * (h1 + 2)) * types
    if version == 3:
        return h1 * (dimension + 2)
    if version == 4:
        return h1 * (dimension + 2) * types
    return (h1 * (dimension + 2) + 1) * types


def nep_model_lines(elements=("Si", "O"), version=4, cutoffs=(5.0, 4.0), n_max=(4, 4),
                    basis_size=(8, 8), l_max=4, flags=(0, 0), ann=(8, 0), zbl=False,
                    header_kind=None, seed=0, extra_values=0):
    """Text lines of a valid model and the numbers in them.

    ``cutoffs`` is either one (radial, angular) pair written in the short form, or a list of
    one pair per element written in the per-type form. ``flags`` are the integers written after
    l_max (at least two). Returns (lines, params) where params holds ``species``, per-type
    cutoff arrays ``rc_radial``/``rc_angular`` (shape T), coefficient arrays ``radial`` and
    ``angular`` of shape (n_max + 1, basis + 1, T, T) indexed [n, k, t_centre, t_neighbour],
    ``scalers`` (D), ``dimension`` and ``l_max``/``flags``.
    """
    rng = np.random.default_rng(seed)
    T = len(elements)
    kind = header_kind if header_kind is not None else f"nep{version}"
    lines = [f"{kind} {T} " + " ".join(elements)]
    if zbl:
        lines.append("zbl 1.0 2.0")
    cutoffs = list(cutoffs)
    if np.ndim(cutoffs) == 1:
        rc_r = np.full(T, float(cutoffs[0]))
        rc_a = np.full(T, float(cutoffs[1]))
        lines.append(f"cutoff {cutoffs[0]!r} {cutoffs[1]!r} 30 60")
    else:
        rc_r = np.array([float(c[0]) for c in cutoffs])
        rc_a = np.array([float(c[1]) for c in cutoffs])
        values = " ".join(f"{float(a)!r} {float(b)!r}" for a, b in zip(rc_r, rc_a))
        lines.append(f"cutoff {values} 30 60")
    lines.append(f"n_max {n_max[0]} {n_max[1]}")
    lines.append(f"basis_size {basis_size[0]} {basis_size[1]}")
    lines.append(f"l_max {l_max} " + " ".join(str(f) for f in flags))
    lines.append(f"ANN {ann[0]} {ann[1]}")

    blocks = l_max + sum(1 for f in flags[:6] if f != 0)
    dimension = (n_max[0] + 1) + blocks * (n_max[1] + 1)
    network = rng.normal(size=network_parameter_count(version, dimension, T, *ann))
    radial = rng.uniform(-1.0, 1.0, size=(n_max[0] + 1, basis_size[0] + 1, T, T))
    angular = rng.uniform(-1.0, 1.0, size=(n_max[1] + 1, basis_size[1] + 1, T, T))
    scalers = rng.uniform(0.5, 2.0, size=dimension)
    values = np.concatenate([network, [rng.normal()], radial.ravel(), angular.ravel(), scalers,
                             rng.normal(size=extra_values)])
    # repr() of a float reads back to the same double.
    for start in range(0, len(values), 6):
        lines.append(" ".join(repr(float(v)) for v in values[start:start + 6]))

    params = {
        "species": [_atomic_number(e) for e in elements],
        "rc_radial": rc_r, "rc_angular": rc_a,
        "radial": radial, "angular": angular, "scalers": scalers,
        "dimension": dimension, "l_max": l_max, "flags": tuple(flags),
        "n_values": len(values) - extra_values,
    }
    return lines, params


def write_lines(path, lines):
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def write_nep_model(path, **kwargs):
    """Writes a valid model to ``path`` (a pathlib.Path); returns its params with ``path``."""
    lines, params = nep_model_lines(**kwargs)
    params["path"] = write_lines(path, lines)
    return params
