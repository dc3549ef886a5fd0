// import veldr: the border map of numpy label arrays, and the program's
// conversion of files, over the library's public header.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <veldr/veldr.hpp>

#ifdef __linux__
#include <sched.h>
#endif

namespace py = pybind11;
using veldr::Outcome;

namespace {

// The module's exception and warning classes, made once at import.
struct Errors {
    PyObject* error;    // error: the base of every failure
    PyObject* input;    // input: the input cannot be opened or read
    PyObject* format;   // format: not an image that is read, or a header that is refused
    PyObject* damaged;  // damaged: the input's data is damaged or cut short
    PyObject* output;   // output: the output cannot be opened, written or put in place
    PyObject* memory;   // memory: the run's buffers could not be had
    PyObject* warning;  // warning: the output is complete, but the input was damaged or short
};
Errors errors;

PyObject* error_class(Outcome o) {
    switch (o) {
        case Outcome::cannot_open_input:
        case Outcome::read_failed: return errors.input;
        case Outcome::truncated:
        case Outcome::png_bad_header:
        case Outcome::png_cut_short:
        case Outcome::png_bad_checksum:
        case Outcome::png_damaged:
        case Outcome::tiff_bad_header:
        case Outcome::tiff_damaged: return errors.damaged;
        case Outcome::tiff_needs_file: return errors.input;
        case Outcome::tiff_output_needs_file: return errors.output;
        case Outcome::same_file:
        case Outcome::output_refused:
        case Outcome::write_failed: return errors.output;
        case Outcome::out_of_memory: return errors.memory;
        default: return errors.format;
    }
}

// The program's message without its line feeds.
std::string message_text(Outcome o) {
    std::string m = veldr::message(o);
    m.erase(std::remove(m.begin(), m.end(), '\n'), m.end());
    return m;
}

[[noreturn]] void raise_for(Outcome o) {
    py::object cls = py::reinterpret_borrow<py::object>(error_class(o));
    py::object e = cls(message_text(o));
    e.attr("outcome") = py::cast(o);
    PyErr_SetObject(cls.ptr(), e.ptr());
    throw py::error_already_set();
}

// A file name from str, bytes or os.PathLike, in the system's encoding.
std::filesystem::path file_name(const py::object& name) {
    const py::module_ os = py::module_::import("os");
    const std::string bytes = py::cast<std::string>(py::bytes(os.attr("fsencode")(os.attr("fspath")(name))));
    return std::filesystem::path(bytes);
}

void convert(const py::object& input, const py::object& output) {
    const std::filesystem::path in = file_name(input), out = file_name(output);
    Outcome o;
    {
        py::gil_scoped_release unlocked;
        o = veldr::convert_file(in, out);
    }
    if (o == Outcome::converted) return;
    if (!veldr::output_complete(o)) raise_for(o);
    if (PyErr_WarnEx(errors.warning, message_text(o).c_str(), 1) != 0) throw py::error_already_set();
}

// The CPUs this process may run on.
unsigned usable_cpus() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// band_pixels: the least work worth a thread of its own. A large map is
// bound by memory, above all by the first touch of the new output array,
// which one core cannot do at the speed of several.
constexpr std::size_t band_pixels = std::size_t{4} << 20;

// The map of h rows in bands of rows, one thread each; every band reads one
// row more than it writes.
void map_in_bands(const std::uint8_t* in, std::size_t w, std::size_t h, py::ssize_t stride, std::uint8_t* map) {
    const std::size_t out_rows = h - 1;
    const std::size_t bands =
        std::min<std::size_t>({usable_cpus(), 8, std::max<std::size_t>(1, w * h / band_pixels), out_rows});
    const std::size_t per_band = (out_rows + bands - 1) / bands;
    const auto band = [&](std::size_t first) {
        const std::size_t rows = std::min(per_band, out_rows - first);
        const auto at = static_cast<py::ssize_t>(first);
        veldr::border_map(in + at * stride, w, rows + 1, stride, map + at * static_cast<py::ssize_t>(w - 1),
                          static_cast<py::ssize_t>(w - 1));
    };
    std::vector<std::thread> helpers;
    std::size_t first = per_band;
    try {
        for (; first < out_rows; first += per_band) helpers.emplace_back(band, first);
    } catch (const std::system_error&) {
        for (; first < out_rows; first += per_band) band(first);  // no more threads: the rest here
    }
    band(0);
    for (std::thread& t : helpers) t.join();
}

py::array_t<std::uint8_t> border_map(const py::object& indices) {
    if (!py::isinstance<py::array>(indices))
        throw py::type_error("border_map takes a 2-D numpy array of uint8 palette indices, not " +
                             std::string(py::str(py::type::of(indices).attr("__name__"))));
    py::array a = py::reinterpret_borrow<py::array>(indices);
    if (a.ndim() != 2)
        throw py::value_error("border_map takes a 2-D array of uint8 palette indices, not one of " +
                              std::to_string(a.ndim()) + " dimensions");
    if (!py::isinstance<py::array_t<std::uint8_t>>(a))
        throw py::type_error("border_map takes an array of dtype uint8, not " + std::string(py::str(a.dtype())));
    // Rows may lie anywhere (any row stride, negative too); the indices of a
    // row must be adjacent, or the array is copied so that they are.
    if (a.shape(1) > 1 && a.strides(1) != 1) a = py::array_t<std::uint8_t, py::array::c_style>::ensure(a);
    const py::ssize_t h = a.shape(0), w = a.shape(1);
    py::array_t<std::uint8_t> out({std::max<py::ssize_t>(h - 1, 0), std::max<py::ssize_t>(w - 1, 0)});
    if (h >= 2 && w >= 2) {
        const auto* in = static_cast<const std::uint8_t*>(a.data());
        std::uint8_t* map = out.mutable_data();
        const py::ssize_t stride = a.strides(0);
        py::gil_scoped_release unlocked;
        map_in_bands(in, static_cast<std::size_t>(w), static_cast<std::size_t>(h), stride, map);
    }
    return out;
}

PyObject* new_class(py::module_& m, const char* name, PyObject* bases, const char* doc) {
    const std::string full = std::string("veldr.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, bases, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    m.add_object(name, py::handle(cls));
    return cls;
}

PyObject* new_class(py::module_& m, const char* name, std::initializer_list<PyObject*> bases, const char* doc) {
    py::tuple t(bases.size());
    std::size_t i = 0;
    for (PyObject* b : bases) t[i++] = py::reinterpret_borrow<py::object>(b);
    return new_class(m, name, t.ptr(), doc);
}

}  // namespace

PYBIND11_MODULE(veldr, m) {
    m.doc() =
        "Border maps of palette images.\n\n"
        "A border map has one pixel for every 2 x 2 block of an image's palette\n"
        "indices: 0 where the four carry one index, 255 where they do not.";
    m.attr("__version__") = veldr::version();

    py::enum_<Outcome>(m, "Outcome", "How a conversion ended; the outcome attribute of every veldr.Error.")
        .value("converted", Outcome::converted)
        .value("not_bmp", Outcome::not_bmp)
        .value("not_256_colour", Outcome::not_256_colour)
        .value("unsupported_header", Outcome::unsupported_header)
        .value("unsupported_compression", Outcome::unsupported_compression)
        .value("rle_top_down", Outcome::rle_top_down)
        .value("bad_pixel_offset", Outcome::bad_pixel_offset)
        .value("zero_width", Outcome::zero_width)
        .value("width_too_large", Outcome::width_too_large)
        .value("zero_height", Outcome::zero_height)
        .value("truncated", Outcome::truncated)
        .value("too_large", Outcome::too_large)
        .value("too_wide", Outcome::too_wide)
        .value("out_of_memory", Outcome::out_of_memory)
        .value("cannot_open_input", Outcome::cannot_open_input)
        .value("same_file", Outcome::same_file)
        .value("output_refused", Outcome::output_refused)
        .value("write_failed", Outcome::write_failed)
        .value("read_failed", Outcome::read_failed)
        .value("short_input", Outcome::short_input)
        .value("damaged_rle", Outcome::damaged_rle)
        .value("png_unsupported_colour", Outcome::png_unsupported_colour)
        .value("png_unsupported_depth", Outcome::png_unsupported_depth)
        .value("png_bad_header", Outcome::png_bad_header)
        .value("png_interlaced_too_large", Outcome::png_interlaced_too_large)
        .value("png_cut_short", Outcome::png_cut_short)
        .value("png_bad_checksum", Outcome::png_bad_checksum)
        .value("png_damaged", Outcome::png_damaged)
        .value("too_large_compressed", Outcome::too_large_compressed)
        .value("empty_map", Outcome::empty_map)
        .value("format_unavailable", Outcome::format_unavailable)
        .value("tiff_bad_header", Outcome::tiff_bad_header)
        .value("tiff_unsupported_pixels", Outcome::tiff_unsupported_pixels)
        .value("tiff_unsupported_compression", Outcome::tiff_unsupported_compression)
        .value("tiff_unsupported_orientation", Outcome::tiff_unsupported_orientation)
        .value("tiff_bands_too_large", Outcome::tiff_bands_too_large)
        .value("tiff_damaged", Outcome::tiff_damaged)
        .value("tiff_needs_file", Outcome::tiff_needs_file)
        .value("tiff_output_needs_file", Outcome::tiff_output_needs_file)
        .value("too_large_to_turn", Outcome::too_large_to_turn);

    errors.error = new_class(m, "Error", PyExc_Exception,
                             "A conversion failed. str() is the program's message; outcome says which failure.");
    errors.input = new_class(m, "InputError", errors.error, "The input cannot be opened or read.");
    errors.format =
        new_class(m, "FormatError", errors.error, "The input is not an image that is read, or its header is refused.");
    errors.damaged = new_class(m, "DamagedError", errors.error, "The input's data is damaged or cut short.");
    errors.output = new_class(m, "OutputError", errors.error, "The output cannot be opened, written or put in place.");
    errors.memory =
        new_class(m, "OutOfMemoryError", {errors.error, PyExc_MemoryError}, "The run's buffers could not be had.");
    errors.warning = new_class(m, "DamagedDataWarning", PyExc_UserWarning,
                               "The output is complete, but the input was damaged or ended early.");

    m.def("border_map", &border_map, py::arg("indices"),
          "border_map(indices) -> numpy.ndarray\n\n"
          "The border map of a 2-D uint8 array of palette indices, h x w: a new\n"
          "uint8 array of shape (h - 1, w - 1), 0 where the 2 x 2 block is one\n"
          "index, 255 otherwise; the bytes of the veldr program's rows. Any strides\n"
          "work (views, slices, Fortran order); an array whose rows are not\n"
          "contiguous is copied first. Runs without the GIL; a large array is\n"
          "split into bands of rows over the CPUs the process may use.\n\n"
          "Raises TypeError for an object that is not a uint8 array, ValueError\n"
          "for one that is not 2-D.");
    m.def("convert", &convert, py::arg("input"), py::arg("output"),
          "convert(input, output) -> None\n\n"
          "Converts the image file named input (str, bytes or os.PathLike; BMP,\n"
          "PNG or TIFF) to its border map, the file named output (PNG for .png,\n"
          "TIFF for .tif and .tiff, BMP otherwise), as the veldr program does: the\n"
          "whole input is checked before the output is touched, and the output\n"
          "appears whole or not at all. Runs without the GIL.\n\n"
          "Raises a veldr.Error subclass carrying the program's message:\n"
          "InputError, FormatError, DamagedError, OutputError, OutOfMemoryError.\n"
          "Warns with veldr.DamagedDataWarning when the output is complete but\n"
          "the input was damaged or ended early.");
}
