"""SOAPTurbo accuracy against alpha_max: rows of a small cluster computed by the library
against the same rows in 40-digit arithmetic (mpmath: overlap, S^-1/2, radial projections
by quadrature, exact modified spherical Bessel functions).

The raw polynomial functions (1 - x)^(k+3) grow nearly collinear with k: the smallest
eigenvalue of their overlap falls from 1e-3 at 3 functions to 4.5e-16 at 10, so the
orthonormalised coefficients amplify rounding by up to 1/sqrt(lambda_min) and more.

    PYTHONPATH=build-dev:python python benchmarks/soap_turbo_accuracy.py
"""

import math

import mpmath as mp
import numpy as np

import _descriptor_cpp as dc

mp.mp.dps = 40

RH, RS, NF, L = 5.0, 4.5, 4.0, 4
SIGMA_R, SIGMA_T = 0.5, 0.5
# Centre atom (species 0) with neighbours at 2.3, 3.4 and 4.7 A (the last in the soft region).
NEIGHBOURS = [np.array([2.3, 0.0, 0.0]), np.array([-1.2, 3.0, 1.1]), np.array([0.4, -2.9, -3.8])]


def options(alpha, basis):
    o = dc.SoapTurboOptions()
    o.species, o.alpha_max = [14], [alpha]
    o.atom_sigma_r, o.atom_sigma_r_scaling = [SIGMA_R], [0.0]
    o.atom_sigma_t, o.atom_sigma_t_scaling = [SIGMA_T], [0.0]
    o.amplitude_scaling, o.central_weight = [0.0], [1.0]
    o.l_max, o.rcut_hard, o.rcut_soft, o.nf, o.basis = L, RH, RS, NF, basis
    return o


def structure():
    pos = np.array([[10.0, 10.0, 10.0]] + [[10.0, 10.0, 10.0] + v for v in NEIGHBOURS])
    return dict(numbers=np.full(len(pos), 14, np.int32), positions=pos, cells=np.eye(3)[None] * 40.0,
                pbc=np.ones((1, 3), np.int32), offsets=np.array([0, len(pos)]))


def mp_row(alpha, basis):
    gaussian = basis == 1
    p = alpha - 1 if gaussian else alpha
    sg = mp.mpf(SIGMA_R) / RH
    polys = [lambda x, k=k: mp.sqrt(2 * k + 7) * (1 - x) ** (k + 3) for k in range(p)]
    phi_g = lambda x: mp.sqrt(2 / sg) / mp.pi ** 0.25 * mp.exp(-x * x / (2 * sg * sg))
    s = mp.matrix(alpha, alpha)
    for i in range(p):
        for j in range(p):
            s[i, j] = mp.sqrt((2 * i + 7) * (2 * j + 7)) / mp.mpf(i + j + 7)
    if gaussian:
        s[alpha - 1, alpha - 1] = 1
        for k in range(p):
            s[k, alpha - 1] = s[alpha - 1, k] = mp.quad(lambda x: polys[k](x) * phi_g(x), [0, 1])
    ev, q = mp.eigsy(s)
    w = q * mp.diag([1 / mp.sqrt(e) for e in ev]) * q.T
    d = mp.mpf(RS) / RH
    c = [[mp.mpc(0)] * ((L + 1) * (L + 2) // 2) for _ in range(alpha)]
    for v, centre in [(np.zeros(3), True)] + [(v, False) for v in NEIGHBOURS]:
        r = mp.sqrt(sum(mp.mpf(float(t)) ** 2 for t in v))
        x0 = r / RH
        sigma = sg
        gauss = lambda x: mp.exp(-(x - x0) ** 2 / (2 * sigma * sigma))
        radial = [mp.mpf(0)] * alpha
        if not (centre and gaussian):
            proj = []
            for k in range(p):
                val = mp.quad(lambda x: polys[k](x) * gauss(x), [0, min(x0, d), d] if x0 < d else [0, d])
                if d - x0 < 4 * sigma:
                    filt = (1 - d) / NF
                    val += mp.quad(lambda x: polys[k](x) * gauss(x) * mp.exp(-(x - d) ** 2 / (2 * filt * filt)),
                                   [d, x0, 1] if d < x0 < 1 else [d, 1])
                proj.append(val)
            if gaussian:
                proj.append(mp.quad(lambda x: phi_g(x) * gauss(x), [0, x0, mp.inf] if x0 > 0 else [0, mp.inf]))
            radial = [mp.sqrt(RH) / sigma * sum(w[i, k] * proj[k] for k in range(alpha)) for i in range(alpha)]
        else:
            gamma = [s[k, alpha - 1] for k in range(p)] + [mp.mpf(1)]
            amp = mp.sqrt(RH) / sigma * mp.quad(lambda x: phi_g(x) * gauss(x), [0, mp.inf])
            radial = [amp * sum(w[i, k] * gamma[k] for k in range(alpha)) for i in range(alpha)]
        kf = (mp.mpf(RH) / SIGMA_T) ** 2
        beta = (r / SIGMA_T) ** 2
        if r == 0:
            theta = phi = mp.mpf(0)
        else:
            theta = mp.acos(mp.mpf(float(v[2])) / r)
            phi = mp.atan2(float(v[1]), float(v[0]))
        for l in range(L + 1):
            e_l = (1 if l == 0 else 0) if beta == 0 else mp.exp(-beta) * mp.sqrt(mp.pi / (2 * beta)) * mp.besseli(l + 0.5, beta)
            for m in range(l + 1):
                a = kf * e_l * mp.conj(mp.spherharm(l, m, theta, phi))
                for i in range(alpha):
                    c[i][l * (l + 1) // 2 + m] += 4 * mp.pi * radial[i] * a
    row = []
    for n in range(alpha):
        for n2 in range(n, alpha):
            wgt = 1 if n == n2 else mp.sqrt(2)
            for l in range(L + 1):
                t = sum((1 if m == 0 else 2) * mp.re(c[n][l * (l + 1) // 2 + m] * mp.conj(c[n2][l * (l + 1) // 2 + m]))
                        for m in range(l + 1))
                row.append(wgt * t)
    norm = mp.sqrt(sum(t * t for t in row))
    return np.array([float(t / norm) for t in row]), float(min(ev))


def main():
    print(f"{'basis':<6}{'alpha_max':>10}{'lambda_min(S)':>16}{'max |row - exact|':>20}")
    for basis, alphas in [(0, range(1, 11)), (1, range(2, 12))]:
        for alpha in alphas:
            try:
                row = dc.SoapTurboCalculator(options(alpha, basis)).compute(**structure())[0]
            except ValueError as error:
                print(f"{basis:<6}{alpha:>10}{'':>16}  {error}")
                continue
            exact, lowest = mp_row(alpha, basis)
            print(f"{basis:<6}{alpha:>10}{lowest:>16.2e}{np.abs(row - exact).max():>20.2e}")


if __name__ == "__main__":
    main()
