"""The vector maths routines (exp, erf, exp(-x^2), cos, log, pow) through the private
`_vector_math` entry: error in ulp against mpmath over each routine's whole domain (dense random
points, the boundaries of the argument reduction and of every region), the edge values, and
identical bits for one value at a time, four lanes (in every chunking) and the baseline build of
the lanes."""

import math
import re

import mpmath as mp
import numpy as np
import pytest

import _descriptor_cpp as dc

MODES = ("scalar", "lanes", "baseline_lanes")
TINIEST = 2.0**-1074
LARGEST = np.finfo(float).max
OVERFLOW = (2 - 2.0**-53) * mp.mpf(2) ** 1023   # DBL_MAX + half an ulp: from here on, +-inf


FUNCTIONS = ("exp", "erf", "exp_minus_square", "cos", "log", "pow")


def exact(function, x, p=None):
    """The function at the double x (and exponent p), to 50 digits."""
    with mp.workdps(50):
        x = mp.mpf(float(x))
        if function == "exp":
            return mp.exp(x)
        if function == "erf":
            return mp.erf(x)
        if function == "cos":
            return mp.cos(x)
        if function == "log":
            return mp.log(x)
        if function == "pow":
            return mp.power(x, mp.mpf(float(p)))
        return mp.exp(-x * x)


def ulp_errors(function, xs, ys, ps=None):
    """|y - f(x)| in units of the last place of f(x) (subnormal spacing below 2^-1022; an
    infinite y counts as 2^1024)."""
    errors = np.empty(len(xs))
    ps = xs if ps is None else ps
    with mp.workdps(50):
        for i, (x, y, p) in enumerate(zip(xs, ys, ps)):
            e = exact(function, x, p)
            if e == 0:
                errors[i] = 0.0 if y == 0 else math.inf
                continue
            if abs(e) >= OVERFLOW:  # rounds to an infinity
                errors[i] = 0.0 if math.isinf(y) and (y > 0) == (e > 0) else math.inf
                continue
            exponent = max(int(mp.floor(mp.log(abs(e), 2))), -1022)
            y_value = mp.mpf(2) ** 1024 * (1 if y > 0 else -1) if math.isinf(y) else mp.mpf(float(y))
            errors[i] = float(abs(y_value - e) / mp.mpf(2) ** (exponent - 52))
    return errors


def neighbours(points, steps=2):
    """Each point and the doubles up to `steps` ulps on either side of it."""
    points = np.asarray(points, dtype=float)
    out = [points]
    up, down = points.copy(), points.copy()
    for _ in range(steps):
        up, down = np.nextafter(up, np.inf), np.nextafter(down, -np.inf)
        out += [up, down]
    return np.concatenate(out)


def log_uniform(rng, low, high, size):
    """Magnitudes spread evenly in log10 over [10^low, 10^high], both signs."""
    return rng.choice([-1.0, 1.0], size) * 10.0 ** rng.uniform(low, high, size)


def domain(function):
    """Sample points of a function (for pow: the bases and, second, the exponents)."""
    rng = np.random.default_rng(28)
    ln2 = math.log(2.0)
    if function == "cos":
        # the cutoff's [0, pi] densely, the whole domain |x| <= 1024, the doubles nearest every
        # multiple of pi / 2 (the zeros and the quadrant boundaries) and the multiples of pi / 4
        multiples = [k * math.pi / 2 for k in range(1, 652)] + [(k + 0.5) * math.pi / 2 for k in range(0, 651)]
        return np.concatenate([rng.uniform(0.0, math.pi, 5000), rng.uniform(-1024.0, 1024.0, 4000),
                               log_uniform(rng, -320, 0, 1000), neighbours(multiples, 1), [1024.0, -1024.0]])
    if function == "log":
        # every binade (subnormals too), near 1 (both sides of the reduction's sqrt(2)/2 and
        # sqrt(2)), the powers of two
        near_one = 1.0 + log_uniform(rng, -16, -0.5, 2000)
        splits = [math.sqrt(2.0) * 2.0**k for k in range(-1074, 1024, 7)] + [2.0**k for k in range(-1074, 1024, 3)]
        return np.concatenate([10.0 ** rng.uniform(-323.5, 308.2, 5000), rng.uniform(0.5, 2.0, 3000), near_one,
                               neighbours(splits, 1)])
    if function == "pow":
        return pow_domain(rng)
    if function == "exp":
        # every reduction boundary (k + 1/2) ln 2, the overflow and underflow thresholds, the
        # subnormal results
        boundaries = [(k + 0.5) * ln2 for k in range(-1076, 1025)]
        thresholds = [709.782712893384, -708.3964185322641, -745.1332191019411, -745.1332191019412]
        return np.concatenate([rng.uniform(-746.0, 710.0, 6000), log_uniform(rng, -20, 2.9, 4000),
                               rng.uniform(-745.2, -708.0, 1000), log_uniform(rng, -320, -20, 300),
                               neighbours(boundaries, 1), neighbours(thresholds, 3)])
    if function == "erf":
        # the switch from the series (|x| = 1), to +-1 (|x| = 5.93), where erf rounds to 1
        thresholds = [1.0, 5.93, 5.8590476, 0.5, 2.0, 4.0]
        return np.concatenate([rng.uniform(-6.5, 6.5, 8000), log_uniform(rng, -20, 1.5, 3000),
                               log_uniform(rng, -323, -20, 300), neighbours(thresholds + [-t for t in thresholds], 3)])
    # exp(-x^2): the square crosses the reduction boundaries of exp
    boundaries = [math.sqrt((k + 0.5) * ln2) for k in range(0, 1076)]
    return np.concatenate([rng.uniform(-28.0, 28.0, 6000), log_uniform(rng, -20, 1.45, 3000),
                           neighbours(boundaries, 1), neighbours([26.6, 27.3, 27.29], 2)])


def pow_domain(rng):
    """(bases, exponents) for pow: ACSF's 1 +- cos(theta) in (0, 2] with zeta up to 64, and
    exponents reaching every finite normal result, |y ln x| up to 709, over bases across the
    range (most error where m, the base's mantissa, is near sqrt(2) or sqrt(2)/2)."""
    acsf = rng.uniform(0.0, 2.0, 3000), rng.uniform(0.5, 64.0, 3000)
    bases = np.concatenate([rng.uniform(1.3, 1.42, 1500), rng.uniform(0.69, 0.72, 1000),
                            2.0 ** rng.uniform(-60, 60, 1500)])
    exponents = rng.uniform(-1.0, 1.0, len(bases)) * 708.0 / np.abs(np.log(bases))
    small = 10.0 ** rng.uniform(-300, 300, 1000), rng.uniform(-1.0, 1.0, 1000)
    return np.concatenate([acsf[0], bases, small[0]]), np.concatenate([acsf[1], exponents, small[1]])


# the largest error each routine may have over its domain, in ulp
WORST_ULP = {"exp": 1.0, "erf": 1.0, "exp_minus_square": 1.0, "cos": 1.0, "log": 1.0, "pow": 1.5}


@pytest.fixture(scope="module", params=FUNCTIONS)
def sampled(request):
    """A function's sample points (and pow's exponents) and its values in every mode."""
    function = request.param
    x = domain(function)
    p = None
    if function == "pow":
        x, p = x
    return function, x, p, {mode: dc._vector_math(function, x, mode, y=p) for mode in MODES}


def test_largest_error_in_ulp(sampled):
    function, x, p, values = sampled
    errors = ulp_errors(function, x, values["scalar"], p)
    worst = int(np.argmax(errors))
    assert errors[worst] < WORST_ULP[function], f"{function}({x[worst]!r}) is {errors[worst]:.3f} ulp off"


def test_pow_within_one_ulp_over_acsf_range():
    # 1 +- cos(theta) in (0, 2], zeta in [0.5, 64]: |zeta ln x| stays small where the result is
    # not negligible, and the error below one ulp
    x, p = pow_domain(np.random.default_rng(1))
    x, p = x[:3000], p[:3000]
    assert np.all(ulp_errors("pow", x, dc._vector_math("pow", x, y=p), p) < 1.0)


def test_lanes_give_the_scalar_bits(sampled):
    function, x, p, values = sampled
    scalar = values["scalar"].view(np.uint64)
    for mode in ("lanes", "baseline_lanes", "array"):
        y = values[mode] if mode in values else dc._vector_math(function, x, mode, y=p)
        np.testing.assert_array_equal(y.view(np.uint64), scalar, err_msg=mode)
    # however the array is cut into four-lane blocks (and with a ragged end)
    for shift in (1, 2, 3):
        shifted = dc._vector_math(function, x[shift:], "lanes", y=None if p is None else p[shift:])
        np.testing.assert_array_equal(shifted.view(np.uint64), scalar[shift:])


@pytest.mark.parametrize("function, x, expected", [
    ("exp", 0.0, 1.0), ("exp", -0.0, 1.0), ("exp", -math.inf, 0.0),
    ("exp", math.inf, math.inf), ("exp", 709.79, math.inf), ("exp", 1e300, math.inf), ("exp", -745.14, 0.0),
    ("exp", -1e300, 0.0), ("exp", -745.13, TINIEST), ("exp", 5e-324, 1.0), ("exp", -5e-324, 1.0),
    ("erf", 0.0, 0.0), ("erf", 5.93, 1.0), ("erf", -5.93, -1.0), ("erf", 30.0, 1.0), ("erf", 1e300, 1.0),
    ("erf", math.inf, 1.0), ("erf", -math.inf, -1.0), ("erf", 1e-300, 1e-300 * 2 / math.sqrt(math.pi)),
    ("erf", 2.0**-1074, 2.0**-1074), ("erf", 2.0**-1072, 5 * 2.0**-1074),
    ("exp_minus_square", 0.0, 1.0), ("exp_minus_square", -0.0, 1.0), ("exp_minus_square", 27.3, 0.0),
    ("exp_minus_square", 1e200, 0.0), ("exp_minus_square", -math.inf, 0.0), ("exp_minus_square", 1e-200, 1.0),
    ("cos", 0.0, 1.0), ("cos", -0.0, 1.0), ("cos", 1e-300, 1.0), ("cos", math.pi, -1.0), ("cos", -math.pi, -1.0),
    ("cos", 1024.0, math.cos(1024.0)), ("cos", 1024.0000000000002, math.nan), ("cos", math.inf, math.nan),
    ("cos", -math.inf, math.nan),
    ("log", 1.0, 0.0), ("log", 0.0, -math.inf), ("log", -0.0, -math.inf), ("log", math.inf, math.inf),
    ("log", -1e-300, math.nan), ("log", -math.inf, math.nan), ("log", 2.0, math.log(2.0)),
    ("log", 2.0**-1074, -1074 * math.log(2.0)),
])
def test_edge_values(function, x, expected):
    for mode in MODES:
        y = dc._vector_math(function, np.array([x]), mode)[0]
        if math.isnan(expected):
            assert math.isnan(y), (mode, y)
        else:
            assert y == expected and math.copysign(1.0, y) == math.copysign(1.0, expected), (mode, y)


@pytest.mark.parametrize("x, p, expected", [
    (4.0, 0.5, 2.0), (1.0, 1e300, 1.0), (1.0, -7.5, 1.0), (0.5, 0.0, 1.0),
    (0.0, 2.5, 0.0), (0.0, 0.0, 1.0), (0.0, -1.5, math.inf), (math.inf, 0.5, math.inf), (math.inf, 0.0, 1.0),
    (math.inf, -0.5, 0.0), (0.5, 1e300, 0.0), (0.5, -1e300, math.inf), (2.0, 1024.0, math.inf),
    (2.0, -1074.0, 2.0**-1074), (2.0, -1076.0, 0.0), (1.5, 1e-300, 1.0),
    (-2.0, 2.0, math.nan), (-0.5, 0.5, math.nan), (math.nan, 1.0, math.nan), (math.nan, 0.0, math.nan),
    (2.0, math.inf, math.nan), (0.5, -math.inf, math.nan), (1.0, math.nan, math.nan), (1.0, math.inf, math.nan),
])
def test_pow_edge_values(x, p, expected):
    for mode in MODES:
        y = dc._vector_math("pow", np.array([x]), mode, y=np.array([p]))[0]
        assert (math.isnan(y) if math.isnan(expected) else y == expected), (mode, y)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_nan_in_nan_out(function):
    x = np.array([math.nan, -math.nan, 1.0, math.nan, 0.5])
    for mode in MODES:
        y = dc._vector_math(function, x, mode, y=np.full(5, 1.5))
        assert np.isnan(y[[0, 1, 3]]).all() and not np.isnan(y[[2, 4]]).any(), mode


def test_erf_is_odd_to_the_last_bit():
    x = domain("erf")
    np.testing.assert_array_equal(dc._vector_math("erf", -x).view(np.uint64),
                                  (-dc._vector_math("erf", x)).view(np.uint64))


def test_exp_overflow_and_underflow_thresholds():
    # the largest finite result and the first infinite one sit where the exact value crosses
    # DBL_MAX (+ half an ulp); the smallest subnormal and 0 where it crosses 2^-1075
    with mp.workdps(40):
        top = float(mp.log(LARGEST))
        bottom = float(mp.log(mp.mpf(2) ** -1075))
    x = neighbours([top, bottom], 4)
    y = dc._vector_math("exp", x)
    assert np.all(ulp_errors("exp", x, y) < 1.0)
    assert np.isfinite(y[x <= top]).all() and np.isinf(y[x > top + 1e-12]).all()
    assert (y[x < bottom - 1e-12] == 0).all() and (y[x > bottom + 1e-12] > 0).all()


@pytest.mark.parametrize("function, mode, repeats, message", [
    ("sin", "lanes", 1, "unknown function 'sin'"),
    ("exp", "avx", 1, "unknown mode 'avx'"),
    ("exp", "lanes", 0, "repeats must be >= 1 and values x repeats at most 2^32"),
    ("exp", "lanes", 2**31, "repeats must be >= 1 and values x repeats at most 2^32"),
])
def test_private_entry_errors(function, mode, repeats, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        dc._vector_math(function, np.zeros(4), mode, repeats)


@pytest.mark.parametrize("exponent", [0.5, 4.0, 13.7, -2.25])
def test_pow_with_one_exponent(exponent):
    # pow_array(x, y, ...) with one y for all values: the bits of y repeated per value
    x = np.random.default_rng(3).uniform(0.0, 2.0, 103)
    one = dc._vector_math("pow", x, "array_one_exponent", y=np.full(103, exponent))
    np.testing.assert_array_equal(one.view(np.uint64),
                                  dc._vector_math("pow", x, "scalar", y=np.full(103, exponent)).view(np.uint64))


def test_private_entry_refuses_other_shapes():
    with pytest.raises(ValueError, match="^x must be a 1-D array$"):
        dc._vector_math("exp", np.zeros((2, 2)))
    with pytest.raises(ValueError, match="^y must be a 1-D array of the length of x$"):
        dc._vector_math("pow", np.ones(3), y=np.ones(4))
    with pytest.raises(ValueError, match="^pow needs y$"):
        dc._vector_math("pow", np.ones(3))


def test_library_mode_and_repeats():
    x = np.linspace(-3, 3, 11)
    np.testing.assert_array_equal(dc._vector_math("erf", x, "library", 3), [math.erf(v) for v in x])
    np.testing.assert_array_equal(dc._vector_math("pow", x + 4, "library", y=x), [(v + 4) ** v for v in x])
    np.testing.assert_array_equal(dc._vector_math("exp", x, "lanes", 5), dc._vector_math("exp", x, "lanes"))
    assert dc._vector_math("exp", np.zeros(0)).shape == (0,)
