/*
 * Binds the ead descriptor for Python. One call returns descriptor rows for a batch of structures;
 * the other returns their gradients, optionally with respect to strain. Both pack the same four
 * settings into ead::EadParameters. Both hand the batch arrays to the shared row helpers, which
 * call back with a StructureBatch and a CallControl.
 */
#include "descriptors/ead/ead.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;

namespace {

// compute_ead and compute_ead_gradients share their signature up to the final `strain`. eta and
// rs have no default, so they follow max_degree and cutoff as keywords only.
#define VELTRANE_EAD_ARGS                                                                          \
    VELTRANE_BATCH_ARGS, py::arg("max_degree") = 3, py::arg("cutoff") = 6.0, py::kw_only(), py::arg("eta"), \
        py::arg("rs"), VELTRANE_CONTROL_ARG

}  // namespace

void compute_ead(py::module_& m) {
    m.def(
        "compute_ead",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int64_t max_degree, double cutoff,
           std::vector<double> eta, std::vector<double> rs, const ControlPtr& control) {
            // eta and rs are this call's own vectors converted from Python, so they are moved in.
            // The lambda below captures p by reference, and p, as a local of this call, lives
            // until compute_rows returns.
            ead::EadParameters p{max_degree, cutoff, std::move(eta), std::move(rs)};
            return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                [&](const StructureBatch& b, CallControl& call) { return ead::compute_ead(b, p, call); });
        },
        VELTRANE_EAD_ARGS);
}

void compute_ead_gradients(py::module_& m) {
    m.def(
        "compute_ead_gradients",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int64_t max_degree, double cutoff,
           std::vector<double> eta, std::vector<double> rs, const ControlPtr& control, bool strain) {
            ead::EadParameters p{max_degree, cutoff, std::move(eta), std::move(rs)};
            // strain is captured by reference along with p and forwarded unchanged. It defaults to
            // false, so strain gradients are requested only when the caller sets it.
            return compute_gradient_rows({numbers, positions, cells, pbc, offsets}, control,
                                         [&](const StructureBatch& b, CallControl& call) {
                                             return ead::compute_ead_gradients(b, p, call, strain);
                                         });
        },
        VELTRANE_EAD_ARGS, py::arg("strain") = false);
}

}  // namespace veltrane::bind
