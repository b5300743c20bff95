// The one compute frame every bound entry point goes through:
//   convert arguments -> StructureBatch view (interpreter lock held) -> take the caller's
//   ComputeControl or a private one -> release the lock -> the family plans (every check, in its
//   documented order, then the result shape), the result is allocated zero-filled with checked
//   sizes, the family runs -> re-acquire the lock (also while unwinding) -> hand the buffer to
//   numpy.
// Exceptions thrown by the core are translated by pybind11's standard translators plus the
// CancelledError translator installed in module.cpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "core/calculator.hpp"
#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "core/result_buffer.hpp"
#include "core/structure_batch.hpp"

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

// Runs `work` with the interpreter lock released. The guard re-acquires the lock when `work`
// returns and also when it throws, before the exception reaches the translators.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    py::gil_scoped_release release;
    return std::forward<Work>(work)();
}

// A (rows, columns) numpy array that takes over the buffer's memory (no copy).
inline py::array_t<double> to_numpy(ResultBuffer&& buffer) {
    const ResultShape shape = buffer.shape();
    double* data = buffer.data();
    py::capsule owner(data, [](void* p) { std::free(p); });
    buffer.release();
    return py::array_t<double>({static_cast<py::ssize_t>(shape.rows), static_cast<py::ssize_t>(shape.columns)},
                               data, owner);
}

// A numpy array of the given shape over memory it takes over (no copy); `release(data)` gives
// the memory back when the array is freed.
template <class T>
py::array_t<T> owned_array(T* data, std::vector<py::ssize_t> shape, void (*release)(void*)) {
    py::capsule owner(data, release);
    return py::array_t<T>(shape, data, owner);
}

// The tuple (values, index, gradients, strain_gradients) of a gradient call: values (R, F),
// index (G, 2) int64, gradients (G, 3, F), strain (R, 3, 3, F) or None. Every array takes over
// the result's memory.
inline py::tuple to_numpy(GradientResult&& result) {
    const ResultShape shape = result.shape();
    const auto rows = static_cast<py::ssize_t>(shape.rows);
    const auto columns = static_cast<py::ssize_t>(shape.columns);
    const auto entries = static_cast<py::ssize_t>(result.entries());
    py::object strain = py::none();
    if (result.with_strain()) {
        strain = owned_array<double>(result.strain().release(), {rows, 3, 3, columns},
                                     [](void* p) { std::free(p); });
    }
    py::array_t<std::int64_t> index = owned_array<std::int64_t>(result.index().release(), {entries, 2},
                                                                &GrowableArray<std::int64_t>::free_released);
    py::array_t<double> gradients = owned_array<double>(result.gradients().release(), {entries, 3, columns},
                                                        &GrowableArray<double>::free_released);
    py::array_t<double> values = to_numpy(std::move(result.values()));
    return py::make_tuple(values, index, gradients, strain);
}

// Gradient results: `compute(const StructureBatch&, CallControl&)` runs without the lock and
// returns a GradientResult (the plain call's checks, values and derivatives).
template <class Compute>
py::tuple compute_gradient_rows(const BatchArrays& arrays, const ControlPtr& control, Compute&& compute) {
    const StructureBatch batch = arrays.view();
    ControlPtr ctl = take_control(control);
    CallControl call(*ctl);
    return to_numpy(without_gil([&] { return compute(batch, call); }));
}

// Row results: `compute(const StructureBatch&, CallControl&)` runs without the lock, plans,
// allocates and fills (a family function or a calculator's compute) and returns the buffer.
template <class Compute>
py::array_t<double> compute_rows(const BatchArrays& arrays, const ControlPtr& control, Compute&& compute) {
    const StructureBatch batch = arrays.view();
    ControlPtr ctl = take_control(control);
    CallControl call(*ctl);  // the call begins here: later cancels are never discarded
    return to_numpy(without_gil([&] { return compute(batch, call); }));
}

// Results of any other shape (several arrays, tuples): `work(const StructureBatch&,
// CallControl&)` runs without the lock and returns a plain C++ value; `to_python(value)` then
// builds the Python result with the lock held.
template <class Work, class ToPython>
py::object compute_value(const BatchArrays& arrays, const ControlPtr& control, Work&& work,
                         ToPython&& to_python) {
    const StructureBatch batch = arrays.view();
    ControlPtr ctl = take_control(control);
    CallControl call(*ctl);
    auto value = without_gil([&] { return work(batch, call); });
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
        .def("close", [](Calc& c) { c.close(); })
        .def("closed", [](const Calc& c) { return c.closed(); });
    return cls;
}

// `compute(numbers, positions, cells, pbc, offsets, control=None)`: the calculator's
// `compute(batch, call)` plans, allocates and fills its rows.
template <class Calc>
void batch_compute(CalculatorClass<Calc>& cls) {
    cls.def(
        "compute",
        [](Calc& self, const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, const ControlPtr& control) {
            return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                [&](const StructureBatch& batch, CallControl& call) {
                                    return self.compute(batch, call);
                                });
        },
        VELTRANE_BATCH_ARGS, VELTRANE_CONTROL_ARG);
}

// `compute_gradients(numbers, positions, cells, pbc, offsets, control=None, strain=False)` of a
// calculator whose `compute` takes the batch and the control only: the calculator's
// `compute_gradients(batch, call, strain)` gives the values and their derivatives. Attached
// after every other attribute of the class (module.cpp registers gradients last).
template <class Calc>
void batch_compute_gradients(py::module_& m, const char* name) {
    CalculatorClass<Calc>(m.attr(name)).def(
        "compute_gradients",
        [](Calc& self, const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, const ControlPtr& control, bool strain) {
            return compute_gradient_rows({numbers, positions, cells, pbc, offsets}, control,
                                         [&](const StructureBatch& batch, CallControl& call) {
                                             return self.compute_gradients(batch, call, strain);
                                         });
        },
        VELTRANE_BATCH_ARGS, VELTRANE_CONTROL_ARG, py::arg("strain") = false);
}

// ---- options classes ---------------------------------------------------------------------

// One row of an options class's field table: the attribute name, its one-line documentation
// (meaning, unit, default) and how to read, write and define it.
template <class Options>
struct OptionsField {
    const char* name;
    std::function<py::object(const Options&)> get;
    std::function<void(Options&, py::handle)> set;
    std::function<void(py::class_<Options, std::shared_ptr<Options>>&)> define;
};

template <class Options, class T>
OptionsField<Options> field(const char* name, T Options::*member, const char* doc) {
    return {name, [member](const Options& o) { return py::cast(o.*member); },
            [member](Options& o, py::handle value) { o.*member = value.cast<T>(); },
            [name, member, doc](py::class_<Options, std::shared_ptr<Options>>& cls) {
                cls.def_readwrite(name, member, doc);
            }};
}

// repr of one value; long lists are shortened to their first values and their length, so that
// a basis of hundreds of numbers stays readable.
inline std::string short_repr(const py::object& value) {
    constexpr std::size_t shown = 6;
    if (py::isinstance<py::list>(value) && py::len(value) > shown) {
        const py::list list = value;
        std::string text = "[";
        for (std::size_t k = 0; k < shown; ++k) text += py::repr(list[k]).cast<std::string>() + ", ";
        return text + "... (" + std::to_string(py::len(list)) + " values)]";
    }
    return py::repr(value).cast<std::string>();
}

// An options class from its field table: keyword construction (`SoapOptions(r_cut=5.0)`; no
// arguments gives the defaults), a documented read-write attribute per field, a repr naming every
// field, and pickling by field name. Calculators are registered before their options classes (the
// module's attribute order), so the calculator's constructor is attached here, where the generated
// signature can name the options class.
template <class Options, class Calc>
py::class_<Options, std::shared_ptr<Options>> options_class(py::module_& m, const char* name,
                                                            const char* calculator_name,
                                                            std::vector<OptionsField<Options>> table) {
    using Fields = std::vector<OptionsField<Options>>;
    auto fields = std::make_shared<const Fields>(std::move(table));
    const std::string class_name = name;
    // Sets the named fields of `o` from a mapping; an unknown name or a value of the wrong type
    // is a TypeError naming the field.
    auto assign = [fields, class_name](Options& o, const py::dict& values) {
        for (const auto& [key, value] : values) {
            const std::string field_name = py::str(key);
            const auto found = std::find_if(fields->begin(), fields->end(),
                                            [&](const OptionsField<Options>& f) { return field_name == f.name; });
            if (found == fields->end()) {
                throw py::type_error(class_name + "() got an unexpected keyword argument '" + field_name + "'");
            }
            try {
                found->set(o, value);
            } catch (const py::cast_error&) {
                throw py::type_error(class_name + "." + field_name + " cannot be set from " +
                                     static_cast<std::string>(py::repr(value)));
            }
        }
    };
    py::class_<Options, std::shared_ptr<Options>> cls(m, name);
    cls.def(py::init([assign](const py::kwargs& values) {
        auto o = std::make_shared<Options>();
        assign(*o, values);
        return o;
    }));
    for (const auto& f : *fields) f.define(cls);
    cls.def("__repr__", [fields, class_name](const Options& o) {
        std::string text = class_name + "(";
        for (std::size_t k = 0; k < fields->size(); ++k) {
            if (k > 0) text += ", ";
            text += std::string((*fields)[k].name) + "=" + short_repr((*fields)[k].get(o));
        }
        return text + ")";
    });
    cls.def(py::pickle(
        [fields](const Options& o) {
            py::dict state;
            for (const auto& f : *fields) state[f.name] = f.get(o);
            return state;
        },
        [assign](const py::dict& state) {
            auto o = std::make_shared<Options>();
            assign(*o, state);
            return o;
        }));
    CalculatorClass<Calc>(m.attr(calculator_name)).def(py::init<const Options&>(), py::arg("options"));
    return cls;
}

}  // namespace veltrane::frame
