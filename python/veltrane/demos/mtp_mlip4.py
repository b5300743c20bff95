"""MLIP-4 demonstration: writes a small MLIP-4 JSON potential (Chebyshev radial basis, the
scalar basis functions M_mu^0, M_a^nu . M_b^nu and one triangle contraction) to a temporary
file and evaluates it."""

import json
import os
import tempfile

import numpy as np

import _descriptor_cpp as dc

ORDER = 51
TITLE = "MTP with an MLIP-4 JSON potential (Chebyshev B 6, F 2, 9 basis functions, is_orth, cutoff 5 A)"


def basis_functions():
    flat = [[0, 0], [1, 0]]  # M_0^0, M_1^0 (k = 1: mu, then the 1 x 1 rank matrix)
    for nu in (1, 2):
        for a, b in ((0, 0), (0, 1), (1, 1)):
            flat.append([a, b, nu, nu, nu, nu])
    flat.append([0, 0, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2])  # three rank-2 tensors in a ring
    return flat


def run(structure):
    species = sorted(set(int(z) for z in structure.numbers))
    S, F, B = len(species), 2, 6
    rng = np.random.default_rng(0)
    functions = basis_functions()
    params = list(rng.normal(scale=0.5, size=S * S * F * B)) + [0.0] * (len(functions) + S)
    doc = {"pair_descriptor_pot": {
        "species_order": species,
        "params": params,
        "radial_basis": ["RadialBasisChebyshev", {"basis_size": B, "mindist": 1.5, "maxdist": 5.0}],
        "mtp_basis": {"is_orth": True, "basis_functions": functions}}}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "demo_mlip4.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        options = dc.MtpOptions()
        options.species = species
        options.potential_path = path
        calculator = dc.MtpCalculator(options)
    rows = calculator.compute(**structure.batch())
    spread = np.abs(rows - rows[0]).max() / np.abs(rows).max()
    return (f"{calculator.official_format} {calculator.official_radial_basis_type}: "
            f"{rows.shape[0]} atoms x {rows.shape[1]} features, largest spread between "
            f"equivalent atoms {spread:.1e} (relative)")
