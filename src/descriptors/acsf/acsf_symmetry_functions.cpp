#include "descriptors/acsf/acsf_symmetry_functions.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace veltrane {

namespace {

// Index of `value` in `table` (exact equality), appending it when absent.
std::int32_t intern(std::vector<double>& table, double value) {
    for (std::size_t k = 0; k < table.size(); ++k) {
        if (table[k] == value) return static_cast<std::int32_t>(k);
    }
    table.push_back(value);
    return static_cast<std::int32_t>(table.size() - 1);
}

std::int32_t intern_pair(std::vector<double>& first, std::vector<double>& second, double a,
                         double b) {
    for (std::size_t k = 0; k < first.size(); ++k) {
        if (first[k] == a && second[k] == b) return static_cast<std::int32_t>(k);
    }
    first.push_back(a);
    second.push_back(b);
    return static_cast<std::int32_t>(first.size() - 1);
}

// Cosine cutoff 0.5 (cos(pi r / r_c) + 1); exactly 0 at r = r_c.
inline double cutoff_function(double r, double r_cut) {
    return 0.5 * (std::cos(std::numbers::pi * r / r_cut) + 1.0);
}

// ((1 + lambda cos theta) / 2)^zeta. zeta = 1 and zeta = 2 (non-negative base) avoid pow.
inline double angular_power(double cos_theta, double zeta, double lambda) {
    const double base = (1.0 + lambda * cos_theta) / 2.0;
    if (zeta == 1.0) return base;
    if (zeta == 2.0 && base >= 0.0) return base * base;
    return std::pow(base, zeta);
}

template <class T>
void ensure(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace

AcsfTables::AcsfTables(const AcsfOptions& o)
    : r_cut(o.r_cut),
      n_species(static_cast<std::int64_t>(o.species.size())),
      n_g2(o.n_g2),
      n_g3(o.n_g3),
      n_g4(o.n_g4),
      n_g5(o.n_g5),
      radial_width(1 + o.n_g2 + o.n_g3),
      angular_start(n_species * radial_width),
      angular_width(o.n_g4 + o.n_g5),
      row_width(acsf_feature_count(o)) {
    for (std::int64_t g = 0; g < n_g2; ++g) {
        g2_eta.push_back(o.g2_params[2 * g]);
        g2_shift.push_back(o.g2_params[2 * g + 1]);
    }
    g3_kappa.assign(o.g3_params.begin(), o.g3_params.end());
    // Powers used by G5 come first, so a pair beyond the cutoff (G5 only) evaluates a prefix.
    for (std::int64_t g = 0; g < n_g5; ++g) {
        const double* p = &o.g5_params[3 * g];
        g5_eta_of.push_back(intern(g5_eta, p[0]));
        g5_power_of.push_back(intern_pair(power_zeta, power_lambda, p[1], p[2]));
    }
    g5_power_count = power_zeta.size();
    for (std::int64_t g = 0; g < n_g4; ++g) {
        const double* p = &o.g4_params[3 * g];
        g4_eta_of.push_back(intern(g4_eta, p[0]));
        g4_power_of.push_back(intern_pair(power_zeta, power_lambda, p[1], p[2]));
    }
}

AcsfScratch& acsf_thread_scratch() {
    thread_local AcsfScratch scratch;
    return scratch;
}

void compute_acsf_rows(const AcsfTables& t, const NeighborList& list, const std::int32_t* channels,
                       std::int64_t n_atoms, double* out, const ComputeControl& control,
                       AcsfScratch& sc) {
    const double r_cut = t.r_cut;
    const bool angular = t.angular_width > 0;
    const std::size_t n_powers = t.power_zeta.size();
    ensure(sc.power, n_powers);
    ensure(sc.exp4, t.g4_eta.size());
    ensure(sc.exp5, t.g5_eta.size());

    for (std::int64_t i = 0; i < n_atoms; ++i) {
        if (control.cancelled()) continue;
        double* row = out + i * t.row_width;
        std::fill(row, row + t.row_width, 0.0);

        const std::int64_t first = list.offsets[i];
        const std::int64_t last = list.offsets[i + 1];
        const std::size_t capacity = static_cast<std::size_t>(last - first);
        if (angular) {
            ensure(sc.x, capacity);
            ensure(sc.y, capacity);
            ensure(sc.z, capacity);
            ensure(sc.r2, capacity);
            ensure(sc.r, capacity);
            ensure(sc.fc, capacity);
            ensure(sc.channel, capacity);
        }

        // Radial functions, and the records of the angular part. Neighbours at r = 0 (another
        // atom at the same place) count radially but have no direction.
        std::size_t count = 0;
        for (std::int64_t p = first; p < last; ++p) {
            const std::int32_t j = list.neighbors[p];
            const std::int32_t* shift = &list.shifts[3 * p];
            if (j == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
            const double d2 = list.distances_squared[p];
            const double r = std::sqrt(d2);
            const double fc = cutoff_function(r, r_cut);
            const std::int32_t s = channels[j];
            double* block = row + s * t.radial_width;
            block[0] += fc;
            for (std::int64_t g = 0; g < t.n_g2; ++g) {
                const double d = r - t.g2_shift[g];
                block[1 + g] += std::exp(-t.g2_eta[g] * (d * d)) * fc;
            }
            double* g3 = block + 1 + t.n_g2;
            for (std::int64_t g = 0; g < t.n_g3; ++g) g3[g] += std::cos(t.g3_kappa[g] * r) * fc;
            if (angular && r != 0.0) {
                const double* v = &list.vectors[3 * p];
                sc.x[count] = v[0];
                sc.y[count] = v[1];
                sc.z[count] = v[2];
                sc.r2[count] = d2;
                sc.r[count] = r;
                sc.fc[count] = fc;
                sc.channel[count] = s;
                ++count;
            }
        }
        if (!angular || count < 2) continue;

        ensure(sc.pair_r2, count);
        ensure(sc.pair_r, count);
        ensure(sc.pair_cos, count);
        double* angular_row = row + t.angular_start;
        const double* X = sc.x.data();
        const double* Y = sc.y.data();
        const double* Z = sc.z.data();
        const double* R = sc.r.data();
        double* pr2 = sc.pair_r2.data();
        double* pr = sc.pair_r.data();
        double* pcos = sc.pair_cos.data();
        double* power = sc.power.data();
        double* e4 = sc.exp4.data();
        double* e5 = sc.exp5.data();

        // Each unordered neighbour pair once: k ascending, then every earlier j.
        for (std::size_t k = 1; k < count; ++k) {
            const double xk = X[k], yk = Y[k], zk = Z[k], rk = R[k];
            // Geometry of k against all earlier neighbours (plain arithmetic, vectorisable).
            for (std::size_t j = 0; j < k; ++j) {
                const double dx = xk - X[j];
                const double dy = yk - Y[j];
                const double dz = zk - Z[j];
                const double d2 = (dx * dx + dy * dy) + dz * dz;
                pr2[j] = d2;
                pr[j] = std::sqrt(d2);
                double c = (X[j] * xk + Y[j] * yk + Z[j] * zk) / (R[j] * rk);
                // |cos theta| can exceed 1 only by rounding; beyond it a non-integer zeta would
                // raise a negative base to a fractional power.
                c = c > 1.0 ? 1.0 : c;
                c = c < -1.0 ? -1.0 : c;
                pcos[j] = c;
            }
            const double r2k = sc.r2[k];
            const double fck = sc.fc[k];
            const std::int32_t sk = sc.channel[k];
            for (std::size_t j = 0; j < k; ++j) {
                const bool within = t.n_g4 > 0 && pr[j] <= r_cut;
                if (!within && t.n_g5 == 0) continue;
                const std::int32_t sj = sc.channel[j];
                const std::int64_t a = std::min(sj, sk);
                const std::int64_t b = std::max(sj, sk);
                double* block = angular_row + (a + b * (b + 1) / 2) * t.angular_width;
                const double c = pcos[j];
                const std::size_t used = within ? n_powers : t.g5_power_count;
                for (std::size_t q = 0; q < used; ++q) {
                    power[q] = angular_power(c, t.power_zeta[q], t.power_lambda[q]);
                }
                const double fcj = sc.fc[j];
                const double r2sum = sc.r2[j] + r2k;
                if (within) {
                    const double fcjk = cutoff_function(pr[j], r_cut);
                    const double r2all = r2sum + pr2[j];
                    for (std::size_t e = 0; e < t.g4_eta.size(); ++e) e4[e] = std::exp(-t.g4_eta[e] * r2all);
                    for (std::int64_t g = 0; g < t.n_g4; ++g) {
                        block[g] += 2.0 * power[t.g4_power_of[g]] * e4[t.g4_eta_of[g]] * fcj * fck * fcjk;
                    }
                }
                if (t.n_g5 > 0) {
                    for (std::size_t e = 0; e < t.g5_eta.size(); ++e) e5[e] = std::exp(-t.g5_eta[e] * r2sum);
                    double* g5 = block + t.n_g4;
                    for (std::int64_t g = 0; g < t.n_g5; ++g) {
                        g5[g] += 2.0 * power[t.g5_power_of[g]] * e5[t.g5_eta_of[g]] * fcj * fck;
                    }
                }
            }
        }
    }
}

}  // namespace veltrane
