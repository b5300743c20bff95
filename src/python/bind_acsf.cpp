/*
 * Registers the ACSF calculator with a Python module through three functions: one binds the
 * calculator class and its batch compute, one adds batch gradients under the same class name, and
 * one exposes the options with a documented field per option. Each function takes the module by
 * reference and adds to it.
 */
#include "descriptors/acsf/acsf_calculator.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using acsf::AcsfCalculator;
using acsf::AcsfOptions;

void acsf_calculator(py::module_& m) {
    // batch_compute extends the class object returned here, so both act on the same binding.
    auto cls = calculator_class<AcsfCalculator>(m, "AcsfCalculator");
    batch_compute(cls);
}

void acsf_calculator_gradients(py::module_& m) {
    // The class is named by string here rather than passed as the object from acsf_calculator.
    batch_compute_gradients<AcsfCalculator>(m, "AcsfCalculator");
}

void acsf_options(py::module_& m) {
    using O = AcsfOptions;
    // Each field pairs a Python attribute name with an AcsfOptions member and a docstring that
    // states its units and default.
    options_class<O, AcsfCalculator>(m, "AcsfOptions", "AcsfCalculator", {
        field("species", &O::species, "atomic numbers of the species channels, in channel order (default [])"),
        field("r_cut", &O::r_cut, "cutoff radius r_c, Angstrom (default 6.0)"),
        field("g2_params", &O::g2_params, "(eta 1/Angstrom^2, R_s Angstrom) per G2 function, flattened (default [])"),
        field("g3_params", &O::g3_params, "kappa per G3 function, 1/Angstrom (default [])"),
        field("g4_params", &O::g4_params, "(eta 1/Angstrom^2, zeta, lambda) per G4 function, flattened (default [])"),
        field("g5_params", &O::g5_params, "(eta 1/Angstrom^2, zeta, lambda) per G5 function, flattened (default [])"),
        field("n_g2", &O::n_g2, "number of G2 functions (default 0)"),
        field("n_g3", &O::n_g3, "number of G3 functions (default 0)"),
        field("n_g4", &O::n_g4, "number of G4 functions (default 0)"),
        field("n_g5", &O::n_g5, "number of G5 functions (default 0)"),
        field("num_threads", &O::num_threads,
              "neighbour-list scheme of one-structure batches: 1 one pass, else count then fill; "
              "no thread is created (default 0)"),
    });
}

}  // namespace veltrane::bind
