"""Writers of the model files the MTP and NEP classes read (MLIP-2 and MLIP-4 potentials, NEP
models), filled with chosen sizes and random numbers: used by :mod:`veltrane.examples` and by
the tests."""
