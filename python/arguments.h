// Python arguments of the Canceller and Suppressor objects (their
// constructors and setters): a number is an integer or a float, never a
// bool (sample_rate=True is no rate); a whole-number setting takes no
// fraction (16000.5 is refused, not cut), through the same check as the
// settings table's (qzaec/settings.hpp). ValueError for a value, TypeError
// for an argument of the wrong kind.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "qzaec/settings.hpp"

namespace qz_python {

namespace py = pybind11;

inline std::string type_name(const py::handle& v) { return py::str(py::type::handle_of(v).attr("__name__")); }

// An integer (anything with __index__: int, numpy's integers) or a float
// (float, numpy's floats) as a double; bools and text refused. A Python int
// too large for a double becomes +-1e300, which every range refuses.
inline double number(const py::handle& v, std::string_view name) {
    const bool flag = py::isinstance<py::bool_>(v) || py::isinstance(v, py::module_::import("numpy").attr("bool_"));
    const bool text = py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v);
    if (flag || text || !(PyIndex_Check(v.ptr()) || PyFloat_Check(v.ptr()) || py::hasattr(v, "__float__"))) {
        throw py::type_error("qzaec: " + std::string(name) + " must be a number, not " + type_name(v) + " (" +
                             std::string(py::repr(v)) + ")");
    }
    if (!PyIndex_Check(v.ptr())) return v.cast<double>();
    const auto i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    const double d = PyLong_AsDouble(i.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return PyObject_RichCompareBool(i.ptr(), py::int_(0).ptr(), Py_LT) == 1 ? -1e300 : 1e300;
    }
    return d;
}

// An integer (not a float, even a whole one) within an int32_t; the C++
// objects check their own ranges.
inline int32_t integer(const py::handle& v, std::string_view name) {
    if (!PyIndex_Check(v.ptr()) && !py::isinstance<py::bool_>(v)) {
        throw py::type_error("qzaec: " + std::string(name) + " must be an integer, not " + type_name(v) + " (" +
                             std::string(py::repr(v)) + ")");
    }
    if (py::isinstance<py::bool_>(v) || py::isinstance(v, py::module_::import("numpy").attr("bool_"))) {
        throw py::type_error("qzaec: " + std::string(name) + " must be an integer, not bool");
    }
    return static_cast<int32_t>(qzaec::check_integer(name, number(v, name), std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max(), ""));
}

inline std::optional<int32_t> optional_integer(const py::handle& v, std::string_view name) {
    if (v.is_none()) return std::nullopt;
    return integer(v, name);
}

// A number; NaN and infinities go on to the C++ objects' own checks.
inline double real(const py::handle& v, std::string_view name) { return number(v, name); }

inline std::optional<bool> optional_flag(const py::handle& v, std::string_view name) {
    if (v.is_none()) return std::nullopt;
    if (!py::isinstance<py::bool_>(v)) {
        throw py::type_error("qzaec: " + std::string(name) + " must be True or False, not " + type_name(v));
    }
    return v.cast<bool>();
}

// Setter values (never None): wrapped so that one spelling serves both.
inline std::optional<bool> flag(const py::handle& v, std::string_view name) {
    if (v.is_none()) throw py::type_error("qzaec: " + std::string(name) + " must be True or False, not None");
    return optional_flag(v, name);
}
inline std::optional<int32_t> whole(const py::handle& v, std::string_view name) { return integer(v, name); }

}  // namespace qz_python
