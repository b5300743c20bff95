"""Writer of MLIP-4 JSON potentials, for the examples, the tests and the benchmarks.

A basis function is (mus, A): the radial function index of every tensor and the symmetric
contraction matrix (A[i][i] = rank of tensor i, A[i][j] = index pairs contracted between i and j);
it is stored flat as mus followed by A row-major.
"""

import json

import numpy as np


def flat(mus, A):
    A = np.asarray(A, dtype=int)
    return [int(m) for m in mus] + [int(v) for v in A.ravel()]


def potential(basis_functions, *, species=(1,), radial=("RadialBasisChebyshev",
              {"basis_size": 4, "mindist": 1.0, "maxdist": 4.5}), params=None, rng=None,
              is_orth=False, scaling=None, root_key="pair_descriptor_pot", wrap=False):
    """The document as Python objects. ``basis_functions`` holds (mus, A) pairs or flat lists.
    Without ``params``, random radial coefficients (and a tail long enough for any output
    count) are drawn from ``rng``."""
    flats = [bf if isinstance(bf, list) else flat(*bf) for bf in basis_functions]
    F = 1 + max((max(f[: k_of(f)]) for f in flats), default=-1)
    B = radial[1]["basis_size"]
    S = len(species)
    if params is None:
        rng = rng or np.random.default_rng(0)
        params = list(rng.normal(scale=0.5, size=S * S * F * B)) + [0.0] * (len(flats) + S)
    pot = {
        "species_order": list(species),
        "params": [float(v) for v in params],
        "radial_basis": [radial[0], dict(radial[1])],
        "mtp_basis": {"is_orth": is_orth, "basis_functions": flats},
    }
    if scaling is not None:
        pot["hypers"] = [scaling]
    doc = {root_key: pot}
    return ["MTP", doc] if wrap else doc


def k_of(flat_list):
    """Number of tensors k of a flat definition of length k (k + 1)."""
    return int(round((np.sqrt(4 * len(flat_list) + 1) - 1) / 2))


def radial_coefficients(doc):
    """params reshaped to (S, S, F, B)."""
    pot = doc["pair_descriptor_pot"] if isinstance(doc, dict) else doc[1]["pair_descriptor_pot"]
    S = len(pot["species_order"])
    B = pot["radial_basis"][1]["basis_size"]
    flats = pot["mtp_basis"]["basis_functions"]
    F = 1 + max(max(f[: k_of(f)]) for f in flats)
    return np.asarray(pot["params"][: S * S * F * B]).reshape(S, S, F, B)


def write_mlip4(path, doc=None, text=None):
    """Stores ``text`` or the JSON of ``doc`` at ``path``; returns the path as str."""
    if text is None:
        text = json.dumps(doc)
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)
    return str(path)
