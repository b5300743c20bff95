/*
 * Turns a radial-basis class name and its JSON parameters into constants stored in the model, then
 * computes each pair's basis values from those constants. setup_radial_basis must run before any
 * evaluation. It sets radial_kind, mindist, maxdist, maxdist_sq, inner_limit_sq, recurrence,
 * exponent, norm and damping_params, and radial_terms reads only these fields and basis_size. Both
 * public evaluators call the one radial_terms template, so values and derivatives come from the
 * same arithmetic. Fixed tables supply the recurrence coefficients: Vdw uses them directly, and
 * Cinf gets them as cosine series in theta.
 */
#include "descriptors/mtp/mlip4_radial_basis.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "descriptors/mtp/mlip4_json.hpp"
#include "descriptors/mtp/native_mtp4_model.hpp"

namespace veltrane::mtp4 {

namespace {

#include "descriptors/mtp/mlip4_cinf_table.inc"

// RadialBasisVdw recurrence (a_k, b_k, c_k); row 0 is never used by the evaluation.
constexpr double vdw_recurrence[max_radial_basis_size][3] = {
    {0.0, 0.0, 0.0},
    {8.872487187883284, -0.5422673965908963, 0.0},
    {6.792512682983876, -0.5091137723402054, -0.11270796776868278},
    {5.972002400505755, -0.49087114241565555, -0.14722092496126352},
    {5.530598320075912, -0.48035575337826497, -0.16744802378433613},
    {5.255319423424717, -0.4740985766689242, -0.1808122633621807},
    {5.067596302630623, -0.47032060045247903, -0.19028339087109822},
    {4.9315709616362255, -0.46805169339824887, -0.19733221438355172},
    {4.82855147527615, -0.46673400566672774, -0.2027751415885972},
    {4.74785129937756, -0.4660322465482525, -0.2071014475294185},
    {4.682927545738707, -0.46573736030877994, -0.21062159215708787},
    {4.629555818318056, -0.4657149683071808, -0.21354163399558965},
    {4.584890170484104, -0.46587647915647734, -0.21600344379545805},
    {4.546945216517202, -0.4661622475210167, -0.2181077327517342},
    {4.514294869328139, -0.4665314145160493, -0.21992787517373352},
    {4.4858890321049545, -0.466955593424251, -0.22151853809869307},
    {4.460937755716289, -0.46741484165219815, -0.22292125214046166},
    {4.438835621855327, -0.4678950315618141, -0.22416811324448324},
    {4.419110980184993, -0.46838609928224884, -0.22528430543278916},
    {4.401391023970225, -0.4688808571975269, -0.2262898588616433},
    {4.385377236254711, -0.4693741757292287, -0.2272008995687825},
};

// RadialBasisCinf normalisation N(rho) = sum_e n_e cos(2 e theta), rho = 0.8 cos(theta).
constexpr double cinf_norm_series[26] = {
    6.598475130317484,       -4.486925113119175,      0.7496714847137209,
    -0.08441513980264906,    0.006887063375835999,    -0.00047838567375194243,
    2.2093325830418913e-05,  -1.8454904855839844e-06, -8.554433936835119e-08,
    -2.982686951740625e-08,  -5.892365949133273e-09,  -1.2802527652642414e-09,
    -2.777453642358751e-10,  -6.094063790876926e-11,  -1.348085858745822e-11,
    -3.004282842016014e-12,  -6.739089630156531e-13,  -1.520525930680874e-13,
    -3.4487286159652e-14,    -7.8591405857736e-15,    -1.7986686386677e-15,
    -4.13261515722e-16,      -9.53039079889e-17,      -2.21086369711e-17,
    -5.392575066e-18,        -1.19016224866e-18,
};

// sum_e c[e] cos(2 e theta), accumulated from the smallest terms (e = 25) down.
double cosine_series(const double* c, double theta) {
    // c must hold at least 26 coefficients, indices 0 to 25.
    double s = 0.0;
    for (int e = 25; e >= 0; --e) s += c[e] * std::cos(2.0 * e * theta);
    return s;
}

// Default radii table of RadialBasisVdwDamped: p0, p1, then one radius per species (two).
constexpr double default_damping[] = {-0.33528, 2.86229, 1.001, 1.452};

}  // namespace

void setup_radial_basis(NativeMtp4Model& m, const std::string& name, const Mtp4Json& params) {
    m.radial_basis_type = name;
    const std::int32_t B = m.basis_size;
    // This class reads "cutoff" instead of mindist/maxdist and returns before maxdist_sq and
    // inner_limit_sq are set, because its evaluation uses neither.
    if (name == "RadialBasisVdwDamped") {
        m.radial_kind = RadialKind::vdw_damped;
        m.maxdist = params.member("cutoff").as_finite();
        m.mindist = 0.0;
        // A present "params" array replaces the whole default table; an empty one leaves fewer
        // than two entries and is refused below.
        if (const std::optional<Mtp4Json> p = params.find("params")) {
            m.damping_params.clear();
            for (const Mtp4Json v : p->elements()) m.damping_params.push_back(v.as_finite());
        } else {
            m.damping_params.assign(std::begin(default_damping), std::end(default_damping));
        }
        // Only B = 1 or 2 are allowed because evaluation computes just the r^6 and r^8 terms;
        // whether the radii cover every species is checked per pair during evaluation.
        if (!(B == 1 || B == 2) || !(m.maxdist > 0.0) || m.damping_params.size() < 2) {
            throw std::invalid_argument("invalid MLIP-4 RadialBasisVdwDamped parameters");
        }
        // Zero rows keep one recurrence row per basis function for every kind, though this kind
        // never reads them.
        m.recurrence.assign(static_cast<std::size_t>(B), {0.0, 0.0, 0.0});
        return;
    }
    m.mindist = params.member("mindist").as_finite();
    m.maxdist = params.member("maxdist").as_finite();
    // B up to max_radial_basis_size matches the rows of the fixed tables; the negated tests also
    // refuse a NaN.
    if (B < 1 || B > max_radial_basis_size || !(m.mindist >= 0.0) || !(m.mindist < m.maxdist)) {
        throw std::invalid_argument("invalid MLIP-4 radial basis parameters");
    }
    // Kept squared so every evaluation can compare r2 against it without a square root.
    m.maxdist_sq = m.maxdist * m.maxdist;
    m.recurrence.assign(static_cast<std::size_t>(B), {0.0, 0.0, 0.0});
    if (name == "RadialBasisVdw") {
        // With mindist 0, x = mindist^2 / r2 would be 0 for every r and the plateau limit would be
        // 0.
        if (!(m.mindist > 0.0)) throw std::invalid_argument("RadialBasisVdw requires mindist > 0");
        m.radial_kind = RadialKind::vdw;
        for (std::int32_t k = 0; k < B; ++k) {
            // Rows 0 to B-1 are copied, but evaluation starts at row 1, and row 1's c_k is zero.
            m.recurrence[k] = {vdw_recurrence[k][0], vdw_recurrence[k][1], vdw_recurrence[k][2]};
        }
        // The plateau covers r <= sqrt(1.02) mindist, about 1.00995 mindist; for mindist 2,
        // inner_limit_sq = 4.08.
        m.inner_limit_sq = 1.02 * (m.mindist * m.mindist);
    } else if (name == "RadialBasisCinf") {
        m.radial_kind = RadialKind::cinf;
        const double rho = m.mindist / m.maxdist;
        // The tables cover rho = 0.8 cos(theta) only; beyond 0.8 arccos is undefined and every
        // constant would be NaN, so such a basis is refused instead of giving NaN descriptors.
        if (!(1.25 * rho <= 1.0)) {
            throw std::invalid_argument("RadialBasisCinf requires mindist <= 0.8 * maxdist");
        }
        // Example: mindist 2.5, maxdist 5 gives rho 0.5, inner_limit_sq = 49.5 * 25 / 50 = 24.75,
        // so values are zero from r of about 4.975; exponent = -2 * 0.75 = -1.5.
        m.inner_limit_sq = (49.0 + rho) * m.maxdist_sq / 50.0;
        m.exponent = -2.0 * (1.0 - rho * rho);
        // 1.25 rho lies in [0, 1] here, so theta lies in [0, pi/2].
        const double theta = std::acos(1.25 * rho);
        for (std::int32_t k = 0; k < B; ++k) {
            // Each of the three coefficients of row k is its own 26-term cosine series evaluated
            // at the same theta.
            for (int c = 0; c < 3; ++c) m.recurrence[k][c] = cosine_series(cinf_recurrence_series[k][c], theta);
        }
        m.norm = cosine_series(cinf_norm_series, theta);
    } else if (name == "RadialBasisChebyshev") {
        // Chebyshev needs only mindist, maxdist and maxdist_sq, so its recurrence rows stay zero.
        m.radial_kind = RadialKind::chebyshev;
    } else {
        // The model's mindist, maxdist and maxdist_sq have already been written when this throws.
        throw std::invalid_argument("unsupported native MLIP-4 radial basis JSON class");
    }
}

namespace {

// Z_k, and with `Derivative` dZ_k/dr (the values keep their bits).
template <bool Derivative>
void radial_terms(const NativeMtp4Model& m, double r2, std::int32_t i, std::int32_t j, double* Z, double* dZ) {
    const std::int32_t B = m.basis_size;
    // For the value-only instantiation this lambda is empty, so a null dZ is never touched.
    auto zero_derivative = [&] {
        if constexpr (Derivative) {
            for (std::int32_t k = 0; k < B; ++k) dZ[k] = 0.0;
        }
    };
    switch (m.radial_kind) {
        case RadialKind::chebyshev: {
            if (r2 >= m.maxdist_sq) {
                for (std::int32_t k = 0; k < B; ++k) Z[k] = 0.0;
                zero_derivative();
                return;
            }
            const double r = std::sqrt(r2);
            const double delta = r - m.maxdist;
            // Example: mindist 2, maxdist 5: r = 3.5 gives xi = 0, and r = 5 gives xi = 1.
            const double xi = (2.0 * r - (m.maxdist + m.mindist)) / (m.maxdist - m.mindist);
            // Z_0 is the cutoff envelope; because the Chebyshev recurrence is linear, running it
            // on Z_k gives T_k(xi) times the envelope.
            Z[0] = delta * delta;
            if (B > 1) Z[1] = xi * Z[0];
            for (std::int32_t k = 2; k < B; ++k) Z[k] = 2.0 * xi * Z[k - 1] - Z[k - 2];
            if constexpr (Derivative) {
                const double dxi = 2.0 / (m.maxdist - m.mindist);
                dZ[0] = 2.0 * delta;
                if (B > 1) dZ[1] = dxi * Z[0] + xi * dZ[0];
                // Product rule on the recurrence, with dxi/dr constant.
                for (std::int32_t k = 2; k < B; ++k) dZ[k] = 2.0 * dxi * Z[k - 1] + 2.0 * xi * dZ[k - 1] - dZ[k - 2];
            }
            return;
        }
        case RadialKind::vdw: {
            // Everything is zeroed first so that each early return leaves zeros past Z_0.
            for (std::int32_t k = 0; k < B; ++k) Z[k] = 0.0;
            zero_derivative();
            // Inside the plateau only Z_0 is nonzero, a constant 2.5, so all derivatives are zero.
            if (r2 <= m.inner_limit_sq) {
                Z[0] = 2.5;
                return;
            }
            if (r2 >= m.maxdist_sq) return;
            const double x = m.mindist * m.mindist / r2;
            // Here x < 1/1.02, so 1/(x - 1) lies in (-50, -1), w lies in (e^-50, e^-1), and t lies
            // in (0, 1).
            const double w = std::exp(1.0 / (x - 1.0));
            const double t = 1.0 - 2.718281828459045 * w;
            Z[0] = 2.5 * (t * t * t);
            // Derivatives with respect to x first, then times dx/dr = -2 x / r.
            const double dw = -w / ((x - 1.0) * (x - 1.0));
            if constexpr (Derivative) dZ[0] = 7.5 * (t * t) * (-2.718281828459045 * dw);
            if (B >= 2) {
                Z[1] = 102.29506754983308 * (x * x * x) * w;
                if constexpr (Derivative) dZ[1] = 102.29506754983308 * (3.0 * (x * x) * w + (x * x * x) * dw);
                // The first step starts the family from Z_1 alone (c_1 is zero).
                for (std::int32_t k = 1; k + 1 < B; ++k) {
                    // prev is 0 on the first step, so the plateau term Z_0 never feeds the family.
                    const double prev = k == 1 ? 0.0 : Z[k - 1];
                    const auto& r = m.recurrence[k];
                    Z[k + 1] = r[0] * ((x + r[1]) * Z[k] + r[2] * prev);
                    if constexpr (Derivative) {
                        const double dprev = k == 1 ? 0.0 : dZ[k - 1];
                        dZ[k + 1] = r[0] * (Z[k] + (x + r[1]) * dZ[k] + r[2] * dprev);
                    }
                }
            }
            if constexpr (Derivative) {
                // The chain factor dx/dr = -2x/r is applied once at the end, so the loop can work
                // in x throughout.
                const double dx = -2.0 * x / std::sqrt(r2);
                for (std::int32_t k = 0; k < B; ++k) dZ[k] *= dx;
            }
            return;
        }
        case RadialKind::vdw_damped: {
            const auto& p = m.damping_params;
            // Radii start at p[2]; the default table covers species 0 and 1 only.
            if (static_cast<std::size_t>(2 + i) >= p.size() || static_cast<std::size_t>(2 + j) >= p.size()) {
                throw std::invalid_argument("RadialBasisVdwDamped params do not cover MLIP-4 species");
            }
            const double base = (p[2 + i] + p[2 + j]) * p[0] + p[1];
            // s = base^2 makes s^3 and s^4 pair with r2^3 = r^6 and r2^4 = r^8.
            const double s = base * base;
            Z[0] = 100.0 / (r2 * r2 * r2 + s * s * s);
            if (B == 2) Z[1] = 100.0 / (r2 * r2 * r2 * r2 + s * s * s * s);
            if constexpr (Derivative) {
                // d/dr = 2 r d/dr2.
                const double r = std::sqrt(r2);
                const double d6 = r2 * r2 * r2 + s * s * s;
                dZ[0] = -100.0 * 3.0 * (r2 * r2) / (d6 * d6) * 2.0 * r;
                if (B == 2) {
                    const double d8 = r2 * r2 * r2 * r2 + s * s * s * s;
                    dZ[1] = -100.0 * 4.0 * (r2 * r2 * r2) / (d8 * d8) * 2.0 * r;
                }
            }
            return;
        }
        case RadialKind::cinf: {
            // The values vanish from inner_limit_sq on, just inside maxdist^2, where the
            // exponential factor is already tiny.
            if (r2 >= m.inner_limit_sq) {
                for (std::int32_t k = 0; k < B; ++k) Z[k] = 0.0;
                zero_derivative();
                return;
            }
            const double y = r2 / m.maxdist_sq;
            Z[0] = m.norm * std::exp(m.exponent / (1.0 - y));
            // Derivatives with respect to y first, then times dy/dr = 2 r / maxdist^2.
            if constexpr (Derivative) dZ[0] = Z[0] * m.exponent / ((1.0 - y) * (1.0 - y));
            // Unlike the Vdw loop, prev is updated on every step, so Z_1 = a_0 (y + b_0) Z_0.
            double prev = 0.0, dprev = 0.0;
            for (std::int32_t k = 0; k + 1 < B; ++k) {
                const auto& r = m.recurrence[k];
                Z[k + 1] = r[0] * ((y + r[1]) * Z[k] + r[2] * prev);
                prev = Z[k];
                if constexpr (Derivative) {
                    dZ[k + 1] = r[0] * (Z[k] + (y + r[1]) * dZ[k] + r[2] * dprev);
                    dprev = dZ[k];
                }
            }
            if constexpr (Derivative) {
                const double dy = 2.0 * std::sqrt(r2) / m.maxdist_sq;
                for (std::int32_t k = 0; k < B; ++k) dZ[k] *= dy;
            }
            return;
        }
    }
}

}  // namespace

// nullptr is passed for dZ; this instantiation never reads it.
void evaluate_radial_basis(const NativeMtp4Model& m, double r2, std::int32_t i, std::int32_t j, double* Z) {
    radial_terms<false>(m, r2, i, j, Z, nullptr);
}

void evaluate_radial_basis_with_derivative(const NativeMtp4Model& m, double r2, std::int32_t i, std::int32_t j,
                                           double* Z, double* dZ) {
    radial_terms<true>(m, r2, i, j, Z, dZ);
}

}  // namespace veltrane::mtp4
