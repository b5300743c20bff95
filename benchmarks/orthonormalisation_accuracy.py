"""Accuracy of the symmetric orthonormalisation (overlap_inverse_sqrt) for the radial bases the
families build, against 50-digit arithmetic (mpmath).

For each basis the overlap S is formed exactly (mpmath) and rounded to doubles as the family
forms it; W is the library's S^-1/2 of the rounded matrix, W_exact the 50-digit S^-1/2 of the
exact one. The figure is the largest L2 error of an orthonormal radial function,
max_i sqrt(((W - W_exact) S (W - W_exact)^T)_ii) (each exact function has unit norm), which
bounds the relative error of the expansion coefficients; power-spectrum rows carry about twice
it. The Featomic and SOAPTurbo overlaps do not depend on the radius (their widths scale with
it), so the figures hold for every cutoff.

    PYTHONPATH=build-dev:python python benchmarks/orthonormalisation_accuracy.py
"""

import math

import mpmath as mp
import numpy as np

import _descriptor_cpp as dc

mp.mp.dps = 50


def function_error(s_exact):
    n = s_exact.rows
    s = np.array([[float(s_exact[i, j]) for j in range(n)] for i in range(n)])
    try:
        w = np.array(dc._overlap_inverse_sqrt(s))
    except ValueError as error:
        return str(error)
    ev, q = mp.eigsy(s_exact)
    w_exact = q * mp.diag([1 / mp.sqrt(e) for e in ev]) * q.T
    d = mp.matrix(w.tolist()) - w_exact
    e = d * s_exact * d.T
    return max(float(mp.sqrt(abs(e[i, i]))) for i in range(n))


def featomic_overlap(n):
    # sigma_a = max(1, sqrt(a)) / N (radius 1), b_a = 1/(2 sigma_a^2), unit-diagonal Gaussian-type overlap
    sig = [mp.mpf(max(1, math.sqrt(a))) / n for a in range(n)]
    b = [1 / (2 * x * x) for x in sig]
    s = mp.matrix(n, n)
    for i in range(n):
        for j in range(n):
            h = mp.mpf(i + j + 3) / 2
            s[i, j] = mp.gamma(h) * (b[i] + b[j]) ** (-h) / (
                sig[i] ** i * sig[j] ** j * (sig[i] * sig[j]) ** 1.5 * mp.sqrt(mp.gamma(i + 1.5) * mp.gamma(j + 1.5)))
    return s


def turbo_overlap(n):
    return mp.matrix([[mp.sqrt((2 * i + 7) * (2 * j + 7)) / mp.mpf(i + j + 7) for j in range(n)] for i in range(n)])


def soap_overlap(n, l):
    from veltrane.soap_basis import gto_exponents
    a = [mp.mpf(float(x)) for x in gto_exponents(6.0, n)]
    raw = mp.matrix([[(a[i] + a[j]) ** -(l + mp.mpf(3) / 2) for j in range(n)] for i in range(n)])
    return mp.matrix([[raw[i, j] / mp.sqrt(raw[i, i] * raw[j, j]) for j in range(n)] for i in range(n)])


def main():
    print("Featomic-compatible (max_radial = N - 1)")
    for n in range(1, 41):
        print(f"  N {n:>2}: {function_error(featomic_overlap(n))}")
    print("SOAPTurbo polynomial basis (alpha_max)")
    for n in range(1, 11):
        print(f"  {n:>2}: {function_error(turbo_overlap(n))}")
    print("SOAP Gaussian-type basis (n_max, worst l of 0..9)")
    for n in range(2, 21):
        errors = []
        for l in range(10):
            s = soap_overlap(n, l)
            values = np.linalg.eigvalsh(np.array(s.tolist(), dtype=float))
            if values.min() <= 1e-13 * values.max():
                errors.append("refused")
                break
            errors.append(function_error(s))
        numeric = [e for e in errors if not isinstance(e, str)]
        print(f"  {n:>2}: {max(numeric) if numeric else ''} {'(refused at some l)' if 'refused' in errors else ''}")
    print("Hilbert 10x10")
    print(f"  {function_error(mp.matrix([[mp.mpf(1) / (i + j + 1) for j in range(10)] for i in range(10)]))}")


if __name__ == "__main__":
    main()
