// Private module functions that expose shared numerics for tests and the Python helpers.
// Registered after every documented attribute; not part of the documented surface.
#include <stdexcept>

#include "python/bindings.hpp"
#include "python/frame.hpp"
#include "numerics/overlap_inverse_sqrt.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;

namespace {

// Radial bases have tens of functions; the Jacobi sweep costs up to 50 n^2 rotations of O(n),
// so larger matrices are refused rather than left to run for hours without a cancel point.
constexpr py::ssize_t kLargestOverlap = 512;

}  // namespace

void private_numerics(py::module_& m) {
    m.def(
        "_overlap_inverse_sqrt",
        [](const DoubleArray& s) {
            if (s.ndim() != 2 || s.shape(0) != s.shape(1)) {
                throw std::invalid_argument("overlap matrix must be a square 2-D array");
            }
            const py::ssize_t n = s.shape(0);
            if (n > kLargestOverlap) throw std::invalid_argument("overlap matrix must be at most 512 x 512");
            SquareMatrix in;
            in.size = static_cast<std::int32_t>(n);
            in.values.assign(s.data(), s.data() + n * n);
            const SquareMatrix w = without_gil([&] { return overlap_inverse_sqrt(in); });
            return to_array(w.values, {n, n});
        },
        py::arg("s"));
}

}  // namespace veltrane::bind
