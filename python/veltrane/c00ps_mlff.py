"""C00PS-MLFF spherical Bessel descriptors with named parameters."""

from __future__ import annotations

from collections.abc import Sequence

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker, calculator_worker
from .elements import symbol

# Cutoff functions f_c(r), all 0 beyond r_cut:
CUTOFF_FUNCTIONS = {
    "cosine": 0,             # (cos(pi r / r_cut) + 1) / 2
    "cubic": 1,              # 1 up to r_cut / 2, then a cubic switch to 0 at r_cut
    "polynomial": 2,         # 1 up to r_cut - 0.5 A, then a polynomial tail
    "damped_polynomial": 3,  # the polynomial tail divided by 1 + (r / 2)^7
}
# Limits of the radial basis: beyond 100 functions its 240-point normalising quadrature is no
# longer accurate, beyond degree 50 the zero search starts from an underflowing j_l.
MAX_RADIAL, MAX_DEGREE = 100, 50


class C00PSMlff(Descriptor):
    """C00PS-MLFF descriptors: spherical Bessel radial and Legendre angular blocks, per atom.

    Radial functions j_l(z_ln r / r_cut) f_c(r) / N_ln with z_ln the zeros of j_l, at most
    n_radial per degree and none above the smallest n_radial-th zero over the degrees (so
    fewer at high l, see ``radial_counts``). The radial block holds the l = 0 density
    coefficients per species and function, the angular block for each l the upper triangle of
    the Legendre-weighted products over neighbour pairs, indexed by I = species * c_l + n.

    Parameters
    ----------
    species : chemical symbols or atomic numbers; their order is the channel order.
    r_cut : cutoff radius, Angstrom (default 6.0).
    n_radial : zeros of j_l searched per degree, 1 .. 100 (default 8).
    l_max : largest angular degree, 0 .. 50 (default 4).
    cutoff_function : "cosine" (default), "cubic" (1 up to r_cut/2), "polynomial" (tail over
        the last 0.5 Angstrom) or "damped_polynomial" (that tail over 1 + (r/2)^7).
    include_radial, include_angular : write the radial / angular block (default True, True).
    normalize_radial, normalize_angular : scale a block to unit length (default False).
    super_vector : weight the blocks by sqrt(radial_weight), sqrt(angular_weight) and scale the
        row to unit length (default False); radial_weight, angular_weight >= 0 (default 1).
    exclude_self_interaction : drop a neighbour's product with itself (default True).
    """

    name = "c00ps_mlff"
    parameter_docs = {
        "species": "elements, symbols or atomic numbers, in channel order (required)",
        "r_cut": "cutoff radius, Angstrom (default 6.0)",
        "n_radial": "zeros of j_l searched per degree, 1..100 (default 8)",
        "l_max": "largest angular degree, 0..50 (default 4)",
        "cutoff_function": "'cosine', 'cubic', 'polynomial' or 'damped_polynomial' "
                           "(default 'cosine')",
        "include_radial": "write the radial block (default True)",
        "include_angular": "write the angular blocks (default True)",
        "normalize_radial": "scale the radial block to unit length (default False)",
        "normalize_angular": "scale the angular block to unit length (default False)",
        "super_vector": "weight the blocks and scale the row to unit length (default False)",
        "radial_weight": "super-vector weight of the radial block, >= 0 (default 1.0)",
        "angular_weight": "super-vector weight of the angular block, >= 0 (default 1.0)",
        "exclude_self_interaction": "drop each neighbour's product with itself (default True)",
    }

    def __init__(self, species: Sequence[str | int], r_cut: float = 6.0, n_radial: int = 8,
                 l_max: int = 4, cutoff_function: str = "cosine", include_radial: bool = True,
                 include_angular: bool = True, normalize_radial: bool = False,
                 normalize_angular: bool = False, super_vector: bool = False,
                 radial_weight: float = 1.0, angular_weight: float = 1.0,
                 exclude_self_interaction: bool = True) -> None:
        numbers = check.species_list(species)
        r_cut = check.real("r_cut", r_cut, positive=True, unit="Angstrom")
        n_radial = check.integer("n_radial", n_radial, minimum=1, maximum=MAX_RADIAL)
        l_max = check.integer("l_max", l_max, minimum=0, maximum=MAX_DEGREE)
        check.choice("cutoff_function", cutoff_function, CUTOFF_FUNCTIONS)
        flags = {name: check.flag(name, value) for name, value in (
            ("include_radial", include_radial), ("include_angular", include_angular),
            ("normalize_radial", normalize_radial), ("normalize_angular", normalize_angular),
            ("super_vector", super_vector),
            ("exclude_self_interaction", exclude_self_interaction))}
        radial_weight = check.real("radial_weight", radial_weight, minimum=0.0)
        angular_weight = check.real("angular_weight", angular_weight, minimum=0.0)
        if not (flags["include_radial"] or flags["include_angular"]):
            raise ValueError("include_radial and include_angular must not both be False")
        self._store(species=numbers, r_cut=r_cut, n_radial=n_radial, l_max=l_max,
                    cutoff_function=cutoff_function, include_radial=flags["include_radial"],
                    include_angular=flags["include_angular"],
                    normalize_radial=flags["normalize_radial"],
                    normalize_angular=flags["normalize_angular"],
                    super_vector=flags["super_vector"], radial_weight=radial_weight,
                    angular_weight=angular_weight,
                    exclude_self_interaction=flags["exclude_self_interaction"])
        options = _descriptor_cpp.C00PSMlffOptions()
        for key, value in self._parameters.items():
            setattr(options, key, CUTOFF_FUNCTIONS[value] if key == "cutoff_function" else value)
        self.options = options
        # The calculator builds its radial basis now (a failure is reported here); keep it.
        first = self._new_worker()
        calculator = first.calculator  # type: ignore[attr-defined]
        self.radial_counts: list[int] = list(calculator.radial_counts)
        self._width = int(calculator.feature_count)
        self._checkin(first)
        self._check_compiled()

    def reach(self) -> float:
        return self._parameters["r_cut"]

    def _new_worker(self) -> Worker:
        return calculator_worker(_descriptor_cpp.C00PSMlffCalculator(self.options))

    def get_number_of_features(self) -> int:
        return self._width

    def _channels(self, l: int) -> list[str]:
        return [f"{symbol(z)} n={n}" for z in self._parameters["species"]
                for n in range(self.radial_counts[l])]

    def feature_labels(self) -> list[str]:
        p = self._parameters
        labels = []
        if p["include_radial"]:
            labels += [f"radial {c}" for c in self._channels(0)]
        if p["include_angular"]:
            for l in range(p["l_max"] + 1):
                channels = self._channels(l)
                labels += [f"l={l} [{channels[i]}]·[{channels[j]}]"
                           for i in range(len(channels)) for j in range(i, len(channels))]
        return labels

    def get_location(self, block: str | int) -> slice:
        """Columns of the radial block (``"radial"``) or of the angular block of degree l."""
        p = self._parameters
        S = len(p["species"])
        radial = S * self.radial_counts[0] if p["include_radial"] else 0
        if block == "radial":
            if not p["include_radial"]:
                raise ValueError("block: the radial block is not included (include_radial=False)")
            return slice(0, radial)
        l = check.integer("block", block, minimum=0, maximum=p["l_max"])
        if not p["include_angular"]:
            raise ValueError("block: the angular blocks are not included (include_angular=False)")
        sizes = [S * c * (S * c + 1) // 2 for c in self.radial_counts]
        start = radial + sum(sizes[:l])
        return slice(start, start + sizes[l])
