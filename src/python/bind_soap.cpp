// SoapOptions (a plain record with read-write attributes) and SoapCalculator.
#include "descriptors/soap/soap_calculator.hpp"
#include "descriptors/soap/soap_expansion.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using soap::SoapCalculator;
using soap::SoapOptions;

// Registers SoapCalculator without a constructor; `soap_options` attaches
// `SoapCalculator(options)` later, so it must run after this.
void soap_calculator(py::module_& m) {
    // Unlike `batch_compute`, this `compute` also accepts `num_threads` and the two averaging
    // flags on every call.
    calculator_class<SoapCalculator>(m, "SoapCalculator")
        .def(
            "compute",
            [](SoapCalculator& calc, const Int32Array& numbers, const DoubleArray& positions,
               const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
               const ControlPtr& control, int /*num_threads: results never depend on it*/,
               bool inner_average, bool outer_average) {
                // The call's own `inner_average` and `outer_average` are what reach the
                // calculator; the SoapOptions fields with the same names are not read here.
                return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                    [&](const StructureBatch& b, CallControl& call) {
                                        // Runs without the interpreter lock; `calc` is bound by
                                        // reference to the Python object's calculator for the
                                        // whole call.
                                        return calc.compute(b, call, inner_average, outer_average);
                                    });
            },
            VELTRANE_BATCH_ARGS, VELTRANE_CONTROL_ARG, py::arg("num_threads") = 0,
            py::arg("inner_average") = true, py::arg("outer_average") = false);
}

// Registered after every other attribute of the module (module.cpp, gradient entry points).
void soap_gradients(py::module_& m) {
    // Wrapping the object found by `m.attr` adds the method to the existing class, so
    // `soap_calculator` must have registered it first.
    CalculatorClass<SoapCalculator>(m.attr("SoapCalculator"))
        .def(
            "compute_gradients",
            [](SoapCalculator& calc, const Int32Array& numbers, const DoubleArray& positions,
               const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
               const ControlPtr& control, int /*num_threads: results never depend on it*/,
               bool inner_average, bool outer_average, bool strain) {
                // Gives the tuple (values, index, gradients, strain or None); the defaults match
                // `compute`, plus `strain=False`.
                return compute_gradient_rows({numbers, positions, cells, pbc, offsets}, control,
                                             [&](const StructureBatch& b, CallControl& call) {
                                                 // The averaging flags apply to the derivatives too,
                                                 // so values from here agree with `compute` called
                                                 // with the same flags.
                                                 return calc.compute_gradients(b, call, inner_average,
                                                                               outer_average, strain);
                                             });
            },
            VELTRANE_BATCH_ARGS, VELTRANE_CONTROL_ARG, py::arg("num_threads") = 0,
            py::arg("inner_average") = true, py::arg("outer_average") = false, py::arg("strain") = false);
}

void soap_options(py::module_& m) {
    using O = SoapOptions;
    // Field order here is the repr order and the set of pickle keys; a field left out of this
    // table cannot be set by keyword or restored by unpickling. With the defaults N=8 and L=6,
    // `alphas` holds 7*8=56 values and `betas` 7*8*8=448. For example, l=2, n=3 reads
    // `alphas[19]`, and l=1, n=0, n'=2 reads `betas[(8+0)*8+2]`, that is `betas[66]`.
    options_class<O, SoapCalculator>(m, "SoapOptions", "SoapCalculator", {
        field("species", &O::species, "atomic numbers of the species channels, in channel order (default [])"),
        field("r_cut", &O::r_cut, "cutoff radius, length unit of the positions (default 6.0)"),
        field("n_max", &O::n_max, "number of radial basis functions N (default 8)"),
        field("l_max", &O::l_max, "largest angular degree L (default 6)"),
        field("sigma", &O::sigma, "width of the Gaussian on each neighbour, length unit (default 1.0)"),
        field("radial_basis", &O::radial_basis,
              "0: Gaussian-type basis from alphas/betas; 1: polynomial basis on a grid (default 0)"),
        field("alphas", &O::alphas, "basis 0: (L+1)*N exponents, index l*N + n, 1/length^2 (default [])"),
        field("betas", &O::betas, "basis 0: (L+1)*N*N orthonormalisation, index (l*N + n)*N + n' (default [])"),
        field("radial_grid", &O::radial_grid, "basis 1: G quadrature radii, length unit (default [])"),
        field("radial_weights", &O::radial_weights, "basis 1: G quadrature weights (default [])"),
        field("radial_values", &O::radial_values, "basis 1: N*G basis values, index n*G + k (default [])"),
        field("weighting_function", &O::weighting_function,
              "radial weighting 1, 2 or 3, read when weighting_has_function (default 0)"),
        field("weighting_has_w0", &O::weighting_has_w0,
              "give the centre atom's own contribution the weight weighting_w0 (default False)"),
        field("weighting_has_function", &O::weighting_has_function,
              "weight neighbours by weighting_function (default False)"),
        field("weighting_r0", &O::weighting_r0, "weighting length r0, length unit (default 1.0)"),
        field("weighting_c", &O::weighting_c, "weighting scale c (default 1.0)"),
        field("weighting_d", &O::weighting_d, "weighting offset d (default 0.0)"),
        field("weighting_m", &O::weighting_m, "weighting exponent m (default 1.0)"),
        field("weighting_threshold", &O::weighting_threshold, "stored only; no computation reads it (default 0.01)"),
        field("weighting_w0", &O::weighting_w0, "weight of the centre atom's own contribution (default 1.0)"),
        field("species_weights", &O::species_weights,
              "one multiplicative weight per species channel (default [])"),
        field("compression", &O::compression, "feature layout 0, 1, 2 or 3 (default 0)"),
        field("inner_average", &O::inner_average,
              "average the expansion coefficients over a structure's atoms (default True)"),
        field("outer_average", &O::outer_average,
              "average the power spectra over a structure's atoms (default False)"),
        field("num_threads", &O::num_threads,
              "neighbour-list scheme of one-structure batches: 1 one pass, else count then fill; "
              "no thread is created (default 0)"),
    });
}

void soap_test_hooks(py::module_& m) {
    // Binds the core setter directly; because the setting is process-wide, a test should restore
    // the returned previous value.
    m.def("_set_soap_scalar_kernel", &soap::set_soap_scalar_kernel, py::arg("scalar"),
          "Test hook: True makes SOAP expand one neighbour at a time (scalar harmonics, plain "
          "accumulation loops) instead of four per vector; the rows are the same bits. "
          "Process-wide; returns the previous setting.");
}

}  // namespace veltrane::bind
