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
        const int max_l = solid_.l_max();
        for (int l = 0; l <= max_l; ++l) {
            const int centre = l * l + l;
            out[centre] = scratch_[centre];
            for (int m = 1; m <= l; ++m) {
                const double phase = (m % 2 == 0) ? 1.0 : -1.0;
                out[centre + m] = phase * scratch_[centre - m];
                out[centre - m] = phase * scratch_[centre + m];
            }
        }
    }

private:
    RealSolidHarmonics solid_;
    std::vector<double> scratch_;
};

}  // namespace veltrane::featomic
