// SoapTurboOptions (a plain record with read-write attributes) and SoapTurboCalculator.
#include "descriptors/soap_turbo/soap_turbo_basis.hpp"
#include "descriptors/soap_turbo/soap_turbo_calculator.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using soap_turbo::SoapTurboCalculator;
using soap_turbo::SoapTurboOptions;

void soap_turbo_calculator(py::module_& m) {
    // SoapTurboCalculator's `compute` takes only the batch and the control, so the generic
    // `batch_compute` fits it without averaging flags.
    auto cls = calculator_class<SoapTurboCalculator>(m, "SoapTurboCalculator");
    batch_compute(cls);
}

// Looks the class up by name, so it must run after `soap_turbo_calculator`.
void soap_turbo_gradients(py::module_& m) { batch_compute_gradients<SoapTurboCalculator>(m, "SoapTurboCalculator"); }

void soap_turbo_test_hooks(py::module_& m) {
    m.def(
        "_soap_turbo_radial",
        [](const SoapTurboOptions& options, std::int64_t species, double r) {
            // Rejects an invalid options record before an expansion is built from it or
            // `alpha_max` is indexed.
            soap_turbo::validate_soap_turbo_options(options);
            // `species` is a position in `options.species`, not an atomic number. For example,
            // with species [1, 8] only 0 and 1 pass, and -1 is refused rather than wrapping around
            // as in Python.
            if (species < 0 || species >= static_cast<std::int64_t>(options.species.size())) {
                // pybind11 turns this into Python's IndexError.
                throw py::index_error("species position out of range");
            }
            // A fresh expansion is built from the options on every call; nothing is cached between
            // calls.
            soap_turbo::SoapTurboExpansion expansion(options);
            // The species' count of radial functions sizes both outputs; for example, `alpha_max`
            // [4, 6] with species 1 gives six values.
            const std::int32_t a = options.alpha_max[static_cast<std::size_t>(species)];
            // Both buffers are zero-filled before the expansion writes into them.
            std::vector<double> values(static_cast<std::size_t>(a), 0.0), derivatives(values.size(), 0.0);
            // Writes `a` values and `a` derivatives through raw pointers, so both vectors must
            // already hold that many entries.
            expansion.radial_with_derivative(static_cast<std::size_t>(species), r, values.data(), derivatives.data());
            // pybind11's STL casters turn the two vectors into Python lists.
            return py::make_tuple(values, derivatives);
        },
        py::arg("options"), py::arg("species"), py::arg("r"),
        "Test hook: the radial coefficients R_i of a neighbour of species position `species` at "
        "distance r (Angstrom) and their derivatives dR_i/dr, as two lists (zeros where the "
        "contribution vanishes).");
}

void soap_turbo_options(py::module_& m) {
    using O = SoapTurboOptions;
    // Attaches `SoapTurboCalculator(options)` too, so the calculator must already be in `m`; field
    // order sets the repr and the pickle keys.
    options_class<O, SoapTurboCalculator>(m, "SoapTurboOptions", "SoapTurboCalculator", {
        field("species", &O::species, "atomic numbers, in species order (default [])"),
        field("alpha_max", &O::alpha_max, "number of radial functions of each species (default [])"),
        field("central_species", &O::central_species,
              "species whose atoms get a feature row; empty: all species (default [])"),
        field("atom_sigma_r", &O::atom_sigma_r, "per species: radial Gaussian width at distance 0, Angstrom (default [])"),
        field("atom_sigma_r_scaling", &O::atom_sigma_r_scaling,
              "per species: growth of the radial width per unit distance (default [])"),
        field("atom_sigma_t", &O::atom_sigma_t, "per species: angular Gaussian width at distance 0, Angstrom (default [])"),
        field("atom_sigma_t_scaling", &O::atom_sigma_t_scaling,
              "per species: growth of the angular width per unit distance (default [])"),
        field("amplitude_scaling", &O::amplitude_scaling,
              "per species: exponent of the amplitude decay, 0: none (default [])"),
        field("central_weight", &O::central_weight, "per species: weight of an atom's own contribution (default [])"),
        field("l_max", &O::l_max, "largest angular degree L (default 6)"),
        field("rcut_hard", &O::rcut_hard, "hard cutoff, nothing at or beyond it contributes, Angstrom (default 5.0)"),
        field("rcut_soft", &O::rcut_soft, "start of the soft region [rcut_soft, rcut_hard], Angstrom (default 5.0)"),
        field("nf", &O::nf, "sharpness of the soft-region filter (default 1.0)"),
        field("radial_enhancement", &O::radial_enhancement, "radial enhancement 0, 1 or 2 (default 0)"),
        field("basis", &O::basis,
              "0: polynomial basis; 1: polynomial basis plus one Gaussian per species (default 0)"),
        field("compression", &O::compression,
              "compression recipe: empty, 'trivial' or 'x_y' with x, y in 0..2 (default '')"),
        field("num_threads", &O::num_threads,
              "neighbour-list scheme of one-structure batches: 1 one pass, else count then fill; "
              "no thread is created (default 0)"),
    });
}

}  // namespace veltrane::bind
