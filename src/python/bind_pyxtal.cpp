/*
 * Binds two module functions, `compute_pyxtal` and `compute_pyxtal_gradients`, which take the same
 * arguments, except that the gradient one has a trailing `strain` flag. Each folds its scalar and
 * list arguments into one `PyxtalParameters` record through `parameters()`. Each then hands the
 * batch to the frame's `compute_rows` or `compute_gradient_rows`, which builds the batch view,
 * picks the control, releases the interpreter lock and converts the result to numpy.
 */
#include "descriptors/pyxtal/pyxtal_descriptor.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;

namespace {

// compute_pyxtal and compute_pyxtal_gradients share their signature up to the final `strain`.
#define VELTRANE_PYXTAL_ARGS                                                                                \
    VELTRANE_BATCH_ARGS, py::arg("kind") = 0, py::arg("n_max") = 3, py::arg("l_max") = 3,                  \
        py::arg("cutoff") = 3.5, py::arg("alpha") = 2.0, py::arg("weight_on") = false,                     \
        py::arg("normalize_u") = false, py::arg("weight_scale") = 1.0, py::arg("twojmax") = 3,             \
        py::arg("diagonal") = 3, VELTRANE_CONTROL_ARG, py::arg("rfac0") = 1.0,                             \
        py::arg("neighbor_weights") = std::vector<double>{}, py::arg("rmin0") = 0.0,                       \
        py::arg("rcutfac") = 1.0, py::arg("neighbor_radii") = std::vector<double>{}

// The parameter record of both entry points, from their arguments in signature order.
pyxtal::PyxtalParameters parameters(std::int32_t kind, std::int32_t n_max, std::int32_t l_max, double cutoff,
                                    double alpha, bool weight_on, bool normalize_u, double weight_scale,
                                    std::int32_t twojmax, std::int32_t diagonal, double rfac0,
                                    std::vector<double> neighbor_weights, double rmin0, double rcutfac,
                                    std::vector<double> neighbor_radii) {
    // This list follows the `PyxtalParameters` initialisation order, not the argument order:
    // `rfac0`, `rmin0` and `rcutfac` come before the two vectors, and `twojmax` and `diagonal`
    // come last. Swapping two entries of the same type still compiles but feeds wrong values.
    return {kind,   n_max,   l_max,   cutoff, alpha, weight_on, normalize_u, weight_scale, rfac0,
            rmin0, rcutfac, std::move(neighbor_weights), std::move(neighbor_radii), twojmax, diagonal};
}

}  // namespace

void compute_pyxtal(py::module_& m) {
    // pybind11 pairs `py::arg` names with parameters by position, so this list must match
    // `VELTRANE_PYXTAL_ARGS` item for item, with `control` between `diagonal` and `rfac0`.
    m.def(
        "compute_pyxtal",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int32_t kind, std::int32_t n_max,
           std::int32_t l_max, double cutoff, double alpha, bool weight_on, bool normalize_u,
           double weight_scale, std::int32_t twojmax, std::int32_t diagonal, const ControlPtr& control,
           double rfac0, std::vector<double> neighbor_weights, double rmin0, double rcutfac,
           std::vector<double> neighbor_radii) {
            // The record is built while the interpreter lock is still held; the two vectors are
            // moved in, not copied.
            const pyxtal::PyxtalParameters p =
                parameters(kind, n_max, l_max, cutoff, alpha, weight_on, normalize_u, weight_scale, twojmax,
                           diagonal, rfac0, std::move(neighbor_weights), rmin0, rcutfac, std::move(neighbor_radii));
            // `BatchArrays` only references the converted arrays, which stay alive for the whole
            // call.
            return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                [&](const StructureBatch& b, CallControl& call) {
                                    // Runs with the lock released; `p` is captured by reference
                                    // and outlives the call because `compute_rows` returns before
                                    // the lambda's frame ends.
                                    return pyxtal::compute_pyxtal(b, p, call);
                                });
        },
        VELTRANE_PYXTAL_ARGS);
}

void compute_pyxtal_gradients(py::module_& m) {
    // Same parameter list as `compute_pyxtal`, plus `strain`, which must stay last to match the
    // `py::arg("strain")` appended after the macro.
    m.def(
        "compute_pyxtal_gradients",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int32_t kind, std::int32_t n_max,
           std::int32_t l_max, double cutoff, double alpha, bool weight_on, bool normalize_u,
           double weight_scale, std::int32_t twojmax, std::int32_t diagonal, const ControlPtr& control,
           double rfac0, std::vector<double> neighbor_weights, double rmin0, double rcutfac,
           std::vector<double> neighbor_radii, bool strain) {
            const pyxtal::PyxtalParameters p =
                parameters(kind, n_max, l_max, cutoff, alpha, weight_on, normalize_u, weight_scale, twojmax,
                           diagonal, rfac0, std::move(neighbor_weights), rmin0, rcutfac, std::move(neighbor_radii));
            // Returns the tuple (values, index, gradients, strain), where strain is None unless
            // the result reports strain derivatives.
            return compute_gradient_rows({numbers, positions, cells, pbc, offsets}, control,
                                         [&](const StructureBatch& b, CallControl& call) {
                                             // `strain` is passed straight to the descriptor,
                                             // which decides whether strain derivatives are
                                             // produced.
                                             return pyxtal::compute_pyxtal_gradients(b, p, call, strain);
                                         });
        },
        VELTRANE_PYXTAL_ARGS, py::arg("strain") = false);
}

}  // namespace veltrane::bind
