// Real spherical harmonics in the convention of the Featomic-compatible descriptors: orthonormal,
// without the Condon-Shortley phase, Y[l(l+1) + m] for m = -l..l ascending, with
// Y_{l,m>0} ~ cos(m phi) and Y_{l,m<0} ~ sin(|m| phi). So (Y_1-1, Y_10, Y_11) = sqrt(3/4pi) (y, z, x).
//
// The shared solid harmonics carry the phase (-1)^m and store m from +l down to -l; on a unit
// vector they differ from these only by that sign and order, so this adapter evaluates them on
// the normalised direction and reorders.
#pragma once

#include <cmath>
#include <vector>

#include "numerics/real_spherical_harmonics.hpp"

namespace veltrane::featomic {

class FeatomicHarmonics {
public:
    explicit FeatomicHarmonics(int max_angular)
        : solid_(max_angular), scratch_(static_cast<std::size_t>(solid_.size())) {}

    int size() const { return solid_.size(); }

    // (L+1)^2 values for the direction of v; a vector shorter than 1e-6 is taken along +z.
    void evaluate(double x, double y, double z, double* out) {
        const double r = std::sqrt((x * x + y * y) + z * z);
        if (r < 1e-6) {
            x = 0.0;
            y = 0.0;
            z = 1.0;
        } else {
            x /= r;
            y /= r;
            z /= r;
        }
        solid_.evaluate(x, y, z, scratch_.data());
        reorder(scratch_.data(), out);
    }

    // The same values (the same bits) for a vector v of length r >= 1e-6, and their derivatives
    // with respect to v: grad[c * size() + lm] = d Y_lm(v / |v|) / d v_c. The solid harmonic
    // S = r^l Y gives, at the unit vector u, grad S = l Y u + r grad_v Y, so
    // grad_v Y = (grad S(u) - l Y(u) u) / r.
    void evaluate_with_gradient(double x, double y, double z, double* out, double* grad) {
        const double r = std::sqrt((x * x + y * y) + z * z);
        const double u[3] = {x / r, y / r, z / r};
        const std::size_t n = scratch_.size();
        gradient_scratch_.resize(3 * n);
        solid_.evaluate_with_gradient(u[0], u[1], u[2], scratch_.data(), gradient_scratch_.data(),
                                      gradient_scratch_.data() + n, gradient_scratch_.data() + 2 * n);
        reorder(scratch_.data(), out);
        const int max_l = solid_.l_max();
        for (int c = 0; c < 3; ++c) {
            double* g = grad + c * n;
            reorder(gradient_scratch_.data() + c * n, g);
            for (int l = 0; l <= max_l; ++l) {
                for (int lm = l * l; lm <= l * l + 2 * l; ++lm) g[lm] = (g[lm] - l * out[lm] * u[c]) / r;
            }
        }
    }

private:
    // Solid-harmonic order (m from +l down to -l, phase (-1)^m) to this convention.
    void reorder(const double* solid, double* out) const {
        const int max_l = solid_.l_max();
        for (int l = 0; l <= max_l; ++l) {
            const int centre = l * l + l;
            out[centre] = solid[centre];
            for (int m = 1; m <= l; ++m) {
                const double phase = (m % 2 == 0) ? 1.0 : -1.0;
                out[centre + m] = phase * solid[centre - m];
                out[centre - m] = phase * solid[centre + m];
            }
        }
    }

    RealSolidHarmonics solid_;
    std::vector<double> scratch_;
    std::vector<double> gradient_scratch_;
};

}  // namespace veltrane::featomic
