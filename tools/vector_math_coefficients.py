"""Coefficients of the polynomial and rational approximations in src/numerics/vector_math.hpp.

Each approximation interpolates the function at Chebyshev nodes of its interval in 60-digit
arithmetic (mpmath), which comes within a small factor of the best (minimax) fit, and prints the
coefficients rounded to double as C++ initialisers, lowest power first, together with the
largest error of the exact-coefficient approximation on a fine grid. Regenerate with

    python tools/vector_math_coefficients.py

and paste the printed blocks over the ones in the header. The accuracy that matters (of the
double-precision evaluation, in ulp, against mpmath) is checked by tests/test_vector_math.py."""

import mpmath as mp

mp.mp.dps = 60


def chebyshev_nodes(a, b, count):
    return [(a + b) / 2 + (b - a) / 2 * mp.cos(mp.pi * (k + mp.mpf(1) / 2) / count) for k in range(count)]


def polynomial_fit(f, a, b, degree):
    """Monomial coefficients (in x) of the polynomial interpolating f at degree + 1 Chebyshev
    nodes of [a, b]."""
    xs = chebyshev_nodes(a, b, degree + 1)
    vandermonde = mp.matrix([[x**i for i in range(degree + 1)] for x in xs])
    c = mp.lu_solve(vandermonde, mp.matrix([f(x) for x in xs]))
    return [c[i] for i in range(degree + 1)]


def rational_fit(f, a, b, m, n, samples=200, iterations=8):
    """p / q with deg p = m, deg q = n, q(0) = 1, fitting f in relative least squares at
    Chebyshev points of [a, b]; the linearised problem p - f q = 0 is reweighted by 1/q of the
    previous pass (Loeb's iteration), which converges to a near-best relative fit."""
    xs = chebyshev_nodes(a, b, samples)
    fs = [f(x) for x in xs]
    qs = [mp.mpf(1)] * samples
    for _ in range(iterations):
        rows, rhs = [], []
        for x, fx, qx in zip(xs, fs, qs):
            w = 1 / (qx * abs(fx))
            rows.append([w * x**i for i in range(m + 1)] + [-w * fx * x**j for j in range(1, n + 1)])
            rhs.append(w * fx)
        c, _ = mp.qr_solve(mp.matrix(rows), mp.matrix(rhs))
        p = [c[i] for i in range(m + 1)]
        q = [mp.mpf(1)] + [c[m + j] for j in range(1, n + 1)]
        qs = [mp.polyval(q[::-1], x) for x in xs]
    return p, q


def largest_error(approx, f, a, b, relative, points=2000):
    worst = mp.mpf(0)
    for j in range(points + 1):
        x = a + (b - a) * mp.mpf(j) / points
        e = abs(approx(x) - f(x))
        worst = max(worst, e / abs(f(x)) if relative else e)
    return worst


def as_double(c):
    return float(c).hex()


def emit(name, coefficients, comment):
    print(f"// {comment}")
    body = ",\n    ".join(f"{as_double(c)}" for c in coefficients)
    print(f"inline constexpr double {name}[{len(coefficients)}] = {{\n    {body}}};")


# Taylor limit at 0 of (e^r - 1 - r) / r^2 and (erf(x) / x - 1)
def exp_tail(r):
    # the series itself: near r = 0 the difference would cancel to nothing even at 60 digits
    return mp.fsum(r**k / mp.factorial(k + 2) for k in range(60))


def erf_over_x(z):
    # erf(x) / x = 2 / sqrt(pi) sum_k (-z)^k / (k! (2k + 1))
    return 2 / mp.sqrt(mp.pi) * mp.fsum((-z)**k / (mp.factorial(k) * (2 * k + 1)) for k in range(80)) - 1


def erfcx(x):
    return mp.erfc(x) * mp.exp(x * x)


EXP_REDUCED = mp.mpf("0.3466")      # a little over ln(2) / 2, the reach of the reduced argument
ERF_SERIES_END = mp.mpf("0.84375")  # |x| below this: the odd series
ERF_MIDDLE_END = mp.mpf("1.25")      # below this: erf(1) + a polynomial in x - 1, above: 1 - erfc
ERF_RATIONAL_END = mp.mpf("5.93")    # |x| above ~5.86: erf(x) rounds to +-1
ERF_AT_ONE = mp.mpf(float(mp.erf(1)))  # erf(1) rounded to double

if __name__ == "__main__":
    c = polynomial_fit(exp_tail, -EXP_REDUCED, EXP_REDUCED, 10)
    err = largest_error(lambda r: mp.polyval(c[::-1], r), exp_tail, -EXP_REDUCED, EXP_REDUCED, True)
    emit("kExpTail", c, f"(e^r - 1 - r) / r^2 on |r| <= {EXP_REDUCED}, relative error {mp.nstr(err, 3)}")

    c = polynomial_fit(erf_over_x, 0, ERF_SERIES_END**2, 11)
    err = largest_error(lambda z: mp.polyval(c[::-1], z), erf_over_x, 0, ERF_SERIES_END**2, False)
    emit("kErfSeries", c, f"erf(x) / x - 1 in z = x^2, |x| <= {ERF_SERIES_END}, absolute error {mp.nstr(err, 3)}")

    print(f"inline constexpr double kErfAtOne = {float(ERF_AT_ONE).hex()};")

    def middle(s):
        return mp.erf(1 + s) - ERF_AT_ONE
    c = polynomial_fit(middle, ERF_SERIES_END - 1, ERF_MIDDLE_END - 1, 13)
    err = largest_error(lambda s: mp.polyval(c[::-1], s), middle, ERF_SERIES_END - 1, ERF_MIDDLE_END - 1, False)
    emit("kErfMiddle", c, f"erf(1 + s) - kErfAtOne on [{ERF_SERIES_END - 1}, {ERF_MIDDLE_END - 1}], "
         f"absolute error {mp.nstr(err, 3)}")

    p, q = rational_fit(erfcx, ERF_MIDDLE_END, ERF_RATIONAL_END, 7, 7)
    err = largest_error(lambda x: mp.polyval(p[::-1], x) / mp.polyval(q[::-1], x), erfcx,
                        ERF_MIDDLE_END, ERF_RATIONAL_END, True)
    emit("kErfcxNumerator", p, f"erfc(x) e^(x^2) = p(x) / q(x) on [{ERF_MIDDLE_END}, {ERF_RATIONAL_END}], "
         f"relative error {mp.nstr(err, 3)}")
    emit("kErfcxDenominator", q, "q(x), q(0) = 1")
