import numpy as np

import _descriptor_cpp as dc

ORDER = 20
TITLE = "MBTR, global k=2 distances and k=3 angles (exponential weighting)"


def first_peak(values, grid_min, grid_max):
    """Grid position of the first local maximum above 1% of the largest value."""
    x = np.linspace(grid_min, grid_max, len(values))
    big = values > 0.01 * values.max()
    peaks = np.nonzero(big[1:-1] & (values[1:-1] >= values[:-2]) & (values[1:-1] > values[2:]))[0]
    return x[peaks[0] + 1] if len(peaks) else float("nan")


def run(structure):
    batch = structure.batch()
    species = sorted(set(int(z) for z in structure.numbers))
    k2 = dc.compute_mbtr(**batch, species=species, geometry=1, grid_min=0.0, grid_max=6.0,
                         grid_n=100, grid_sigma=0.05, normalization=2)[0]
    k3 = dc.compute_mbtr(**batch, species=species, geometry=3, grid_min=0.0, grid_max=180.0,
                         grid_n=100, grid_sigma=2.0, normalization=2)[0]
    return (f"k=2 row of {k2.size} values, first peak at {first_peak(k2[:100], 0.0, 6.0):.2f} A; "
            f"k=3 row of {k3.size} values, strongest angle {np.argmax(k3[:100]) * 180.0 / 99:.1f} deg")
