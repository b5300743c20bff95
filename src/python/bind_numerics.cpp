// Private module functions that expose shared numerics for tests and the Python helpers.
// Registered after every documented attribute; not part of the documented surface.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/bindings.hpp"
#include "python/frame.hpp"
#include "numerics/overlap_inverse_sqrt.hpp"
#include "numerics/vector_math.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;

namespace {

// Radial bases have tens of functions; the Jacobi sweep costs up to 50 n^2 rotations of O(n),
// so larger matrices are refused rather than left to run for hours without a cancel point.
constexpr py::ssize_t kLargestOverlap = 512;

// Values x repeats of one _vector_math call: a few seconds at most.
constexpr std::size_t kLargestElementwiseWork = std::size_t{1} << 32;

template <class Enum, std::size_t N>
Enum parse_name(const std::string& name, const std::pair<const char*, Enum> (&names)[N], const char* what) {
    for (const auto& [text, value] : names) {
        if (name == text) return value;
    }
    throw std::invalid_argument(std::string("unknown ") + what + " '" + name + "'");
}

constexpr std::pair<const char*, vector_math::ElementwiseFunction> kElementwiseFunctions[] = {
    {"exp", vector_math::ElementwiseFunction::exp},
    {"erf", vector_math::ElementwiseFunction::erf},
    {"exp_minus_square", vector_math::ElementwiseFunction::exp_minus_square},
    {"cos", vector_math::ElementwiseFunction::cos},
    {"log", vector_math::ElementwiseFunction::log},
    {"pow", vector_math::ElementwiseFunction::pow},
};

constexpr std::pair<const char*, vector_math::ElementwiseMode> kElementwiseModes[] = {
    {"scalar", vector_math::ElementwiseMode::scalar},
    {"lanes", vector_math::ElementwiseMode::lanes},
    {"baseline_lanes", vector_math::ElementwiseMode::baseline_lanes},
    {"library", vector_math::ElementwiseMode::library},
    {"array", vector_math::ElementwiseMode::array},
    {"array_one_exponent", vector_math::ElementwiseMode::array_one_exponent},
};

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
    m.def(
        "_vector_math",
        [](const std::string& function, const DoubleArray& x, const std::string& mode, std::size_t repeats,
           const std::optional<DoubleArray>& y) {
            const auto f = parse_name(function, kElementwiseFunctions, "function");
            const auto how = parse_name(mode, kElementwiseModes, "mode");
            if (x.ndim() != 1) throw std::invalid_argument("x must be a 1-D array");
            const auto n = static_cast<std::size_t>(x.shape(0));
            // pow's exponents (one per value); the other functions read the values again
            if (y && (y->ndim() != 1 || y->shape(0) != x.shape(0))) {
                throw std::invalid_argument("y must be a 1-D array of the length of x");
            }
            if (f == vector_math::ElementwiseFunction::pow && !y) throw std::invalid_argument("pow needs y");
            if (repeats < 1 || (n > 0 && repeats > kLargestElementwiseWork / n)) {
                throw std::invalid_argument("repeats must be >= 1 and values x repeats at most 2^32");
            }
            py::array_t<double> out(static_cast<py::ssize_t>(n));
            const double* in = x.data();
            const double* second = y ? y->data() : in;
            double* o = out.mutable_data();
            without_gil([&] { vector_math::evaluate_elementwise(f, how, in, second, o, n, repeats); });
            return out;
        },
        py::arg("function"), py::arg("x"), py::arg("mode") = "lanes", py::arg("repeats") = 1,
        py::arg("y") = py::none());
}

}  // namespace veltrane::bind
