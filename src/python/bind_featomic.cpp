/*
 * Binds the featomic descriptors: atomic composition, sorted neighbour distances, a raw neighbour
 * pair table, spherical density expansions with their gradients, and the same expansion split by
 * atom pair. Each entry point turns its Python arguments into fe::FeatomicParameters or plain
 * values. It passes the five batch arrays to compute_rows, compute_gradient_rows or compute_value,
 * and receives control back through a lambda taking a StructureBatch and a CallControl. The two
 * tabular calls supply a second lambda that reshapes the flat result vectors into numpy arrays.
 */
#include "descriptors/featomic/featomic_by_pair.hpp"
#include "descriptors/featomic/featomic_neighbors.hpp"
#include "descriptors/featomic/featomic_spherical.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
namespace fe = veltrane::featomic;

namespace {

// The density-expansion parameters shared by the spherical entry points (the LODE fields keep
// their defaults unless the caller sets them).
fe::FeatomicParameters density_parameters(std::vector<std::int32_t> species, double cutoff, double density_width,
                                          std::int32_t max_radial, std::int32_t max_angular,
                                          std::int32_t num_threads) {
    // spherical_parameters builds on this and then overwrites k_cutoff, exponent and
    // radial_radius. compute_featomic_spherical_by_pair calls this helper alone, so it never sets
    // those three.
    fe::FeatomicParameters p;
    p.species = std::move(species);
    p.cutoff = cutoff;
    p.density_width = density_width;
    p.max_radial = max_radial;
    p.max_angular = max_angular;
    p.num_threads = num_threads;
    return p;
}

}  // namespace

void compute_featomic_atomic_composition(py::module_& m) {
    m.def(
        "compute_featomic_atomic_composition",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::vector<std::int32_t> species,
           bool per_system, const ControlPtr& control) {
            // species and per_system are captured by reference from this call's own copies.
            // Composition takes no cutoff, so only the species list and the per_system switch
            // reach the calculator.
            return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                [&](const StructureBatch& b, CallControl& call) {
                                    return fe::compute_atomic_composition(b, species, per_system, call);
                                });
        },
        VELTRANE_BATCH_ARGS, py::arg("species"), py::arg("per_system") = true, VELTRANE_CONTROL_ARG);
}

void compute_featomic_sorted_distances(py::module_& m) {
    m.def(
        "compute_featomic_sorted_distances",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::vector<std::int32_t> species,
           double cutoff, std::int32_t max_neighbors, bool separate_neighbor_types,
           std::int32_t num_threads, const ControlPtr& control) {
            // Built by hand rather than through density_parameters: only species, cutoff and
            // num_threads are set. max_neighbors and separate_neighbor_types travel as separate
            // arguments instead of inside p.
            fe::FeatomicParameters p;
            p.species = std::move(species);
            p.cutoff = cutoff;
            p.num_threads = num_threads;
            return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                [&](const StructureBatch& b, CallControl& call) {
                                    return fe::compute_sorted_distances(b, p, max_neighbors, separate_neighbor_types,
                                                                        call);
                                });
        },
        VELTRANE_BATCH_ARGS, py::arg("species"), py::arg("cutoff"), py::arg("max_neighbors"),
        py::arg("separate_neighbor_types") = true, py::arg("num_threads") = 0, VELTRANE_CONTROL_ARG);
}

void compute_featomic_neighbor_list(py::module_& m) {
    m.def(
        "compute_featomic_neighbor_list",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, double cutoff, bool full_neighbor_list,
           bool self_pairs, const ControlPtr& control) {
            // compute_value takes a second lambda that turns the single fe::PairTable result into
            // the Python return value, here a pair of numpy arrays.
            return compute_value(
                {numbers, positions, cells, pbc, offsets}, control,
                [&](const StructureBatch& b, CallControl& call) {
                    return fe::compute_featomic_neighbor_list(b, cutoff, full_neighbor_list, self_pairs, call);
                },
                [](const fe::PairTable& t) {
                    // rows is flat with nine numbers per pair, so the pair count is its length
                    // divided by 9. For example, 36 entries give p = 4 and a (4, 9) array.
                    const auto p = static_cast<py::ssize_t>(t.rows.size() / 9);
                    const auto s = static_cast<py::ssize_t>(t.structure_offsets.size());
                    // The tuple order is (rows, structure_offsets). Python callers unpack it by
                    // position, so reordering it here changes what they receive.
                    return py::make_tuple(to_array(t.rows, {p, 9}), to_array(t.structure_offsets, {s}));
                });
        },
        VELTRANE_BATCH_ARGS, py::arg("cutoff"), py::arg("full_neighbor_list") = true,
        py::arg("self_pairs") = false, VELTRANE_CONTROL_ARG);
}

// compute_featomic_spherical and its _gradients twin share their signature up to the final
// `strain`.
#define VELTRANE_FEATOMIC_SPHERICAL_ARGS                                                                 \
    VELTRANE_BATCH_ARGS, py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3,      \
        py::arg("max_radial") = 6, py::arg("max_angular") = 4, py::arg("kind") = 0, py::arg("k_cutoff") = 2.5, \
        py::arg("exponent") = 1, py::arg("radial_radius") = 0.0, py::arg("num_threads") = 0, VELTRANE_CONTROL_ARG

namespace {

// Extends density_parameters with the three settings only the spherical calls use. Both the plain
// and the gradient entry points go through here, so they build the same parameters from the same
// arguments.
fe::FeatomicParameters spherical_parameters(std::vector<std::int32_t> species, double cutoff, double density_width,
                                            std::int32_t max_radial, std::int32_t max_angular, double k_cutoff,
                                            std::int32_t exponent, double radial_radius, std::int32_t num_threads) {
    fe::FeatomicParameters p =
        density_parameters(std::move(species), cutoff, density_width, max_radial, max_angular, num_threads);
    p.k_cutoff = k_cutoff;
    p.exponent = exponent;
    // radial_radius is not stored as given: it passes through fe::resolve_radial_radius together
    // with cutoff. The caller's default 0.0 therefore reaches the calculator only in the form that
    // helper returns.
    p.radial_radius = fe::resolve_radial_radius(radial_radius, cutoff);
    return p;
}

}  // namespace

void compute_featomic_spherical(py::module_& m) {
    m.def(
        "compute_featomic_spherical",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::vector<std::int32_t> species,
           double cutoff, double density_width, std::int32_t max_radial, std::int32_t max_angular,
           std::int32_t kind, double k_cutoff, std::int32_t exponent, double radial_radius,
           std::int32_t num_threads, const ControlPtr& control) {
            // p is const and captured by reference in the compute lambda. kind is not part of p
            // and is passed to the calculator on its own.
            const fe::FeatomicParameters p = spherical_parameters(std::move(species), cutoff, density_width, max_radial,
                                                                  max_angular, k_cutoff, exponent, radial_radius,
                                                                  num_threads);
            return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                [&](const StructureBatch& b, CallControl& call) {
                                    return fe::compute_featomic_spherical(b, p, kind, call);
                                });
        },
        VELTRANE_FEATOMIC_SPHERICAL_ARGS);
}

void compute_featomic_spherical_gradients(py::module_& m) {
    m.def(
        "compute_featomic_spherical_gradients",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::vector<std::int32_t> species,
           double cutoff, double density_width, std::int32_t max_radial, std::int32_t max_angular,
           std::int32_t kind, double k_cutoff, std::int32_t exponent, double radial_radius,
           std::int32_t num_threads, const ControlPtr& control, bool strain) {
            const fe::FeatomicParameters p = spherical_parameters(std::move(species), cutoff, density_width, max_radial,
                                                                  max_angular, k_cutoff, exponent, radial_radius,
                                                                  num_threads);
            return compute_gradient_rows({numbers, positions, cells, pbc, offsets}, control,
                                         [&](const StructureBatch& b, CallControl& call) {
                                             // Same parameters and kind as
                                             // compute_featomic_spherical. strain is the only
                                             // extra input and defaults to false.
                                             return fe::compute_featomic_spherical_gradients(b, p, kind, call, strain);
                                         });
        },
        VELTRANE_FEATOMIC_SPHERICAL_ARGS, py::arg("strain") = false);
}

void compute_featomic_spherical_by_pair(py::module_& m) {
    m.def(
        "compute_featomic_spherical_by_pair",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::vector<std::int32_t> species,
           double cutoff, double density_width, std::int32_t max_radial, std::int32_t max_angular,
           std::int32_t num_threads, const ControlPtr& control) {
            // By-pair uses density_parameters directly, so its signature has no kind, k_cutoff,
            // exponent or radial_radius, and those fields of p keep their defaults.
            const fe::FeatomicParameters p =
                density_parameters(std::move(species), cutoff, density_width, max_radial, max_angular, num_threads);
            return compute_value(
                {numbers, positions, cells, pbc, offsets}, control,
                [&](const StructureBatch& b, CallControl& call) {
                    return fe::compute_featomic_spherical_by_pair(b, p, call);
                },
                [](const fe::PairExpansion& e) {
                    // The pair count comes from pairs, at nine numbers per pair, not from values.
                    // With 36 pair entries p = 4, and values is then shaped (4, e.width), so it
                    // must hold 4·width numbers.
                    const auto p = static_cast<py::ssize_t>(e.pairs.size() / 9);
                    const auto s = static_cast<py::ssize_t>(e.structure_offsets.size());
                    // Returned as (values, structure_offsets, pairs). values and pairs share the
                    // leading dimension p.
                    return py::make_tuple(to_array(e.values, {p, static_cast<py::ssize_t>(e.width)}),
                                          to_array(e.structure_offsets, {s}), to_array(e.pairs, {p, 9}));
                });
        },
        VELTRANE_BATCH_ARGS, py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3,
        py::arg("max_radial") = 6, py::arg("max_angular") = 4, py::arg("num_threads") = 0,
        VELTRANE_CONTROL_ARG);
}

}  // namespace veltrane::bind
