"""The package's MLIP-4 writer (veltrane._writers.mlip4), under the name the tests import."""

from veltrane._writers.mlip4 import (flat, k_of, potential, radial_coefficients,  # noqa: F401
                                     write_mlip4)
