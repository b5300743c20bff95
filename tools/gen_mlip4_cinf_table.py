"""Generator of the expansion table of the MLIP-4 "RadialBasisCinf" radial basis.

The basis. With x = r/maxdist, y = x^2 and rho = mindist/maxdist, the functions

    Z_k(x) = p_k(y) * N * exp(e / (1 - y)),   e = -2 (1 - rho^2),

are orthonormal under the plain integral over x in [0, 1], the p_k being polynomials of degree k
in y (p_0 = 1, so N normalises Z_0). Orthonormal polynomials obey the three-term recurrence

    y p_k = alpha_(k+1) p_(k+1) + beta_k p_k + alpha_k p_(k-1),   alpha_0 = 0,

which the evaluation uses in the form Z_(k+1) = a_k ((y + b_k) Z_k + c_k Z_(k-1)) with
a_k = 1/alpha_(k+1), b_k = -beta_k and c_k = -alpha_k.

The table. Writing rho = 0.8 cos(theta) for theta in [0, pi/2], N and every a_k, b_k, c_k are
smooth even functions of rho, hence smooth functions of u = cos(2 theta) = 2 (rho/0.8)^2 - 1,
and are stored as the 26 coefficients of the cosine series sum_e E_e cos(2 e theta) (a polynomial
of degree 25 in u) that interpolates them at the 26 angles theta_j = j pi / 50, the Chebyshev
extreme points of u. The coefficients decay geometrically, to about 1e-18 at e = 25, so the
series reproduces every value between the nodes to double precision as well.

Numerics. For one rho, the weight W(x) = exp(2e/(1 - x^2)) is discretised by composite
Gauss-Legendre panels that halve in length towards x = 1 (W and all its derivatives vanish
there, and the essential singularity at x = 1 is kept at a distance of about one panel length
from every panel), and the recurrence coefficients follow from the Stieltjes procedure on that
discrete measure in multiple precision (40 digits; the panels make it exact to about 30).

The normalisation series n_e is a fixed table of the format and lives in the C++ source; the
generator computes it too, and the tests check that it reproduces the fixed values. Regenerate
the committed C++ table of the recurrence with

    python tools/gen_mlip4_cinf_table.py > src/descriptors/mtp/mlip4_cinf_table.inc

(about ten seconds on one core).
"""

import sys

import mpmath
from mpmath import mp

ROWS = 21       # recurrence steps k = 0 ... 20 (basis sizes up to 21)
TERMS = 26      # cosine terms e = 0 ... 25
RHO_MAX = 0.8   # rho = RHO_MAX * cos(theta)


def weight_rule(rho, panel_degree=5, panels=16):
    """Nodes x_i and weights w_i * W(x_i) of the measure W(x) dx on [0, 1].

    Panels [1 - 2^-p, 1 - 2^-(p+1)], p < panels; beyond the last one W is below
    exp(-0.72 * 2^16), far under the working precision."""
    e = -2 * (1 - rho * rho)
    gl = mpmath.calculus.quadrature.GaussLegendre(mp)
    nodes, weights = [], []
    lo = mp.mpf(0)
    for p in range(panels):
        hi = 1 - mp.mpf(2) ** (-(p + 1))
        for x, w in gl.get_nodes(lo, hi, panel_degree, mp.prec):
            wx = w * mp.exp(2 * e / (1 - x * x))
            if wx != 0:
                nodes.append(x)
                weights.append(wx)
        lo = hi
    return nodes, weights


def recurrence(rho, rows=ROWS, **rule):
    """(N, [(a_k, b_k, c_k) for k < rows]) of the basis at this rho."""
    xs, ws = weight_rule(mp.mpf(rho), **rule)
    ys = [x * x for x in xs]
    total = mp.fsum(ws)
    norm = 1 / mp.sqrt(total)
    # Orthonormal polynomial values on the nodes, under the normalised measure ws / total.
    ws = [w / total for w in ws]
    prev = [mp.mpf(0)] * len(ys)
    cur = [mp.mpf(1)] * len(ys)
    alpha = mp.mpf(0)
    out = []
    for _ in range(rows):
        beta = mp.fsum(w * y * p * p for w, y, p in zip(ws, ys, cur))
        nxt = [(y - beta) * p - alpha * q for y, p, q in zip(ys, cur, prev)]
        alpha_next = mp.sqrt(mp.fsum(w * v * v for w, v in zip(ws, nxt)))
        out.append((1 / alpha_next, -beta, -alpha))
        prev, cur = cur, [v / alpha_next for v in nxt]
        alpha = alpha_next
    return norm, out


def node_angles():
    """The TERMS interpolation angles theta_j = j pi / (2 (TERMS - 1)): rho from 0.8 down to 0."""
    m = TERMS - 1
    return [j * mp.pi / (2 * m) for j in range(TERMS)]


def cosine_coefficients(values):
    """Coefficients E_e (e < TERMS) of the cosine series sum_e E_e cos(2 e theta) that takes
    `values` at node_angles() (the discrete cosine transform on the Chebyshev extreme points of
    u = cos 2 theta; end points and the last coefficient carry half weight)."""
    m = TERMS - 1
    coeffs = []
    for e in range(TERMS):
        s = mp.fsum((mp.mpf(1) / 2 if j in (0, m) else 1) * v * mp.cos(e * j * mp.pi / m)
                    for j, v in enumerate(values))
        coeffs.append(s * (1 if e in (0, m) else 2) / m)
    return coeffs


def expansion_table(rows=ROWS, dps=40, **rule):
    """(n_e, E) with E[k][m][e] for k < rows, m = 0, 1, 2 (a, b, c), e < TERMS."""
    with mp.workdps(dps):
        samples = [recurrence(RHO_MAX * mp.cos(theta), rows, **rule) for theta in node_angles()]
        norm = cosine_coefficients([s[0] for s in samples])
        table = [[cosine_coefficients([s[1][k][m] for s in samples]) for m in range(3)]
                 for k in range(rows)]
        return [float(v) for v in norm], [[[float(v) for v in block] for block in row]
                                          for row in table]


def main():
    norm, table = expansion_table()
    out = sys.stdout
    del norm  # the normalisation series is a fixed table of the format, kept in the C++ source
    out.write("// Generated by tools/gen_mlip4_cinf_table.py; regenerate with\n"
              "//   python tools/gen_mlip4_cinf_table.py > src/descriptors/mtp/mlip4_cinf_table.inc\n"
              "// Cosine-series coefficients (e = 0 ... 25) of the RadialBasisCinf recurrence\n"
              "// coefficients a_k, b_k, c_k as functions of theta, rho = mindist/maxdist = 0.8 cos(theta).\n")
    out.write("// [k][a, b, c][e]\n")
    out.write("inline constexpr double cinf_recurrence_series[21][3][26] = {\n")
    for k, row in enumerate(table):
        out.write(f"    {{  // k = {k}\n")
        for block in row:
            out.write("        {" + ", ".join(repr(v) for v in block) + "},\n")
        out.write("    },\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
