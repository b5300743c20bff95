// The one compute frame every bound entry point goes through:
//   convert arguments -> StructureBatch view (interpreter lock held) -> zero-filled C-contiguous
//   result -> take the caller's ComputeControl or a private one -> release the lock -> run the
//   family's numerical core -> re-acquire the lock (also while unwinding) -> return.
// Exceptions thrown by the core are translated by pybind11's standard translators plus the
// CancelledError translator installed in module.cpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/compute_control.hpp"
#include "module/structure_batch.hpp"

namespace veltrane::frame {

namespace py = pybind11;

// Array parameter types: anything numpy can convert, forced to C-contiguous with the declared
// element type.
using Int32Array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ControlPtr = std::shared_ptr<ComputeControl>;

// Keyword names of the five batch arrays, in signature order.
#define VELTRANE_BATCH_ARGS                                                                    \
    pybind11::arg("numbers"), pybind11::arg("positions"), pybind11::arg("cells"),             \
        pybind11::arg("pbc"), pybind11::arg("offsets")
#define VELTRANE_CONTROL_ARG pybind11::arg("control") = pybind11::none()

template <class T>
ArrayRef<T> array_ref(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    ArrayRef<T> r;
    r.data = a.data();
    r.shape.assign(a.shape(), a.shape() + a.ndim());
    return r;
}

// The five converted arrays of one call. They stay alive (held by the caller's argument
// converters) for the whole call, so the view built from them may be read without the lock.
struct BatchArrays {
    const Int32Array& numbers;
    const DoubleArray& positions;
    const DoubleArray& cells;
    const Int32Array& pbc;
    const Int64Array& offsets;

    StructureBatch view() const {
        return make_structure_batch(array_ref(numbers), array_ref(positions), array_ref(cells),
                                    array_ref(pbc), array_ref(offsets));
    }
};

// The caller's control, or a private one nobody else can cancel.
inline ControlPtr take_control(const ControlPtr& control) {
    return control ? control : std::make_shared<ComputeControl>();
}

// Zero-filled C-contiguous float64 array of the given shape.
inline py::array_t<double> zeros(std::vector<py::ssize_t> shape) {
    py::array_t<double> out(shape);
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), 0.0);
    return out;
}

// Runs `work` with the interpreter lock released. The guard re-acquires the lock when `work`
// returns and also when it throws, before the exception reaches the translators.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    py::gil_scoped_release release;
    return std::forward<Work>(work)();
}

// Row count of a result: one row per structure, one per atom, or a count the family chooses.
struct Rows {
    enum Kind { structures, atoms, explicit_count } kind;
    std::int64_t count = 0;
    static Rows per_structure() { return {structures, 0}; }
    static Rows per_atom() { return {atoms, 0}; }
    static Rows exactly(std::int64_t n) { return {explicit_count, n}; }
    std::int64_t resolve(const StructureBatch& b) const {
        return kind == structures ? b.n_structures : kind == atoms ? b.n_atoms : count;
    }
};

// (rows, columns) float64 result. `columns` is a number, or a callable taking the batch view
// when sizing the row can itself fail (it then runs after the shape checks of the view).
// `work(const StructureBatch&, double* out, ComputeControl&)` runs without the lock.
template <class Columns, class Work>
py::array_t<double> compute_rows(const BatchArrays& arrays, const ControlPtr& control, Rows rows,
                                 Columns&& columns, Work&& work) {
    const StructureBatch batch = arrays.view();
    std::int64_t width = 0;
    if constexpr (std::is_invocable_v<Columns, const StructureBatch&>) {
        width = columns(batch);
    } else {
        width = static_cast<std::int64_t>(columns);
    }
    py::array_t<double> result = zeros({static_cast<py::ssize_t>(rows.resolve(batch)),
                                        static_cast<py::ssize_t>(width)});
    ControlPtr ctl = take_control(control);
    double* out = result.mutable_data();
    without_gil([&] { work(batch, out, *ctl); });
    return result;
}

// Results of any other shape (several arrays, tuples): `work(const StructureBatch&,
// ComputeControl&)` runs without the lock and returns a plain C++ value; `to_python(value)`
// then builds the Python result with the lock held.
template <class Work, class ToPython>
py::object compute_value(const BatchArrays& arrays, const ControlPtr& control, Work&& work,
                         ToPython&& to_python) {
    const StructureBatch batch = arrays.view();
    ControlPtr ctl = take_control(control);
    auto value = without_gil([&] { return work(batch, *ctl); });
    return py::object(to_python(std::move(value)));
}

// Copies a vector into a new C-contiguous numpy array of the given shape.
template <class T>
py::array_t<T> to_array(const std::vector<T>& values, std::vector<py::ssize_t> shape) {
    py::array_t<T> out(shape);
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// ---- calculator classes --------------------------------------------------------------------

template <class Calc>
using CalculatorClass = py::class_<Calc, std::shared_ptr<Calc>>;

// Common surface of a calculator class: read-only `feature_count` and `species`, `close()` and
// `closed()`. The family adds `compute` (see per_atom_compute) and its own properties.
template <class Calc>
CalculatorClass<Calc> calculator_class(py::module_& m, const char* name) {
    CalculatorClass<Calc> cls(m, name);
    cls.def_property_readonly("feature_count", &Calc::feature_count)
        .def_property_readonly("species", [](const Calc& c) { return c.species(); })
        .def("close", &Calc::close)
        .def("closed", &Calc::closed);
    return cls;
}

// `compute(numbers, positions, cells, pbc, offsets, control=None)` with one row per batch atom:
// `columns(calc)` values wide (sized after the shape checks of the batch), filled by `calc.compute(batch, out, control)` without the lock.
template <class Calc, class Columns>
void per_atom_compute(CalculatorClass<Calc>& cls, Columns columns) {
    cls.def(
        "compute",
        [columns](Calc& self, const Int32Array& numbers, const DoubleArray& positions,
                  const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
                  const ControlPtr& control) {
            return compute_rows({numbers, positions, cells, pbc, offsets}, control, Rows::per_atom(),
                                [&](const StructureBatch&) { return columns(self); },
                                [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
                                    self.compute(batch, out, ctl);
                                });
        },
        VELTRANE_BATCH_ARGS, VELTRANE_CONTROL_ARG);
}

// An options class with its default constructor. Calculators are registered before their
// options classes (the module's attribute order), so the calculator's constructor is attached
// here, where the generated signature can name the options class.
template <class Options, class Calc>
py::class_<Options, std::shared_ptr<Options>> options_class(py::module_& m, const char* name,
                                                            const char* calculator_name) {
    py::class_<Options, std::shared_ptr<Options>> cls(m, name);
    cls.def(py::init<>());
    CalculatorClass<Calc>(m.attr(calculator_name)).def(py::init<const Options&>(), py::arg("options"));
    return cls;
}

}  // namespace veltrane::frame
