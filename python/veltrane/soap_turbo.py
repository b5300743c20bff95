"""turbo-SOAP power spectrum: the :class:`SOAPTurbo` descriptor class, and
:func:`make_soap_turbo_options`, which fills every per-species list of a ``SoapTurboOptions``
with the same value (or takes one value per species), so a working turbo-SOAP needs only the
species, ``alpha_max``, ``l_max`` and the cutoffs.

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

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker, calculator_worker
from .elements import atomic_number, symbol

BASES = {"polynomial": 0, "polynomial+gaussian": 1}
RECIPES = ("off", "trivial") + tuple(f"{x}_{y}" for x in range(3) for y in range(3))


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


def _species_values(name: str, value: Any, numbers: list[int], *, integer: bool = False) -> tuple:
    """One value per species from a scalar, a list in species order, or a dict keyed by
    symbol or atomic number."""
    convert = (lambda n, v: check.integer(n, v)) if integer else (lambda n, v: check.real(n, v))
    if isinstance(value, Mapping):
        table = {atomic_number(k, name): convert(f"{name}[{k!r}]", v) for k, v in value.items()}
        missing = [symbol(z) for z in numbers if z not in table]
        extra = [symbol(z) for z in table if z not in numbers]
        if missing or extra:
            raise ValueError(f"{name} must give one value per species: "
                             + (f"missing {missing}" if missing else f"unknown {extra}"))
        return tuple(table[z] for z in numbers)
    if isinstance(value, (Sequence,)) and not isinstance(value, str):
        values = tuple(convert(f"{name}[{i}]", v) for i, v in enumerate(value))
        if len(values) != len(numbers):
            raise ValueError(f"{name} must hold {len(numbers)} values (one per species), "
                             f"got {len(values)}")
        return values
    return (convert(name, value),) * len(numbers)


class SOAPTurbo(Descriptor):
    """turbo-SOAP power spectrum, one unit-length row per atom.

    Per-species polynomial radial bases (optionally with one Gaussian function) on
    [0, rcut_hard], a soft region [rcut_soft, rcut_hard] that brings the density smoothly to
    zero, atom widths that may grow with distance, and a power spectrum over all radial
    functions of all species. Rows are accurate to 1e-8 up to alpha_max 7 (see
    :mod:`veltrane.soap_turbo`).

    Parameters
    ----------
    species : chemical symbols or atomic numbers; their order is the order of the feature
        blocks (not sorted).
    alpha_max : int 1 .. 10 (1 .. 11 with the Gaussian function), or one per species
        (default 8). Radial functions per species.
    l_max : int 0 .. 20 (default 8). Largest angular degree.
    rcut_hard, rcut_soft : float, Angstrom (defaults 5.0 and 4.5).
    atom_sigma_r, atom_sigma_t : radial and angular Gaussian widths at distance 0, Angstrom
        (default 0.5); atom_sigma_r_scaling, atom_sigma_t_scaling their growth per Angstrom
        (default 0). Scalars, lists in species order or dicts by species.
    amplitude_scaling : exponent of the decay of a neighbour's weight towards rcut_hard
        (default 0: none); central_weight : weight of an atom's own density (default 1).
    nf : sharpness of the soft-region filter (default 4).
    radial_enhancement : 0, 1 or 2 (default 0).
    basis : "polynomial" or "polynomial+gaussian" (default "polynomial").
    compression : "off", "trivial" or "x_y" with x, y in 0..2 (default "off").
    central_species : None (every atom gets a row) or the species whose atoms do; the others
        get rows of zeros.
    """

    name = "soap_turbo"
    parameter_docs = {
        "species": "elements, symbols or atomic numbers, in feature-block order (required)",
        "alpha_max": "radial functions per species, 1..10 (default 8)",
        "l_max": "largest angular degree, 0..20 (default 8)",
        "rcut_hard": "hard cutoff, Angstrom (default 5.0)",
        "rcut_soft": "start of the soft region, Angstrom (default 4.5)",
        "atom_sigma_r": "radial Gaussian width at distance 0, Angstrom (default 0.5)",
        "atom_sigma_t": "angular Gaussian width at distance 0, Angstrom (default 0.5)",
        "atom_sigma_r_scaling": "growth of the radial width per Angstrom (default 0)",
        "atom_sigma_t_scaling": "growth of the angular width per Angstrom (default 0)",
        "amplitude_scaling": "exponent of the weight decay towards rcut_hard (default 0)",
        "central_weight": "weight of an atom's own density (default 1)",
        "nf": "sharpness of the soft-region filter (default 4)",
        "radial_enhancement": "0, 1 or 2 (default 0)",
        "basis": "'polynomial' or 'polynomial+gaussian' (default 'polynomial')",
        "compression": "'off', 'trivial' or 'x_y', x, y in 0..2 (default 'off')",
        "central_species": "species whose atoms get rows (default all)",
    }

    def __init__(self, species: Sequence[str | int], alpha_max: Any = 8, l_max: int = 8,
                 rcut_hard: float = 5.0, rcut_soft: float = 4.5, atom_sigma_r: Any = 0.5,
                 atom_sigma_t: Any = 0.5, atom_sigma_r_scaling: Any = 0.0,
                 atom_sigma_t_scaling: Any = 0.0, amplitude_scaling: Any = 0.0,
                 central_weight: Any = 1.0, nf: float = 4.0, radial_enhancement: int = 0,
                 basis: str = "polynomial", compression: str = "off",
                 central_species: Sequence[str | int] | None = None) -> None:
        numbers = check.species_list(species)
        per = {name: _species_values(name, value, numbers)
               for name, value in (("atom_sigma_r", atom_sigma_r), ("atom_sigma_t", atom_sigma_t),
                                   ("atom_sigma_r_scaling", atom_sigma_r_scaling),
                                   ("atom_sigma_t_scaling", atom_sigma_t_scaling),
                                   ("amplitude_scaling", amplitude_scaling),
                                   ("central_weight", central_weight))}
        alphas = _species_values("alpha_max", alpha_max, numbers, integer=True)
        # Beyond these the raw radial functions are too nearly collinear to orthonormalise
        # (see the module docstring); the Gaussian function adds one better-separated one.
        top = 11 if basis == "polynomial+gaussian" else 10
        for z, a in zip(numbers, alphas):
            if not 1 <= a <= top:
                raise ValueError(f"alpha_max must be between 1 and {top} with basis {basis!r}, "
                                 f"got {a} for {symbol(z)}")
        l_max = check.integer("l_max", l_max, minimum=0, maximum=20)
        rcut_hard = check.real("rcut_hard", rcut_hard, positive=True, unit="Angstrom")
        rcut_soft = check.real("rcut_soft", rcut_soft, positive=True, unit="Angstrom")
        if rcut_soft > rcut_hard:
            raise ValueError(f"rcut_soft must not exceed rcut_hard, got {rcut_soft} > {rcut_hard}")
        nf = check.real("nf", nf, positive=True)
        # The squared width of the soft-region filter goes as 1/nf^2: beyond this band it
        # overflows or vanishes against the atom widths.
        if not 1e-6 <= nf <= 1e6:
            raise ValueError(f"nf must be between 1e-06 and 1e+06, got {nf}")
        for i, z in enumerate(numbers):
            for width in ("atom_sigma_r", "atom_sigma_t"):
                at_zero, growth = per[width][i], per[width + "_scaling"][i]
                if not at_zero > 0:
                    raise ValueError(f"{width} must be positive, got {at_zero} for {symbol(z)}")
                if not at_zero + growth * rcut_hard > 0:
                    raise ValueError(f"{width}_scaling: the width at rcut_hard, {width} + "
                                     f"{width}_scaling * rcut_hard, must stay positive, got "
                                     f"{at_zero + growth * rcut_hard} for {symbol(z)}")
            if not per["amplitude_scaling"][i] >= 0:
                raise ValueError(f"amplitude_scaling must be at least 0, got "
                                 f"{per['amplitude_scaling'][i]} for {symbol(z)}")
        radial_enhancement = check.integer("radial_enhancement", radial_enhancement, minimum=0,
                                           maximum=2)
        check.choice("basis", basis, BASES)
        if not isinstance(compression, str) or compression.lower() not in RECIPES + ("none", ""):
            raise ValueError("compression must be one of " + ", ".join(repr(r) for r in RECIPES)
                             + f"; got {compression!r}")
        central = (None if central_species is None
                   else check.species_list(central_species, "central_species"))
        if central is not None and any(z not in numbers for z in central):
            raise ValueError("central_species must be among the species")
        self._store(species=numbers, alpha_max=alphas, l_max=l_max, rcut_hard=rcut_hard,
                    rcut_soft=rcut_soft, nf=nf, radial_enhancement=radial_enhancement,
                    basis=basis, compression=compression, central_species=central, **per)
        self.options = make_soap_turbo_options(
            numbers, alpha_max=list(alphas), l_max=l_max, rcut_hard=rcut_hard,
            rcut_soft=rcut_soft, nf=nf, radial_enhancement=radial_enhancement,
            basis=BASES[basis], compression="" if compression.lower() == "off" else compression,
            central_species=central or (), **{k: list(v) for k, v in per.items()})
        self._check_compiled()

    def reach(self) -> float:
        return self._parameters["rcut_hard"]

    def _new_worker(self) -> Worker:
        return calculator_worker(_descriptor_cpp.SoapTurboCalculator(self.options))

    def get_number_of_features(self) -> int:
        return int(_descriptor_cpp.SoapTurboCalculator(self.options).feature_count)

    def feature_labels(self) -> list[str]:
        """"Si n=0 - O n=2 l=1" for the pair of radial functions (n of Si, n' of O) at degree l;
        with an x_y compression "block k l=l"."""
        p = self._parameters
        recipe = p["compression"].lower()
        lw = p["l_max"] + 1
        if recipe in ("off", "none", "", "trivial"):
            names = [symbol(z) for z in p["species"]]
            return [f"{names[si]} n={ai} - {names[sj]} n={aj} l={l}"
                    for si, ai, sj, aj in self._function_pairs() for l in range(lw)]
        blocks = self.get_number_of_features() // lw
        return [f"{recipe} block {k} l={l}" for k in range(blocks) for l in range(lw)]

    def _function_pairs(self) -> list[tuple[int, int, int, int]]:
        """(species i, function n, species j, function n') of every column group (l inner),
        uncompressed or "trivial": the radial functions of all species in species order,
        each with itself and every later one."""
        p = self._parameters
        functions = [(s, a) for s, count in enumerate(p["alpha_max"]) for a in range(count)]
        trivial = p["compression"].lower() == "trivial"
        return [(si, ai, sj, aj) for i, (si, ai) in enumerate(functions)
                for sj, aj in functions[i:] if not (trivial and ai != 0 and aj != 0)]

    def get_location(self, pair: Sequence[str | int]) -> np.ndarray:
        """Column indices of the species pair ``(Z1, Z2)`` (either order). The pairs' columns
        interleave (every radial function of the first species meets every later function),
        so this is an index array, not a slice: ``rows[:, turbo.get_location(("Si", "O"))]``.
        Defined without compression and with "trivial"."""
        p = self._parameters
        if p["compression"].lower() not in ("off", "none", "", "trivial"):
            raise ValueError("get_location describes the columns without compression or with "
                             f"'trivial'; compression is {p['compression']!r}")
        index = check.species_positions(pair, p["species"], "pair")
        if len(index) != 2:
            raise ValueError(f"get_location takes a pair of species, got {list(pair)!r}")
        want = tuple(sorted(index))
        lw = p["l_max"] + 1
        groups = [g for g, (si, _, sj, _) in enumerate(self._function_pairs())
                  if (min(si, sj), max(si, sj)) == want]
        return (np.asarray(groups, dtype=np.intp)[:, None] * lw + np.arange(lw)).ravel()
