/*
 * Applies operator.index's rules to Python arguments: held_int clamps what integer accepts, while
 * nodata_items only splits and leaves each item's type unchecked.
 */
#include "arguments.hpp"

#include <pybind11/numpy.h>

#include <limits>

namespace veldr_python {

py::int_ integer(const py::object& value, const char* wrong) {
    PyObject* number = PyNumber_Index(value.ptr());
    if (number == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(wrong);
    }
    // PyNumber_Index gave a new reference, so it is stolen; borrowing would leak it.
    return py::reinterpret_steal<py::int_>(number);
}

std::int64_t held_int(const py::object& value, const char* wrong) {
    const py::int_ number = integer(value, wrong);
    const auto low = std::numeric_limits<std::int64_t>::min(), high = std::numeric_limits<std::int64_t>::max();
    // Compared as Python ints because the cast below throws beyond 64 bits: 2**63 comes back as
    // 2**63 - 1.
    if (number < py::int_(low)) return low;
    if (number > py::int_(high)) return high;
    return py::cast<std::int64_t>(number);
}

std::vector<py::object> nodata_items(const py::object& nodata) {
    // A 0-d array is one integer, as operator.index takes it.
    const bool scalar_array =
        py::isinstance<py::array>(nodata) && py::reinterpret_borrow<py::array>(nodata).ndim() == 0;
    // A str is itself a sequence, so untested "auto" would split into four items; None comes back
    // as one item, an empty list as none.
    if (nodata.is_none() || py::isinstance<py::str>(nodata) || py::isinstance<py::bytes>(nodata) || scalar_array ||
        !py::isinstance<py::sequence>(nodata))
        return {nodata};
    std::vector<py::object> items;
    for (const py::handle item : nodata) items.push_back(py::reinterpret_borrow<py::object>(item));
    return items;
}

}  // namespace veldr_python
