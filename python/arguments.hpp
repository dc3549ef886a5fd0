// The arguments of the module's functions as Python gives them, taken as
// the program takes its options: integers as operator.index takes them, and
// nodata as one label or a sequence of them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace veldr_python {

namespace py = pybind11;

// An integer argument, as Python takes one where only an integer will do
// (operator.index): an int, a numpy integer, a bool as 0 or 1; TypeError,
// saying wrong, for anything else (a float, even a whole one, or a str).
py::int_ integer(const py::object& value, const char* wrong);

// An integer argument as 64 bits, one beyond them held at the nearest end: no
// sample or page of a file reaches either, so the run refuses it as it
// refuses any value out of its range. TypeError, saying wrong, for no integer.
std::int64_t held_int(const py::object& value, const char* wrong);

// The labels of nodata, as the program's --nodata takes them: an int, or
// "auto" for the one the input declares, or a sequence of them (a list, a
// tuple, a numpy array), the first being nodata and the rest more_nodata.
std::vector<py::object> nodata_items(const py::object& nodata);

}  // namespace veldr_python
