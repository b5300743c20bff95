// Transitional entry points for families whose core still fills a caller-provided buffer with a
// bare ComputeControl (work(batch, out, control)) instead of planning a ResultBuffer with a
// CallControl. Each family moves to frame.hpp's compute_rows / batch_compute / field-table
// options_class; this header goes once none uses it.
#pragma once

#include <type_traits>

#include "python/frame.hpp"

namespace veltrane::frame {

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
// when sizing the row can itself fail. The buffer is zero-filled with checked sizes;
// `work(const StructureBatch&, double* out, ComputeControl&)` runs without the lock.
template <class Columns, class Work>
py::array_t<double> legacy_compute_rows(const BatchArrays& arrays, const ControlPtr& control, Rows rows,
                                        Columns&& columns, Work&& work) {
    const StructureBatch batch = arrays.view();
    std::int64_t width = 0;
    if constexpr (std::is_invocable_v<Columns, const StructureBatch&>) {
        width = columns(batch);
    } else {
        width = static_cast<std::int64_t>(columns);
    }
    // A negative width from unchecked options is refused as numpy refuses such a shape.
    if (width < 0) throw py::value_error("negative dimensions are not allowed");
    ResultBuffer buffer(ResultShape{rows.resolve(batch), width});
    ControlPtr ctl = take_control(control);
    without_gil([&] { work(batch, buffer.data(), *ctl); });
    return to_numpy(std::move(buffer));
}

// compute_value whose work takes the bare ComputeControl.
template <class Work, class ToPython>
py::object legacy_compute_value(const BatchArrays& arrays, const ControlPtr& control, Work&& work,
                                ToPython&& to_python) {
    const StructureBatch batch = arrays.view();
    ControlPtr ctl = take_control(control);
    auto value = without_gil([&] { return work(batch, *ctl); });
    return py::object(to_python(std::move(value)));
}

// `compute(numbers, positions, cells, pbc, offsets, control=None)` with one row per batch atom,
// `columns(calc)` wide, filled by `calc.compute(batch, out, control)` without the lock.
template <class Calc, class Columns>
void legacy_per_atom_compute(CalculatorClass<Calc>& cls, Columns columns) {
    cls.def(
        "compute",
        [columns](Calc& self, const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
                  const Int32Array& pbc, const Int64Array& offsets, const ControlPtr& control) {
            return legacy_compute_rows({numbers, positions, cells, pbc, offsets}, control, Rows::per_atom(),
                                       [&](const StructureBatch&) { return columns(self); },
                                       [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
                                           self.compute(batch, out, ctl);
                                       });
        },
        VELTRANE_BATCH_ARGS, VELTRANE_CONTROL_ARG);
}

// An options class with its default constructor and the calculator's constructor attached.
template <class Options, class Calc>
py::class_<Options, std::shared_ptr<Options>> legacy_options_class(py::module_& m, const char* name,
                                                                   const char* calculator_name) {
    py::class_<Options, std::shared_ptr<Options>> cls(m, name);
    cls.def(py::init<>());
    CalculatorClass<Calc>(m.attr(calculator_name)).def(py::init<const Options&>(), py::arg("options"));
    return cls;
}

}  // namespace veltrane::frame
