/*
 * Binds the Coulomb matrix and a more general matrix descriptor, each with a gradient counterpart.
 * The general form adds an integer kind and five Ewald settings, packed into EwaldParameters. All
 * four calls hand the batch arrays to compute_rows or compute_gradient_rows and call the matrix::
 * function from the callback. compute_matrix_gradients registers both gradient functions.
 */
#include <string>

#include "descriptors/matrix/matrix_descriptors.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;

namespace {

// The plain calls and their gradient counterparts share their signatures up to the final `strain`.
#define VELTRANE_COULOMB_MATRIX_ARGS                                                                \
    VELTRANE_BATCH_ARGS, py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4, \
        VELTRANE_CONTROL_ARG

// The first three extra names match the Coulomb macro, so both call families accept the same
// keywords for the shared settings. py::arg names attach to lambda parameters by position, so this
// order must follow the lambda signatures.
#define VELTRANE_MATRIX_ARGS                                                                          \
    VELTRANE_BATCH_ARGS, py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4,   \
        py::arg("kind") = 0, py::arg("accuracy") = 1e-5, py::arg("w") = 1.0, py::arg("r_cut") = 0.0, \
        py::arg("g_cut") = 0.0, py::arg("a") = 0.0, VELTRANE_CONTROL_ARG

}  // namespace

void compute_coulomb_matrix(py::module_& m) {
    m.def(
        "compute_coulomb_matrix",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int64_t n_atoms_max,
           const std::string& permutation, double exponent, const ControlPtr& control) {
            // n_atoms_max and the permutation string go through unchanged;
            // matrix::compute_coulomb_matrix interprets them, not this binding.
            return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                [&](const StructureBatch& b, CallControl& call) {
                                    return matrix::compute_coulomb_matrix(b, n_atoms_max, permutation,
                                                                          exponent, call);
                                });
        },
        VELTRANE_COULOMB_MATRIX_ARGS);
}

void compute_matrix(py::module_& m) {
    m.def(
        "compute_matrix",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int64_t n_atoms_max,
           const std::string& permutation, double exponent, int kind, double accuracy, double w,
           double r_cut, double g_cut, double a, const ControlPtr& control) {
            // EwaldParameters is brace-initialised by position, so this argument order has to
            // follow its member order. Swapping two doubles still compiles and silently mixes
            // settings.
            const EwaldParameters ewald{accuracy, w, r_cut, g_cut, a};
            return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                [&](const StructureBatch& b, CallControl& call) {
                                    // kind is an int passed beside ewald rather than inside it.
                                    return matrix::compute_matrix(b, n_atoms_max, permutation, exponent,
                                                                  kind, ewald, call);
                                });
        },
        VELTRANE_MATRIX_ARGS);
}

// Registers two module functions from one binder: the Coulomb gradients and the general matrix
// gradients.
void compute_matrix_gradients(py::module_& m) {
    m.def(
        "compute_coulomb_matrix_gradients",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int64_t n_atoms_max,
           const std::string& permutation, double exponent, const ControlPtr& control, bool strain) {
            // In both Python signatures strain comes after control, appended after the shared
            // macro. A positional caller therefore reaches it only by also supplying control.
            return compute_gradient_rows({numbers, positions, cells, pbc, offsets}, control,
                                         [&](const StructureBatch& b, CallControl& call) {
                                             return matrix::compute_coulomb_matrix_gradients(
                                                 b, n_atoms_max, permutation, exponent, call, strain);
                                         });
        },
        VELTRANE_COULOMB_MATRIX_ARGS, py::arg("strain") = false);
    m.def(
        "compute_matrix_gradients",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int64_t n_atoms_max,
           const std::string& permutation, double exponent, int kind, double accuracy, double w,
           double r_cut, double g_cut, double a, const ControlPtr& control, bool strain) {
            // Built exactly as in compute_matrix, so the plain and gradient calls read the Ewald
            // arguments the same way.
            const EwaldParameters ewald{accuracy, w, r_cut, g_cut, a};
            return compute_gradient_rows({numbers, positions, cells, pbc, offsets}, control,
                                         [&](const StructureBatch& b, CallControl& call) {
                                             return matrix::compute_matrix_gradients(b, n_atoms_max, permutation,
                                                                                     exponent, kind, ewald, call,
                                                                                     strain);
                                         });
        },
        VELTRANE_MATRIX_ARGS, py::arg("strain") = false);
}

}  // namespace veltrane::bind
