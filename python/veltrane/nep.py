"""NEP descriptors: the per-atom input vector of a trained neuroevolution potential."""

from __future__ import annotations

import os

import _descriptor_cpp

from . import _params as check
from .descriptor import Descriptor, Worker, calculator_worker


class NEP(Descriptor):
    """Descriptors of a NEP model file, one row per atom.

    For model versions 3, 4 and 5, one row per atom: the radial
    values, one block per angular order, then the many-body blocks, each scaled by the model's
    descriptor scaler. The species are the model's (``species`` property, file order); cutoffs
    come from the model.

    Parameters
    ----------
    model : path of the NEP model text file (read and checked at construction).
    """

    name = "nep"
    parameter_docs = {"model": "path of the NEP model file, e.g. nep.txt (required)"}

    def __init__(self, model: str | os.PathLike[str]) -> None:
        model = check.model_file("model", model, "a NEP model file")
        self._store(model=model)
        options = _descriptor_cpp.NepOptions()
        options.model_path = os.fspath(model)
        # One list per structure: the chunks of a batch are small, so the lower memory wins.
        options.num_threads = 1
        self.options = options
        try:
            first = self._new_worker()
        except ValueError as error:
            raise ValueError(f"model: {model!r} is not a valid NEP model file: {error}") from None
        calculator = first.calculator  # type: ignore[attr-defined]
        self.species: list[int] = list(calculator.species)
        self._reach = max(calculator.radial_cutoff, calculator.angular_cutoff)
        self._shape = (calculator.n_max_radial, calculator.n_max_angular, calculator.l_max,
                       int(calculator.feature_count))
        self._checkin(first)
        self._check_compiled()

    def allowed_species(self) -> list[int]:
        return self.species

    def reach(self) -> float:
        return self._reach

    def _new_worker(self) -> Worker:
        return calculator_worker(_descriptor_cpp.NepCalculator(self.options))

    def get_number_of_features(self) -> int:
        return self._shape[3]

    def feature_labels(self) -> list[str]:
        n_radial, n_angular, l_max, width = self._shape
        labels = [f"radial n={n}" for n in range(n_radial + 1)]
        for l in range(1, l_max + 1):
            labels += [f"angular l={l} n={n}" for n in range(n_angular + 1)]
        blocks = (width - len(labels)) // (n_angular + 1)
        for b in range(blocks):
            labels += [f"many-body {4 + b} n={n}" for n in range(n_angular + 1)]
        return labels
