"""Options for :class:`_descriptor_cpp.SoapTurboCalculator` from a handful of numbers.

:func:`make_soap_turbo_options` fills every per-species list of a ``SoapTurboOptions`` with the
same value (or takes one value per species), so a working turbo-SOAP needs only the species,
``alpha_max``, ``l_max`` and the cutoffs.

Accuracy against ``alpha_max``: the raw radial functions (1 - r/r_h)^(k+3) become nearly
collinear as k grows (the smallest overlap eigenvalue is 1e-3 at 3 functions, 6e-13 at 8 and
4.5e-16 at 10), and the orthonormalised coefficients amplify rounding accordingly. Measured
against 40-digit arithmetic (``benchmarks/soap_turbo_accuracy.py``), rows are accurate to
1e-8 up to ``alpha_max`` 7 with either basis; at 8 they carry errors of about 6e-7 (basis 0)
or 4e-8 (basis 1), and at the cap (10, or 11 with the Gaussian function) about 1e-4: still
finite, unit-length and rotation-invariant to that level, but not reproducible beyond it.
With ``basis=1`` and ``alpha_max`` 11 many widths make the overlap singular and the calculator
raises "radial overlap matrix is singular, lower max_radial".
"""

from __future__ import annotations


def _per_species(value, n, name):
    if isinstance(value, (int, float)):
        return [float(value)] * n
    values = [float(v) for v in value]
    if len(values) != n:
        raise ValueError(f"{name} needs one value per species")
    return values


def make_soap_turbo_options(species, alpha_max=8, l_max=8, rcut_hard=5.0, rcut_soft=4.5,
                            atom_sigma_r=0.5, atom_sigma_t=0.5, atom_sigma_r_scaling=0.0,
                            atom_sigma_t_scaling=0.0, amplitude_scaling=0.0, central_weight=1.0,
                            nf=4.0, radial_enhancement=0, basis=0, compression="",
                            central_species=()):
    """A ready ``SoapTurboOptions``. Scalars apply to every species, sequences give one value
    per species (in the order of ``species``, which is also the order of the feature blocks).
    Lengths in the units of the positions (normally Angstrom). See the module docstring for
    the ``alpha_max`` up to which rows are accurate to 1e-8 (7)."""
    import _descriptor_cpp as dc

    species = [int(z) for z in species]
    n = len(species)
    o = dc.SoapTurboOptions()
    o.species = species
    o.alpha_max = ([int(alpha_max)] * n if isinstance(alpha_max, int)
                   else [int(a) for a in alpha_max])
    o.central_species = [int(z) for z in central_species]
    o.atom_sigma_r = _per_species(atom_sigma_r, n, "atom_sigma_r")
    o.atom_sigma_r_scaling = _per_species(atom_sigma_r_scaling, n, "atom_sigma_r_scaling")
    o.atom_sigma_t = _per_species(atom_sigma_t, n, "atom_sigma_t")
    o.atom_sigma_t_scaling = _per_species(atom_sigma_t_scaling, n, "atom_sigma_t_scaling")
    o.amplitude_scaling = _per_species(amplitude_scaling, n, "amplitude_scaling")
    o.central_weight = _per_species(central_weight, n, "central_weight")
    o.l_max = int(l_max)
    o.rcut_hard = float(rcut_hard)
    o.rcut_soft = float(rcut_soft)
    o.nf = float(nf)
    o.radial_enhancement = int(radial_enhancement)
    o.basis = int(basis)
    o.compression = str(compression)
    return o
