"""Radial bases for :class:`_descriptor_cpp.SoapCalculator`, so that a working SOAP needs only
``r_cut``, ``n_max``, ``l_max`` and ``sigma``.

Two bases, matching the calculator's ``radial_basis`` codes:

* :func:`gto_basis` (code 0) -- Gaussian-type functions ``g_nl(r) = sum_n' beta[l][n][n'] r^l
  exp(-alpha_ln' r^2)``, made orthonormal (``int g_nl g_n'l r^2 dr = delta``) by the symmetric
  (Loewdin) construction ``beta = S^(-1/2)`` of their overlap matrix ``S``.
* :func:`polynomial_basis` (code 1) -- polynomials ``(r_cut - r)^(n+2)`` that vanish smoothly at
  the cutoff, tabulated on a Gauss-Legendre grid on ``[0, r_cut]`` and made orthonormal, again
  symmetrically, under the grid's own quadrature.

:func:`make_soap_options` fills a complete ``SoapOptions`` from these.
"""

from __future__ import annotations

import math

import numpy as np


def gto_exponents(r_cut: float, n_max: int, decay: float = 1e-3) -> np.ndarray:
    """Exponents alpha_n, n = 0 .. n_max-1, shared by every angular degree.

    The n-th Gaussian exp(-alpha_n r^2) falls to ``decay`` (1e-3) at the radius
    r_n = r_cut (n + 1) / n_max, so the raw functions reach evenly spaced distances from
    r_cut / n_max out to the cutoff itself: the short ones resolve the first coordination shell,
    the widest one still sees the density at r_cut. Evenly spaced reaches (rather than, say,
    geometric widths) keep neighbouring exponents in a ratio of at most 4 and at least
    ((n_max)/(n_max-1))^2, so the overlap matrix stays well conditioned for the n_max used in
    practice while the set still spans the whole cutoff sphere.
    """
    if not (r_cut > 0 and math.isfinite(r_cut)) or n_max < 1:
        raise ValueError("r_cut must be positive and finite and n_max at least 1")
    reach = r_cut * np.arange(1, n_max + 1) / n_max
    return -math.log(decay) / reach**2


def _inverse_sqrt(s: np.ndarray) -> np.ndarray:
    """S^(-1/2) of a symmetric positive-definite overlap with unit diagonal, by the library's
    own Loewdin routine (the one the calculators use for their radial bases).

    Its singularity test is absolute (eigenvalues <= 2^-52); a basis builder needs a relative
    one, because the rounding of S^(-1/2) grows like the condition number: overlaps whose
    smallest eigenvalue is at most 1e-13 of the largest are refused here."""
    import _descriptor_cpp

    values = np.linalg.eigvalsh(s)
    if values.min() <= 1e-13 * values.max():
        raise ValueError("radial overlap matrix is singular, lower n_max")
    return _descriptor_cpp._overlap_inverse_sqrt(s)


def gto_basis(r_cut: float, n_max: int, l_max: int, decay: float = 1e-3):
    """``(alphas, betas)`` of the Gaussian-type basis, as flat lists in the calculator's layout:
    alphas[l*N + n] and betas[(l*N + n)*N + n'].

    For degree l the raw functions r^l exp(-alpha_n r^2) have the overlap
    S_nn' = Gamma(l + 3/2) / (2 (alpha_n + alpha_n')^(l + 3/2)) on [0, inf) with weight r^2.
    The raw functions are first scaled to unit norm (D = diag(S)^(1/2); their norms differ by
    many orders of magnitude at high l), then made orthonormal symmetrically:
    beta[l] = (D^-1 S D^-1)^(-1/2) D^-1."""
    alpha = gto_exponents(r_cut, n_max, decay)
    alphas, betas = [], []
    for l in range(l_max + 1):
        total = alpha[:, None] + alpha[None, :]
        s = math.gamma(l + 1.5) / (2.0 * total ** (l + 1.5))
        d = np.sqrt(np.diag(s))
        w = _inverse_sqrt(s / d[:, None] / d[None, :]) / d[None, :]
        alphas.extend(alpha.tolist())
        betas.extend(w.ravel().tolist())
    return alphas, betas


def polynomial_basis(r_cut: float, n_max: int, sigma: float, grid_points: int | None = None):
    """``(radial_grid, radial_weights, radial_values)`` of the polynomial basis.

    The grid is Gauss-Legendre on [0, r_cut] with ``grid_points`` nodes; by default enough to
    integrate the overlaps exactly (n_max + 3) and to sample a Gaussian of width sigma about
    three times per sigma (3 r_cut / sigma). radial_values[n*G + k] is the n-th orthonormal
    function at node k."""
    if not (sigma > 0 and math.isfinite(sigma)):
        raise ValueError("sigma must be positive and finite")
    if not (r_cut > 0 and math.isfinite(r_cut)) or n_max < 1:
        raise ValueError("r_cut must be positive and finite and n_max at least 1")
    if grid_points is None:
        grid_points = max(n_max + 3, int(math.ceil(3.0 * r_cut / sigma)))
    x, w = np.polynomial.legendre.leggauss(grid_points)
    r = 0.5 * r_cut * (x + 1.0)
    w = 0.5 * r_cut * w
    raw = np.array([(r_cut - r) ** (n + 2) for n in range(n_max)])  # (N, G)
    # Symmetric orthonormalisation through the SVD of the weighted table of the unit-norm raw
    # functions, A = diag(sqrt(w r^2)) raw^T / norms = U s V^T: S = A^T A, so
    # S^(-1/2) = V s^-1 V^T without ever squaring the condition number.
    scale = np.sqrt(w * r * r)
    table = scale[:, None] * raw.T
    norms = np.linalg.norm(table, axis=0)
    u, s, vt = np.linalg.svd(table / norms, full_matrices=False)
    if s.min() <= 1e-12 * s.max():
        raise ValueError("radial overlap matrix is singular, lower n_max")
    values = ((vt.T / s) @ vt) @ (raw / norms[:, None])
    return r.tolist(), w.tolist(), values.ravel().tolist()


def make_soap_options(species, r_cut: float = 6.0, n_max: int = 8, l_max: int = 6,
                      sigma: float = 0.5, basis: str = "gto", compression: int = 0,
                      average: str | None = None, species_weights=None, grid_points=None):
    """A ready ``SoapOptions``: species channels in the given order, unit species weights
    unless given, and the radial basis ``"gto"`` (:func:`gto_basis`) or ``"polynomial"``
    (:func:`polynomial_basis`). ``average`` is None (one row per atom), ``"inner"`` or
    ``"outer"``; pass the matching ``inner_average``/``outer_average`` to ``compute`` (see
    :func:`averaging_arguments`)."""
    import _descriptor_cpp as dc

    options = dc.SoapOptions()
    options.species = [int(z) for z in species]
    options.r_cut = float(r_cut)
    options.n_max = int(n_max)
    options.l_max = int(l_max)
    options.sigma = float(sigma)
    options.compression = int(compression)
    options.species_weights = ([1.0] * len(options.species) if species_weights is None
                               else [float(x) for x in species_weights])
    if basis == "gto":
        options.radial_basis = 0
        options.alphas, options.betas = gto_basis(r_cut, n_max, l_max)
    elif basis == "polynomial":
        options.radial_basis = 1
        grid, weights, values = polynomial_basis(r_cut, n_max, sigma, grid_points)
        options.radial_grid, options.radial_weights, options.radial_values = grid, weights, values
    else:
        raise ValueError("basis must be 'gto' or 'polynomial'")
    if average not in (None, "inner", "outer"):
        raise ValueError("average must be None, 'inner' or 'outer'")
    options.inner_average = average == "inner"
    options.outer_average = average == "outer"
    return options


def averaging_arguments(options) -> dict:
    """The ``inner_average``/``outer_average`` keyword arguments of ``SoapCalculator.compute``
    that match ``options`` (the arguments choose per-structure or per-atom rows, the options
    how rows are averaged; the call refuses arguments asking for the other kind of rows)."""
    return {"inner_average": bool(options.inner_average),
            "outer_average": bool(options.outer_average)}
