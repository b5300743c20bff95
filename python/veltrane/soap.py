"""SOAP power spectrum with named parameters; the radial basis is built here from r_cut,
n_max, l_max and sigma (see :mod:`veltrane.soap_basis`)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker, calculator_worker
from .elements import atomic_number, symbol
from .soap_basis import make_soap_options

# Centre of the neighbour search beyond r_cut: the Gaussian of width sigma falls to 1/1000 at
# sigma * sqrt(2 ln 1000).
GAUSSIAN_REACH = 3.7169221888498383

# Largest angular degree of the compiled spherical harmonics.
MAX_DEGREE = 20

COMPRESSIONS = {
    "off": 0,       # every species pair Z1 <= Z2
    "mu2": 1,       # one density, each species weighted by its species weight
    "mu1nu1": 2,    # each species against the sum over species
    "crossover": 3,  # each species with itself only
}
AVERAGES = {"off": 0, "inner": 1, "outer": 2}
RADIAL_BASES = {"gto": 0, "polynomial": 1}
# Radial weightings g(r) of the neighbours, with u = r / r0:
WEIGHTINGS = {
    "poly": 1,  # c (1 + 2 u^3 - 3 u^2)^m for r <= r0, 0 beyond
    "pow": 2,   # c / (d + u^m)
    "exp": 3,   # c / (d + exp(-u))
}
_WEIGHTING_KEYS = ("function", "r0", "c", "d", "m", "w0")


class SOAP(Descriptor):
    """Smooth Overlap of Atomic Positions (SOAP) power spectrum, per atom or per structure.

    The rotation-invariant power spectrum of the Gaussian-smeared neighbour density expanded in
    radial functions and spherical harmonics.

    Parameters
    ----------
    species : list of chemical symbols or atomic numbers; their order is the order of the
        feature blocks (not sorted).
    r_cut : float, Angstrom (default 6.0). Radial functions span [0, r_cut]; neighbours up to
        r_cut + 3.717 sigma contribute.
    n_max : int >= 1 (default 8). Number of radial functions.
    l_max : int 0 .. 20 (default 6). Largest angular degree.
    sigma : float, Angstrom (default 1.0). Width of the Gaussian placed on each neighbour.
    rbf : "gto" (Gaussian-type functions, orthonormalised) or "polynomial" (polynomials
        (r_cut - r)^(n+2) on a quadrature grid). Default "gto".
    average : "off" (one row per atom), "inner" (spectrum of the structure's mean expansion)
        or "outer" (mean of the atoms' spectra); "inner"/"outer" give one row per structure.
    compression : "off" (all species pairs), "mu2" (one species-weighted density),
        "mu1nu1" (each species against the species sum), "crossover" (each species with
        itself).
    species_weights : None (all 1), a list in species order, or a dict symbol/number -> weight.
    weighting : None, or a dict with "function" ("poly", "pow", "exp") and its r0 (Angstrom),
        c, d, m, and optionally "w0", the weight of the centre atom's own Gaussian.
    """

    name = "soap"
    parameter_docs = {
        "species": "elements, symbols or atomic numbers, in feature-block order (required)",
        "r_cut": "cutoff radius of the radial basis, Angstrom (default 6.0)",
        "n_max": "number of radial functions (default 8)",
        "l_max": "largest angular degree, 0..20 (default 6)",
        "sigma": "width of the Gaussian on each neighbour, Angstrom (default 1.0)",
        "rbf": "radial basis: 'gto' or 'polynomial' (default 'gto')",
        "average": "'off' per atom, 'inner' or 'outer' per structure (default 'off')",
        "compression": "'off', 'mu2', 'mu1nu1' or 'crossover' (default 'off')",
        "species_weights": "weight per species, list or dict (default all 1)",
        "weighting": "radial weighting dict: function 'poly'/'pow'/'exp', r0, c, d, m, w0",
    }

    def __init__(self, species: Sequence[str | int], r_cut: float = 6.0, n_max: int = 8,
                 l_max: int = 6, sigma: float = 1.0, rbf: str = "gto", average: str = "off",
                 compression: str = "off",
                 species_weights: Sequence[float] | Mapping[str | int, float] | None = None,
                 weighting: Mapping[str, Any] | None = None) -> None:
        numbers = check.species_list(species)
        r_cut = check.real("r_cut", r_cut, positive=True, unit="Angstrom")
        n_max = check.integer("n_max", n_max, minimum=1)
        l_max = check.integer("l_max", l_max, minimum=0, maximum=MAX_DEGREE)
        sigma = check.real("sigma", sigma, positive=True, unit="Angstrom")
        check.choice("rbf", rbf, RADIAL_BASES)
        check.choice("average", average, AVERAGES)
        check.choice("compression", compression, COMPRESSIONS)
        weights = self._species_weights(numbers, species_weights)
        weighting = self._weighting(weighting)
        self._store(species=numbers, r_cut=r_cut, n_max=n_max, l_max=l_max, sigma=sigma,
                    rbf=rbf, average=average, compression=compression,
                    species_weights=None if species_weights is None else weights,
                    weighting=weighting)
        options = make_soap_options(numbers, r_cut=r_cut, n_max=n_max, l_max=l_max, sigma=sigma,
                                    basis=rbf, compression=COMPRESSIONS[compression],
                                    average=None if average == "off" else average,
                                    species_weights=weights)
        if weighting is not None:
            options.weighting_has_function = True
            options.weighting_function = WEIGHTINGS[weighting["function"]]
            options.weighting_r0 = weighting["r0"]
            options.weighting_c = weighting["c"]
            options.weighting_d = weighting["d"]
            options.weighting_m = weighting["m"]
            if "w0" in weighting:
                options.weighting_has_w0 = True
                options.weighting_w0 = weighting["w0"]
        self.options = options
        self._check_compiled()

    @staticmethod
    def _species_weights(numbers: list[int], given: Any) -> list[float]:
        if given is None:
            return [1.0] * len(numbers)
        return check.per_species("species_weights", numbers, given)

    @staticmethod
    def _weighting(given: Any) -> dict[str, Any] | None:
        if given is None:
            return None
        if not isinstance(given, Mapping):
            raise TypeError(f"weighting must be None or a dict, got {given!r}")
        unknown = sorted(set(given) - set(_WEIGHTING_KEYS))
        if unknown:
            raise ValueError(f"weighting: unknown keys {unknown}; allowed: {list(_WEIGHTING_KEYS)}")
        function = check.choice("weighting['function']", given.get("function"), WEIGHTINGS)
        result: dict[str, Any] = {"function": function,
                                  "r0": check.real("weighting['r0']", given.get("r0", 1.0),
                                                   positive=True, unit="Angstrom")}
        for key, default in (("c", 1.0), ("d", 0.0), ("m", 1.0)):
            result[key] = check.real(f"weighting[{key!r}]", given.get(key, default), minimum=0.0)
        if "w0" in given:
            result["w0"] = check.real("weighting['w0']", given["w0"], minimum=0.0)
        elif function == "pow" and result["d"] == 0.0:
            raise ValueError("weighting: the 'pow' function with d = 0 gives the centre atom an "
                             "infinite weight; give 'w0' as well")
        return result

    @property
    def per_atom(self) -> bool:
        return self._parameters["average"] == "off"

    def reach(self) -> float:
        return self._parameters["r_cut"] + GAUSSIAN_REACH * self._parameters["sigma"]

    def _new_worker(self) -> Worker:
        return calculator_worker(_descriptor_cpp.SoapCalculator(self.options),
                                 inner_average=not self.per_atom, outer_average=False)

    def get_number_of_features(self) -> int:
        return int(_descriptor_cpp.SoapCalculator(self.options).feature_count)

    def feature_labels(self) -> list[str]:
        p = self._parameters
        names = [symbol(z) for z in p["species"]]
        n_max, l_max = p["n_max"], p["l_max"]
        labels = []
        mode = p["compression"]
        if mode == "off":
            for a in range(len(names)):
                for b in range(a, len(names)):
                    for l in range(l_max + 1):
                        for n in range(n_max):
                            for m in range(n if a == b else 0, n_max):
                                labels.append(f"{names[a]}-{names[b]} l={l} n={n} n'={m}")
        elif mode in ("mu2", "crossover"):
            for z in (["*"] if mode == "mu2" else names):
                for l in range(l_max + 1):
                    for n in range(n_max):
                        for m in range(n, n_max):
                            labels.append(f"{z}-{z} l={l} n={n} n'={m}")
        else:
            for z in names:
                for l in range(l_max + 1):
                    for n in range(n_max):
                        for m in range(n_max):
                            labels.append(f"{z}-* l={l} n={n} n'={m}")
        return labels

    def get_location(self, pair: Sequence[str | int]) -> slice:
        """Columns of the species pair ``(Z1, Z2)`` (symbols or numbers, either order) with
        ``compression="off"``, or of one species ``(Z,)`` with "mu1nu1" and "crossover"."""
        p = self._parameters
        numbers = p["species"]
        wanted = [atomic_number(z, "pair") for z in pair]
        for z in wanted:
            if z not in numbers:
                raise ValueError(f"pair: {symbol(z)} is not among the species")
        index = sorted(numbers.index(z) for z in wanted)
        n, L1, S = p["n_max"], p["l_max"] + 1, len(numbers)
        mode = p["compression"]
        if mode == "off" and len(index) == 2:
            start = 0
            for a in range(S):
                for b in range(a, S):
                    size = L1 * (n * (n + 1) // 2 if a == b else n * n)
                    if (a, b) == tuple(index):
                        return slice(start, start + size)
                    start += size
        if mode in ("mu1nu1", "crossover") and len(index) == 1:
            size = L1 * (n * n if mode == "mu1nu1" else n * (n + 1) // 2)
            return slice(index[0] * size, (index[0] + 1) * size)
        raise ValueError(f"get_location takes a species pair with compression 'off' and one "
                         f"species with 'mu1nu1' or 'crossover'; compression is {mode!r}")
