"""The package's MLIP-2 writer (veltrane._writers.mlip2), under the name the tests import."""

from veltrane._writers.mlip2 import mlip2_text, random_potential, write_mlip2  # noqa: F401
