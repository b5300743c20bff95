"""Writer of MLIP-2 MTP potential files ("MTP", version 1.1.0), for the examples and the tests.

A potential is a plain dict; ``random_potential`` fills one with chosen sizes and random
coefficients, ``mlip2_text`` renders it (optionally with the optional header keys, CR LF line
ends, other separators), and ``write_mlip2`` stores the text in a file.
"""

import itertools

import numpy as np


def random_potential(rng, species_count=1, radial_funcs_count=2, radial_basis_size=4,
                     max_power=2, times_count=6, scalar_count=5, min_dist=1.0, max_dist=4.5,
                     radial_basis_type="RBChebyshev"):
    """A valid potential: basic moments (mu, a, b, c) for every mu and every a + b + c <=
    max_power (one bound for all mu, or a sequence with one bound per mu), product rules whose
    target lies after both sources, and a random mapping."""
    bounds = (list(max_power) if hasattr(max_power, "__len__")
              else [max_power] * radial_funcs_count)
    basic = [(mu, a, b, c) for mu in range(radial_funcs_count)
             for a, b, c in itertools.product(range(bounds[mu] + 1), repeat=3)
             if a + b + c <= bounds[mu]]
    count = len(basic) + times_count
    times = []
    for t in range(times_count):
        k = len(basic) + t
        i, j = (int(v) for v in rng.integers(0, k, size=2))
        times.append((i, j, int(rng.integers(-2, 4)), k))
    mapping = [int(v) for v in rng.integers(0, count, size=scalar_count)]
    coeffs = rng.normal(scale=0.5, size=(species_count, species_count, radial_funcs_count,
                                         radial_basis_size))
    return {
        "species_count": species_count,
        "radial_basis_type": radial_basis_type,
        "min_dist": min_dist,
        "max_dist": max_dist,
        "radial_basis_size": radial_basis_size,
        "radial_funcs_count": radial_funcs_count,
        "radial_coeffs": coeffs,
        "alpha_moments_count": count,
        "alpha_index_basic": basic,
        "alpha_index_times": times,
        "alpha_moment_mapping": mapping,
    }


def _braces(values, sep=", "):
    return "{" + sep.join(values) + "}"


def mlip2_text(pot, *, potential_name=None, scaling=None, potential_tag=None,
               radial_scaling=None, newline="\n", value_sep=", ", row_sep=", ",
               tail=True):
    """MLIP-2 text of ``pot``. Optional keys are written at their accepted positions when not
    None; ``tail`` appends fitted-energy sections the descriptor reader must ignore."""
    lines = ["MTP", "version = 1.1.0"]
    if potential_name is not None:
        lines.append(f"potential_name = {potential_name}")
    if scaling is not None:
        lines.append(f"scaling = {scaling!r}")
    lines.append(f"species_count = {pot['species_count']}")
    if potential_tag is not None:
        # an empty tag leaves the key alone on its line
        lines.append(f"potential_tag = {potential_tag}" if potential_tag else "potential_tag")
    lines.append(f"radial_basis_type = {pot['radial_basis_type']}")
    if radial_scaling is not None:
        lines.append(f"\tscaling = {radial_scaling!r}")
    lines.append(f"\tmin_dist = {pot['min_dist']!r}")
    lines.append(f"\tmax_dist = {pot['max_dist']!r}")
    lines.append(f"\tradial_basis_size = {pot['radial_basis_size']}")
    lines.append(f"\tradial_funcs_count = {pot['radial_funcs_count']}")
    lines.append("\tradial_coeffs")
    coeffs = np.asarray(pot["radial_coeffs"])
    S = pot["species_count"]
    for i in range(S):
        for j in range(S):
            lines.append(f"\t\t{i}-{j}")
            for mu in range(pot["radial_funcs_count"]):
                lines.append("\t\t\t" + _braces([repr(float(v)) for v in coeffs[i, j, mu]],
                                                   value_sep))
    lines.append(f"alpha_moments_count = {pot['alpha_moments_count']}")
    lines.append(f"alpha_index_basic_count = {len(pot['alpha_index_basic'])}")
    rows = [_braces([str(v) for v in r], value_sep) for r in pot["alpha_index_basic"]]
    lines.append("alpha_index_basic = " + _braces(rows, row_sep))
    lines.append(f"alpha_index_times_count = {len(pot['alpha_index_times'])}")
    rows = [_braces([str(v) for v in r], value_sep) for r in pot["alpha_index_times"]]
    lines.append("alpha_index_times = " + _braces(rows, row_sep))
    lines.append(f"alpha_scalar_moments = {len(pot['alpha_moment_mapping'])}")
    lines.append("alpha_moment_mapping = "
                 + _braces([str(v) for v in pot["alpha_moment_mapping"]], value_sep))
    if tail:
        n = len(pot["alpha_moment_mapping"])
        lines.append("species_coeffs = " + _braces(["0.1"] * S))
        lines.append("moment_coeffs = " + _braces(["0.01"] * n))
    return newline.join(lines) + newline


def write_mlip2(path, pot=None, text=None, **options):
    """Writes ``text`` (or the text of ``pot``) to ``path`` as bytes; returns the path as str."""
    if text is None:
        text = mlip2_text(pot, **options)
    with open(path, "wb") as f:
        f.write(text.encode())
    return str(path)
