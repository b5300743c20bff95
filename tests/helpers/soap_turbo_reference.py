"""Independent SOAPTurbo reference: every integral by numerical quadrature.

The radial basis functions, their overlaps and the projections of one smeared neighbour are
integrated with scipy's adaptive quadrature; the orthonormalisation uses numpy's symmetric
eigensolver; the angular factors are integrals over the unit sphere (Gauss-Legendre in
cos(theta) times the trapezoidal rule in phi) of the Gaussian restricted to the sphere through
the neighbour, against scipy's complex spherical harmonics. Only the definitions are shared
with the library: the raw functions, the growing widths and weights, and the power spectrum.

Lengths in the radial integrals are in units of rcut_hard (x = r / r_h).
"""

import math
from dataclasses import dataclass, field

import numpy as np
from scipy.integrate import quad
from scipy.special import sph_harm_y

import _descriptor_cpp as dc


@dataclass
class TurboSettings:
    species: list
    alpha_max: list
    sigma_r: list
    sigma_t: list
    sigma_r_scaling: list = None
    sigma_t_scaling: list = None
    amplitude_scaling: list = None
    central_weight: list = None
    l_max: int = 4
    rcut_hard: float = 5.0
    rcut_soft: float = 4.5
    nf: float = 4.0
    radial_enhancement: int = 0
    basis: int = 0
    compression: str = ""
    central_species: list = field(default_factory=list)

    def __post_init__(self):
        n = len(self.species)
        for name in ("sigma_r_scaling", "sigma_t_scaling", "amplitude_scaling"):
            if getattr(self, name) is None:
                setattr(self, name, [0.0] * n)
        if self.central_weight is None:
            self.central_weight = [1.0] * n

    def options(self):
        o = dc.SoapTurboOptions()
        o.species = list(self.species)
        o.alpha_max = list(self.alpha_max)
        o.central_species = list(self.central_species)
        o.atom_sigma_r = list(self.sigma_r)
        o.atom_sigma_r_scaling = list(self.sigma_r_scaling)
        o.atom_sigma_t = list(self.sigma_t)
        o.atom_sigma_t_scaling = list(self.sigma_t_scaling)
        o.amplitude_scaling = list(self.amplitude_scaling)
        o.central_weight = list(self.central_weight)
        o.l_max = self.l_max
        o.rcut_hard = self.rcut_hard
        o.rcut_soft = self.rcut_soft
        o.nf = self.nf
        o.radial_enhancement = self.radial_enhancement
        o.basis = self.basis
        o.compression = self.compression
        return o


def _integrate(f, a, b, points=None):
    value, _ = quad(f, a, b, epsabs=1e-15, epsrel=1e-13, limit=400, points=points)
    return value


def polynomial(k):
    norm = math.sqrt(2 * k + 7)
    return lambda x: norm * (1.0 - x) ** (k + 3) if x <= 1.0 else 0.0


def gaussian_function(sigma_g):
    amp = math.sqrt(2.0 / sigma_g) / math.pi ** 0.25
    return lambda x: amp * math.exp(-x * x / (2 * sigma_g * sigma_g))


class RadialReference:
    """Raw functions of one species, their overlap S (by quadrature) and W = S^(-1/2)."""

    def __init__(self, alpha_max, gaussian, sigma_g):
        self.gaussian = gaussian
        self.polys = [polynomial(k) for k in range(alpha_max - 1 if gaussian else alpha_max)]
        self.functions = list(self.polys)
        if gaussian:
            self.phi_g = gaussian_function(sigma_g)
            self.functions.append(self.phi_g)
        n = len(self.functions)
        s = np.empty((n, n))
        for i in range(n):
            for j in range(i, n):
                upper = math.inf if (gaussian and i == j == n - 1) else 1.0
                s[i, j] = s[j, i] = _integrate(lambda x: self.functions[i](x) * self.functions[j](x), 0.0, upper)
        self.overlap = s
        values, vectors = np.linalg.eigh(s)
        self.w = (vectors / np.sqrt(values)) @ vectors.T

    def projections(self, centre, width, density_hard, density_soft, d, soft):
        """<phi_k|density> of a Gaussian density of the given centre and width: polynomials
        over [0, d] (plus the filtered soft region [d, 1] when `soft`), the Gaussian function
        over [0, inf) of the unfiltered density (which is negligible beyond centre + 40
        widths)."""
        hint = lambda a, b: [centre] if a < centre < b else None
        q = []
        for phi in self.polys:
            value = _integrate(lambda x: phi(x) * density_hard(x), 0.0, d, hint(0.0, d))
            if soft:
                value += _integrate(lambda x: phi(x) * density_soft(x), d, 1.0, hint(d, 1.0))
            q.append(value)
        if self.gaussian:
            upper = centre + 40.0 * width
            q.append(_integrate(lambda x: self.phi_g(x) * density_hard(x), 0.0, upper, hint(0.0, upper)))
        return np.array(q)


def radial_coefficients(settings, basis_ref, s, r, centre):
    """R_i of one contribution of species s at distance r (absolute units)."""
    rh = settings.rcut_hard
    d = settings.rcut_soft / rh
    if r >= rh:
        return None
    x0 = r / rh
    sigma = settings.sigma_r_scaling[s] * x0 + settings.sigma_r[s] / rh
    g = 1.0 / sigma
    if settings.amplitude_scaling[s] != 0.0:
        b = 1 - 3 * x0**2 + 2 * x0**3
        if b <= 1e-10:
            return None
        g *= b ** settings.amplitude_scaling[s]
    if centre:
        g *= settings.central_weight[s]
    if settings.radial_enhancement == 1:
        g *= math.sqrt(2 / math.pi) * sigma + x0
    elif settings.radial_enhancement == 2:
        g *= 2 * math.sqrt(2 / math.pi) * sigma * x0 + x0 * x0 + sigma * sigma
    if g == 0.0:
        return None
    gauss = lambda x: math.exp(-(x - x0) ** 2 / (2 * sigma * sigma))
    if settings.basis == 1 and centre:
        # the centre's own Gaussian, projected on every function without the soft filter
        q = basis_ref.projections(x0, sigma, gauss, None, 1.0, False)
    else:
        filt = (1 - d) / settings.nf
        soft = d != 1.0 and d - x0 < 4 * sigma
        q = basis_ref.projections(x0, sigma, gauss,
                                  lambda x: gauss(x) * math.exp(-(x - d) ** 2 / (2 * filt * filt)), d, soft)
    return math.sqrt(rh) * (basis_ref.w @ (g * q))


class SphereQuadrature:
    """Nodes and weights on the unit sphere with the conjugated harmonics Y*_lm, m >= 0."""

    def __init__(self, l_max, n_theta=240, n_phi=480):
        t, wt = np.polynomial.legendre.leggauss(n_theta)
        phi = np.arange(n_phi) * 2 * np.pi / n_phi
        theta = np.arccos(t)
        tt, pp = np.meshgrid(theta, phi, indexing="ij")
        self.weights = (wt[:, None] * np.full(n_phi, 2 * np.pi / n_phi)[None, :]).ravel()
        self.points = np.stack([np.sin(tt) * np.cos(pp), np.sin(tt) * np.sin(pp), np.cos(tt)], -1).reshape(-1, 3)
        self.lm = [(l, m) for l in range(l_max + 1) for m in range(l + 1)]
        self.ystar = np.array([np.conj(sph_harm_y(l, m, tt, pp)).ravel() for l, m in self.lm])

    def smeared(self, direction, beta):
        """integral over the sphere of exp(-beta (1 - u.u')) Y*_lm(u') for unit u."""
        f = np.exp(-beta * (1.0 - self.points @ direction)) * self.weights
        return self.ystar @ f


def expansion(settings, quadrature, centre_species, neighbours):
    """Coefficients c[n, lm] of one centre; neighbours: list of (species index, vector)."""
    refs = [RadialReference(a, settings.basis == 1, settings.sigma_r[s] / settings.rcut_hard)
            for s, a in enumerate(settings.alpha_max)]
    first = np.concatenate([[0], np.cumsum(settings.alpha_max)])
    c = np.zeros((first[-1], len(quadrature.lm)), complex)
    rh = settings.rcut_hard
    entries = [(centre_species, np.zeros(3), True)] + [(s, np.asarray(v, float), False) for s, v in neighbours]
    for s, v, centre in entries:
        r = float(np.linalg.norm(v))
        radial = radial_coefficients(settings, refs[s], s, r, centre)
        if radial is None:
            continue
        sigma_t = settings.sigma_t_scaling[s] * r + settings.sigma_t[s]
        k = rh * rh / (sigma_t * sigma_t)
        if r == 0.0:
            # the sphere through the centre is a point: only l = 0 survives, Y_00 = 1/sqrt(4 pi)
            ang = np.array([4 * np.pi / math.sqrt(4 * np.pi) if l == 0 else 0.0 for l, m in quadrature.lm])
        else:
            ang = quadrature.smeared(v / r, (r / sigma_t) ** 2)
        c[first[s]:first[s + 1]] += k * radial[:, None] * ang[None, :]
    return c


def _pair_spectrum(a, b, lm, l_max):
    """sum over -l..l of Re(a_lm conj b_lm) for a real density: m = 0 once, m > 0 twice."""
    out = np.zeros(l_max + 1)
    for idx, (l, m) in enumerate(lm):
        out[l] += (1.0 if m == 0 else 2.0) * np.real(a[idx] * np.conj(b[idx]))
    return out


def raw_spectrum(c, lm, l_max):
    n = c.shape[0]
    rows = []
    for i in range(n):
        for j in range(i, n):
            rows.append((1.0 if i == j else math.sqrt(2.0)) * _pair_spectrum(c[i], c[j], lm, l_max))
    return np.concatenate(rows) if rows else np.zeros(0)


def compressed_spectrum(c, lm, l_max, alpha, n_species, recipe):
    """x_y recipes by what they mean: digit 0 sums the coefficients over that index (radial
    function x, species y), 2 keeps it on both sides (a symmetric spectrum of the summed
    coefficients), 1 keeps it on the left side only, so the feature is <left group, right
    group> over all pairs."""
    x, y = int(recipe[0]), int(recipe[2])
    alpha_of = np.arange(c.shape[0]) % alpha
    species_of = np.arange(c.shape[0]) // alpha
    left_a = alpha if x else 1
    left_s = n_species if y else 1
    right_a = alpha if x == 2 else 1
    right_s = n_species if y == 2 else 1
    left = np.zeros((left_a * left_s, c.shape[1]), complex)
    right = np.zeros((right_a * right_s, c.shape[1]), complex)
    for n in range(c.shape[0]):
        left[(alpha_of[n] % left_a) + left_a * (species_of[n] % left_s)] += c[n]
        right[(alpha_of[n] % right_a) + right_a * (species_of[n] % right_s)] += c[n]
    if x != 1 and y != 1:
        return raw_spectrum(left, lm, l_max)
    return np.concatenate([_pair_spectrum(u, v, lm, l_max) for u in left for v in right])


def normalised(row):
    norm = np.linalg.norm(row)
    return row / norm if norm >= 1e-5 else row


def reference_row(settings, quadrature, centre_species, neighbours):
    c = expansion(settings, quadrature, centre_species, neighbours)
    recipe = settings.compression.lower()
    if recipe in ("", "off", "none"):
        row = raw_spectrum(c, quadrature.lm, settings.l_max)
    elif recipe == "trivial":
        first = set(np.concatenate([[0], np.cumsum(settings.alpha_max)[:-1]]).tolist())
        raw = raw_spectrum(c, quadrature.lm, settings.l_max).reshape(-1, settings.l_max + 1)
        pairs = [(i, j) for i in range(c.shape[0]) for j in range(i, c.shape[0])]
        row = np.concatenate([raw[k] for k, (i, j) in enumerate(pairs) if i in first or j in first])
    else:
        row = compressed_spectrum(c, quadrature.lm, settings.l_max, settings.alpha_max[0],
                                  len(settings.species), recipe)
    return normalised(row)
