"""The package's NEP model writer (veltrane._writers.nep), under the name the tests import."""

from veltrane._writers.nep import (nep_model_lines, network_parameter_count,  # noqa: F401
                                   write_lines, write_nep_model)
