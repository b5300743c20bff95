/*
 * Binds the MBTR descriptor and its gradients for Python. Both entry points take the same fourteen
 * settings and copy them into mbtr::MbtrParameters through the shared parameters helper. They then
 * run over the batch through compute_rows or compute_gradient_rows; the gradient call adds only
 * strain.
 */
#include "descriptors/mbtr/mbtr.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;

namespace {

// compute_mbtr and compute_mbtr_gradients share their signature up to the final `strain`.
#define VELTRANE_MBTR_ARGS                                                                                  \
    VELTRANE_BATCH_ARGS, py::arg("species"), py::arg("geometry") = 1, py::arg("weighting") = 1,             \
        py::arg("normalization") = 0, py::arg("grid_min") = 0.0, py::arg("grid_max") = 6.0,                \
        py::arg("grid_sigma") = 0.1, py::arg("grid_n") = 50, py::arg("normalize_gaussians") = true,         \
        py::arg("scale") = 0.5, py::arg("threshold") = 0.001, py::arg("r_cut") = 6.0,                       \
        py::arg("sharpness") = 2.0, py::arg("local") = false, VELTRANE_CONTROL_ARG

// Copies every argument into its matching field, so the two entry points cannot drift apart.
// Adding a setting means adding it here, to both lambda signatures and to VELTRANE_MBTR_ARGS, in
// the same position.
mbtr::MbtrParameters parameters(std::vector<std::int32_t> species, std::int32_t geometry, std::int32_t weighting,
                                std::int32_t normalization, double grid_min, double grid_max, double grid_sigma,
                                std::int32_t grid_n, bool normalize_gaussians, double scale, double threshold,
                                double r_cut, double sharpness, bool local) {
    mbtr::MbtrParameters p;
    // species is the call's own vector, so it is moved rather than copied.
    p.species = std::move(species);
    p.geometry = geometry;
    p.weighting = weighting;
    p.normalization = normalization;
    p.grid_min = grid_min;
    p.grid_max = grid_max;
    p.grid_sigma = grid_sigma;
    p.grid_n = grid_n;
    p.normalize_gaussians = normalize_gaussians;
    p.scale = scale;
    p.threshold = threshold;
    p.r_cut = r_cut;
    p.sharpness = sharpness;
    p.local = local;
    return p;
}

}  // namespace

// Defaults live only in VELTRANE_MBTR_ARGS, for example grid_min 0.0, grid_max 6.0 and grid_n 50,
// and the gradient binding shares them.
void compute_mbtr(py::module_& m) {
    m.def(
        "compute_mbtr",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::vector<std::int32_t> species,
           std::int32_t geometry, std::int32_t weighting, std::int32_t normalization,
           double grid_min, double grid_max, double grid_sigma, std::int32_t grid_n,
           bool normalize_gaussians, double scale, double threshold, double r_cut,
           double sharpness, bool local, const ControlPtr& control) {
            // The parameters are assembled before compute_rows and captured by reference, so they
            // stay on this lambda's stack for the whole computation.
            const mbtr::MbtrParameters p =
                parameters(std::move(species), geometry, weighting, normalization, grid_min, grid_max, grid_sigma,
                           grid_n, normalize_gaussians, scale, threshold, r_cut, sharpness, local);
            // Nothing in this binding checks the grid settings such as grid_n or grid_sigma; any
            // validation happens inside mbtr::compute_mbtr.
            return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                [&](const StructureBatch& b, CallControl& call) {
                                    return mbtr::compute_mbtr(b, p, call);
                                });
        },
        VELTRANE_MBTR_ARGS);
}

void compute_mbtr_gradients(py::module_& m) {
    m.def(
        "compute_mbtr_gradients",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::vector<std::int32_t> species,
           std::int32_t geometry, std::int32_t weighting, std::int32_t normalization,
           double grid_min, double grid_max, double grid_sigma, std::int32_t grid_n,
           bool normalize_gaussians, double scale, double threshold, double r_cut,
           double sharpness, bool local, const ControlPtr& control, bool strain) {
            // Same helper call as compute_mbtr with the same argument order, so the gradient call
            // sees identical parameters.
            const mbtr::MbtrParameters p =
                parameters(std::move(species), geometry, weighting, normalization, grid_min, grid_max, grid_sigma,
                           grid_n, normalize_gaussians, scale, threshold, r_cut, sharpness, local);
            // strain is forwarded through the reference capture and defaults to false in the
            // Python signature.
            return compute_gradient_rows({numbers, positions, cells, pbc, offsets}, control,
                                         [&](const StructureBatch& b, CallControl& call) {
                                             return mbtr::compute_mbtr_gradients(b, p, call, strain);
                                         });
        },
        VELTRANE_MBTR_ARGS, py::arg("strain") = false);
}

}  // namespace veltrane::bind
