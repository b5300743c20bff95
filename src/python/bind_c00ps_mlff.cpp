// C00PSMlffOptions (a plain record with read-write attributes) and C00PSMlffCalculator.
#include "descriptors/c00ps_mlff/c00ps_mlff_calculator.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using veltrane::c00ps::C00PSMlffCalculator;
using veltrane::c00ps::C00PSMlffOptions;

// Creates the Python class through calculator_class, then adds the radial_counts property and the
// batch compute method to that same class object.
void c00ps_mlff_calculator(py::module_& m) {
    auto cls = calculator_class<C00PSMlffCalculator>(m, "C00PSMlffCalculator");
    // The getter asks the calculator on each read, so the Python value follows the calculator's
    // current state rather than a snapshot taken when the class was bound.
    cls.def_property_readonly("radial_counts", [](const C00PSMlffCalculator& c) { return c.radial_counts(); });
    batch_compute(cls);
}

// Receives the module and the class name instead of the class object, so this string must stay
// identical to the one registered in c00ps_mlff_calculator.
void c00ps_mlff_gradients(py::module_& m) { batch_compute_gradients<C00PSMlffCalculator>(m, "C00PSMlffCalculator"); }

void c00ps_mlff_options(py::module_& m) {
    using O = C00PSMlffOptions;
    // Binds the options record under its own name and names the calculator it configures. The
    // quoted defaults are help text only and are not set here. cutoff_function and num_threads
    // take the integer codes their help text lists.
    options_class<O, C00PSMlffCalculator>(m, "C00PSMlffOptions", "C00PSMlffCalculator", {
        field("species", &O::species, "atomic numbers, in channel order (default [])"),
        field("r_cut", &O::r_cut, "cutoff radius r_c, Angstrom (default 6.0)"),
        field("n_radial", &O::n_radial, "spherical Bessel zeros searched per degree (default 8)"),
        field("l_max", &O::l_max, "largest angular degree L (default 4)"),
        field("cutoff_function", &O::cutoff_function,
              "0 cosine, 1 cubic switch, 2 polynomial tail, 3 damped polynomial tail (default 0)"),
        field("include_radial", &O::include_radial, "write the radial block (default True)"),
        field("include_angular", &O::include_angular, "write the angular block (default True)"),
        field("normalize_radial", &O::normalize_radial, "scale the radial block to unit length (default False)"),
        field("normalize_angular", &O::normalize_angular, "scale the angular block to unit length (default False)"),
        field("super_vector", &O::super_vector,
              "weight the blocks by sqrt(radial_weight), sqrt(angular_weight) and scale the row to unit "
              "length (default False)"),
        field("radial_weight", &O::radial_weight, "weight of the radial block in the super vector (default 1.0)"),
        field("angular_weight", &O::angular_weight, "weight of the angular block in the super vector (default 1.0)"),
        field("exclude_self_interaction", &O::exclude_self_interaction,
              "leave out the terms pairing a neighbour with itself (default True)"),
        field("num_threads", &O::num_threads,
              "neighbour-list scheme: 1 one pass, else count then fill; no thread is created (default 0)"),
    });
}

}  // namespace veltrane::bind
