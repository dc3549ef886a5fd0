// The module's functions of numpy label arrays: their border maps, of images
// and volumes, and the table of the labels that meet.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace veldr_python {

namespace py = pybind11;

// veldr.border_map: the map of a 2-D or 3-D integer array (or of colours
// packed along the axis channels), into out where given.
py::array border_map(const py::object& labels, const py::object& nodata, const py::object& out,
                     const py::object& channels, const py::object& threads);

// veldr.adjacency: the pairs of labels of a 2-D integer array that meet, as
// a structured array of fields a, b, edges and corners.
py::array adjacency(const py::object& labels, const py::object& nodata, const py::object& threads);

}  // namespace veldr_python
