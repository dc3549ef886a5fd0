// import veldr (the extension veldr._veldr): the program's conversion of
// files, its outcomes and errors, and the functions of label arrays
// (label_arrays.cpp), over the library's public header.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>
#include <veldr/veldr.hpp>

#include "arguments.hpp"
#include "label_arrays.hpp"

namespace py = pybind11;
using veldr::Outcome;
using veldr_python::held_int;
using veldr_python::integer;
using veldr_python::nodata_items;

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

// The builtin OSError classes a refusal of the system's is raised as, each
// joined with InputError and with OutputError; the last is OSError itself,
// for the reasons (a full disk, say) that have no class of their own.
const char* const system_classes[] = {
    "FileNotFoundError", "PermissionError", "IsADirectoryError", "NotADirectoryError", "FileExistsError", "OSError",
};
constexpr std::size_t system_class_count = sizeof system_classes / sizeof system_classes[0];

// SystemRefusals: the joined classes of one of InputError and OutputError, in
// the order of system_classes.
struct SystemRefusals {
    PyObject* classes[system_class_count];  // classes: InputFileNotFoundError and the rest
};
SystemRefusals input_refusals, output_refusals;

PyObject* error_class(Outcome o) {
    switch (veldr::kind(o)) {
        case veldr::OutcomeKind::input: return errors.input;
        case veldr::OutcomeKind::damaged: return errors.damaged;
        case veldr::OutcomeKind::output: return errors.output;
        case veldr::OutcomeKind::memory: return errors.memory;
        case veldr::OutcomeKind::stopped:
        case veldr::OutcomeKind::format:
        case veldr::OutcomeKind::converted:
        case veldr::OutcomeKind::warning: return errors.format;
    }
    return errors.error;
}

// The program's message without the line feeds around it; a second line stays.
std::string message_text(Outcome o, const veldr::Found& found = {}) {
    std::string m = veldr::message(o, found);
    m.erase(0, m.find_first_not_of('\n'));
    m.erase(m.find_last_not_of('\n') + 1);
    return m;
}

[[noreturn]] void raise_error(const py::object& cls, const py::object& e, Outcome o) {
    e.attr("outcome") = py::cast(o);
    PyErr_SetObject(cls.ptr(), e.ptr());
    throw py::error_already_set();
}

// The joined class for the system's reason e about the input or the output:
// the one the builtin OSError of that errno is an instance of.
py::object refusal_class(const SystemRefusals& joined, int e) {
    const py::object builtin = py::type::of(py::reinterpret_borrow<py::object>(PyExc_OSError)(e, ""));
    for (std::size_t i = 0; i + 1 < system_class_count; ++i)
        if (builtin.is(py::module_::import("builtins").attr(system_classes[i])))
            return py::reinterpret_borrow<py::object>(joined.classes[i]);
    return py::reinterpret_borrow<py::object>(joined.classes[system_class_count - 1]);
}

// Raises the error of a failed conversion of the files named input and
// output: where the system refused one of them, an OSError of the class its
// errno calls for, with errno, strerror and filename set, besides the
// veldr.Error subclass of the outcome.
[[noreturn]] void raise_for(Outcome o, const veldr::Found& found, const py::object& input, const py::object& output) {
    const veldr::OutcomeKind k = veldr::kind(o);
    const bool files = k == veldr::OutcomeKind::input || k == veldr::OutcomeKind::output;
    if (files && found.error && found.error.category() == std::generic_category()) {
        const int e = found.error.value();
        const py::module_ os = py::module_::import("os");
        const bool of_input = k == veldr::OutcomeKind::input;
        const py::object cls = refusal_class(of_input ? input_refusals : output_refusals, e);
        raise_error(cls, cls(e, os.attr("strerror")(e), os.attr("fspath")(of_input ? input : output)), o);
    }
    const py::object cls = py::reinterpret_borrow<py::object>(error_class(o));
    raise_error(cls, cls(message_text(o, found)), o);
}

// str() of a joined class: the program's message, then the system's reason as OSError words it.
py::str refusal_text(const py::object& self) {
    const py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
    return py::str(message_text(py::cast<Outcome>(self.attr("outcome"))) + "\n" +
                   py::cast<std::string>(os_error.attr("__str__")(self)));
}

// A file name from str, bytes or os.PathLike, in the system's encoding.
std::filesystem::path file_name(const py::object& name) {
    const py::module_ os = py::module_::import("os");
    const std::string bytes = py::cast<std::string>(py::bytes(os.attr("fsencode")(os.attr("fspath")(name))));
    // The system would take the name only up to its first NUL: another file than the one named.
    if (bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return std::filesystem::path(bytes);
}

// Converts input to output, telling progress (a callable, or None) the map
// rows done and the map's rows after every block of rows. An interrupt
// (KeyboardInterrupt), or an exception raised by progress, stops the run:
// no output is left, and the exception goes on. Every option is translated
// into ConvertOptions as it is; its range is the library's to check.
void take_nodata(const py::object& nodata, veldr::ConvertOptions& options) {
    const char* const wrong = "nodata must be an int, 'auto', a sequence of them, or None";
    for (const py::object& item : nodata_items(nodata)) {
        if (item.is_none()) {
            if (!nodata.is_none()) throw py::type_error(wrong);
        } else if (py::isinstance<py::str>(item)) {
            if (py::cast<std::string>(item) != "auto") throw py::value_error(wrong);
            if (options.nodata) options.more_nodata.push_back(*options.nodata);
            options.nodata.reset();
            options.nodata_declared = true;
        } else if (options.nodata || options.nodata_declared) {
            options.more_nodata.push_back(held_int(item, wrong));
        } else {
            options.nodata = held_int(item, wrong);
        }
    }
}

void convert(const py::object& input, const py::object& output, const py::object& progress, const py::object& nodata,
             const py::object& page, bool georef, unsigned bits, std::uint32_t tiles, bool bigtiff, bool cog,
             const py::object& format, bool volume, bool slices) {
    const std::filesystem::path in = file_name(input), out = file_name(output);
    bool stopped = false;  // stopped: a Python exception ended the run, and is pending
    veldr::ConvertOptions options;
    take_nodata(nodata, options);
    if (!page.is_none()) {
        // Held within the field: a page below 1 or past any file's last is none of this one either.
        const std::int64_t number = held_int(page, "page must be an int or None");
        const std::int64_t last = std::numeric_limits<std::uint32_t>::max();
        options.page = static_cast<std::uint32_t>(std::clamp<std::int64_t>(number, 0, last));
    }
    if (!format.is_none()) {
        if (!py::isinstance<py::str>(format)) throw py::type_error("format must be a str or None");
        options.format = py::cast<std::string>(format);
        if (options.format.empty()) throw py::value_error("format must name a format, not be empty");
    }
    options.georef = georef;
    options.bits = bits;
    options.tiles = tiles;
    options.bigtiff = bigtiff;
    options.cog = cog;
    options.volume = volume;
    options.slices = slices;
    options.progress = [&](std::uint64_t done, std::uint64_t rows) {
        py::gil_scoped_acquire held;
        if (PyErr_CheckSignals() != 0) return !(stopped = true);
        if (progress.is_none()) return true;
        try {
            progress(done, rows);
        } catch (py::error_already_set& e) {
            e.restore();
            return !(stopped = true);
        }
        return true;
    };
    veldr::Found found;
    options.found = &found;
    Outcome o;
    {
        py::gil_scoped_release unlocked;
        o = veldr::convert_file(in, out, options);
    }
    if (stopped) throw py::error_already_set();
    if (o == Outcome::converted) return;
    if (!veldr::output_complete(o)) raise_for(o, found, input, output);
    if (PyErr_WarnEx(errors.warning, message_text(o, found).c_str(), 1) != 0) throw py::error_already_set();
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

// Makes the classes that join base (InputError or OutputError) with each of
// system_classes, named prefix and the builtin's name: InputFileNotFoundError,
// OutputOSError.
void add_refusal_classes(py::module_& m, const std::string& prefix, PyObject* base, SystemRefusals& joined) {
    const py::module_ builtins = py::module_::import("builtins");
    for (std::size_t i = 0; i < system_class_count; ++i) {
        const std::string name = prefix + system_classes[i];
        const std::string doc = std::string("The system refused to open, read, write or put in place the ") +
                                (prefix == "Input" ? "input" : "output") + " (" + system_classes[i] +
                                "). str() is the program's message, then the system's reason.";
        PyObject* cls = new_class(m, name.c_str(), {base, builtins.attr(system_classes[i]).ptr()}, doc.c_str());
        const py::object c = py::reinterpret_borrow<py::object>(cls);
        c.attr("__str__") = py::cpp_function(&refusal_text, py::name("__str__"), py::is_method(c));
        joined.classes[i] = cls;
    }
}

// The docstrings of the module's two functions, as help() shows them.
const char* const border_map_doc =
    "border_map(labels, *, nodata=None, out=None, channels=None, threads=None) -> numpy.ndarray\n\n"
    "The border map of a 2-D array of integer (or bool) labels, h x w: a uint8\n"
    "array of shape (h - 1, w - 1), 0 where the 2 x 2 block labels[i:i+2, j:j+2]\n"
    "holds one label, 255 otherwise; the bytes of the veldr program's rows.\n"
    "Map pixel (i, j) thus sits half a pixel off the image's grid, on the\n"
    "corner its four labels share. Labels are whole values of any width,\n"
    "signed or not, in either byte order; any strides work (views, slices,\n"
    "Fortran order), an array whose rows are not contiguous being copied\n"
    "first. nodata, where given, is a label that draws no border: a block is a\n"
    "border only where it holds two labels neither of which is nodata; it is\n"
    "an integer as convert() takes one (an int, a numpy integer, or a bool as\n"
    "0 or 1, True and False for bool labels), or a sequence of them (a list,\n"
    "a tuple, an array): a block is then a border only where it holds two\n"
    "labels none of which is among them. out,\n"
    "where given, is a C-contiguous uint8 array of shape (h - 1, w - 1) that\n"
    "takes the map and is returned. Runs without the GIL; a large array is\n"
    "split into bands of rows over the CPUs the process may use.\n\n"
    "A 3-D array, d x h x w, gives a volume's map of shape (d - 1, h - 1,\n"
    "w - 1): voxel (k, i, j) is 0 where the 2 x 2 x 2 block\n"
    "labels[k:k+2, i:i+2, j:j+2] holds one label (with nodata, where it holds\n"
    "no two labels neither of which is nodata), 255 otherwise; out then is\n"
    "of that shape, and an array whose rows or slices are not a whole number\n"
    "of labels apart is copied first.\n\n"
    "No mode of skimage.segmentation.find_boundaries gives this map (they\n"
    "return h x w or 2h - 1 x 2w - 1 pixels). find_boundaries(labels,\n"
    "mode='subpixel')[1::2, 1::2] samples the same corners and agrees on\n"
    "uint8 labels below 255; it differs where a block holds the label 255.\n\n"
    "Raises TypeError for an object that is not an integer array (float\n"
    "labels included) or a nodata that is no integer (1.5, 2.0, '2'),\n"
    "ValueError for one that is neither 2-D nor 3-D, a nodata outside\n"
    "the labels' range, or an out of the wrong shape, dtype or layout, or one\n"
    "that overlaps the labels.\n\n"
    "channels, where given, is the axis of a 3-D uint8 array that holds each\n"
    "pixel's samples, 1 to 4 of them: -1 (or 2) for an h x w x 3 RGB or\n"
    "h x w x 4 RGBA array, 0 for a c x h x w one. Each pixel is then one label\n"
    "of its whole colour, its samples packed into one number, the first\n"
    "highest, as the program reads a colour-coded PNG or TIFF: 0xRRGGBB, or\n"
    "0xRRGGBBAA, the value nodata takes for it. A 3-D array without channels\n"
    "is never taken for colours: it is a volume.\n\n"
    "threads, where given, is the most threads the map takes, the caller's\n"
    "among them: 1 keeps it on the caller's thread (for arrays already mapped\n"
    "in parallel, as a dask array's chunks are), 0 or None the CPUs the\n"
    "process may use. It is None or an integer from 0 to 1024: TypeError for\n"
    "another type, ValueError for another value.";

const char* const convert_doc =
    "convert(input, output, progress=None, nodata=None, page=None, georef=True, *, bits=8, tiles=0,\n"
    "        bigtiff=False, cog=False, format=None, volume=False, slices=False) -> None\n\n"
    "Converts the image file named input (str, bytes or os.PathLike; BMP,\n"
    "PNG or TIFF) to its border map, the file named output (PNG for .png,\n"
    "TIFF for .tif and .tiff, BMP otherwise), or to the table of which labels\n"
    "meet (CSV for .csv, as adjacency() gives it), as the veldr program does: the\n"
    "whole input is checked before the output is touched, and the output\n"
    "appears whole or not at all. Runs without the GIL, a large input in\n"
    "bands of rows on the CPUs the process may use; a SIGBUS handler goes\n"
    "in front of the process's own for the run's mapped writes, and hands\n"
    "every other SIGBUS on to it.\n\n"
    "progress, where given, is called as progress(rows_done, rows) with the\n"
    "map rows made so far and the map's rows, after every block of rows\n"
    "(about 1 MiB). An exception it raises, or KeyboardInterrupt, stops the\n"
    "run: no output is left (an existing one keeps its bytes) and the\n"
    "exception goes on. nodata, where given, is the label that draws no\n"
    "border: a block is a border only where it holds two labels neither\n"
    "of which is nodata; 'auto' takes the value the input declares (a\n"
    "GeoTIFF's GDAL_NODATA); any other str raises ValueError. A sequence of\n"
    "them (a list, a tuple, an array: [0, 1, 255], ['auto', 0]) is taken as\n"
    "the program's --nodata 0,1,255: none of them draws a border. nodata and\n"
    "page are integers as operator.index takes them: an int, a numpy\n"
    "integer, a bool as 0 or 1; a float (2.0 too) raises TypeError, as it\n"
    "does for border_map(). page, where given, converts that page alone of\n"
    "a multi-page TIFF, counted from 1; without it a TIFF map keeps every\n"
    "page and any other map refuses a stack. georef=False leaves the\n"
    "input's georeferencing (a GeoTIFF's, or a world file's beside it)\n"
    "behind: no GeoTIFF tags, no world file.\n\n"
    "bits=1 writes a bilevel map (TIFF and PNG), eight times smaller. A TIFF\n"
    "map is tiled tiles x tiles (a multiple of 16) where tiles is given, in\n"
    "256 where a side reaches 2048 pixels; bigtiff makes it a BigTIFF\n"
    "whatever its size; cog makes it cloud-optimized, with overviews down\n"
    "to one tile. Each is refused (FormatError) for a format without it.\n"
    "format, where given, names the map's format by its suffix ('bmp', 'png',\n"
    "'tif', 'pgm') whatever output's name. volume=True reads a stack whose\n"
    "pages share size and sample type as one volume: a map slice for every\n"
    "two consecutive pages, a voxel black where its 2 x 2 x 2 block holds\n"
    "two labels; slices=True converts a volume slice by slice instead.\n"
    "Every option is checked as the\n"
    "program checks it: a value out of its range (page=0, bits=3, tiles\n"
    "past the map's side) is refused with the program's message.\n\n"
    "Raises a veldr.Error subclass carrying the program's message:\n"
    "InputError, FormatError, DamagedError, OutputError, OutOfMemoryError.\n"
    "Where the system refused to open, write or put in place a file, the\n"
    "error is an OSError too, of the class its errno calls for (as open()\n"
    "raises: FileNotFoundError, PermissionError, IsADirectoryError, ...),\n"
    "with errno, strerror and filename set, and str() adds the system's\n"
    "reason on a second line: InputFileNotFoundError, OutputOSError, ...\n"
    "Warns with veldr.DamagedDataWarning when the output is complete but\n"
    "the input was damaged or ended early.";

const char* const adjacency_doc =
    "adjacency(labels, *, nodata=None, threads=None) -> numpy.ndarray\n\n"
    "Which labels of a 2-D array of integer (or bool) labels meet, and over how\n"
    "long: a structured array with one record for each unordered pair of\n"
    "different labels that meet, sorted by (a, b), of fields a and b (int64,\n"
    "a < b), edges (uint64: the pixel edges they share, a label beside or\n"
    "above the other: their contact length, 4-connected) and corners (uint64:\n"
    "the 2 x 2 blocks labels[i:i+2, j:j+2] that hold both, where border_map()\n"
    "draws them, 8-connected). The same as the veldr program's CSV table.\n"
    "Labels of any width, signed or not, in either byte order, with any\n"
    "strides; uint64 labels above 2**63 - 1 come back as the int64 of their\n"
    "bits. nodata, where given, meets nothing: no pair holds it; it is an\n"
    "integer as border_map() takes one, or a sequence of them, none of which\n"
    "meets anything. Runs without the GIL, a large array\n"
    "in bands of rows over the CPUs the process may use; memory grows with\n"
    "the pairs, not with the array.\n"
    "threads, where given, is the most threads the count takes, the caller's\n"
    "among them (1: the caller's alone), as for border_map().\n\n"
    "Raises TypeError for an object that is not an integer array or a nodata\n"
    "that is no integer, ValueError for one that is not 2-D or a nodata\n"
    "outside the labels' range; threads as border_map() checks it.";

// Outcome, the enum of every outcome by its name in the outcome table.
void add_outcomes(py::module_& m) {
    py::enum_<Outcome> outcomes(m, "Outcome", "How a conversion ended; the outcome attribute of every veldr.Error.");
    for (std::size_t i = 0; i < veldr::outcome_count; ++i) {
        const auto o = static_cast<Outcome>(i);
        outcomes.value(veldr::name(o), o);
    }
}

// The exception and warning classes: each kind of failure a class of its own under veldr.Error.
void add_errors(py::module_& m) {
    errors.error = new_class(m, "Error", PyExc_Exception,
                             "A conversion failed. str() is the program's message (where the system refused a "
                             "file, then its reason); outcome says which failure.");
    errors.input = new_class(m, "InputError", errors.error, "The input cannot be opened or read.");
    errors.format =
        new_class(m, "FormatError", errors.error, "The input is not an image that is read, or its header is refused.");
    errors.damaged = new_class(m, "DamagedError", errors.error, "The input's data is damaged or cut short.");
    errors.output = new_class(m, "OutputError", errors.error, "The output cannot be opened, written or put in place.");
    errors.memory =
        new_class(m, "OutOfMemoryError", {errors.error, PyExc_MemoryError}, "The run's buffers could not be had.");
    errors.warning = new_class(m, "DamagedDataWarning", PyExc_UserWarning,
                               "The output is complete, but the input was damaged or ended early.");
    add_refusal_classes(m, "Input", errors.input, input_refusals);
    add_refusal_classes(m, "Output", errors.output, output_refusals);
}

}  // namespace

PYBIND11_MODULE(_veldr, m) {
    m.doc() =
        "Border maps of label images.\n\n"
        "A border map has one pixel for every 2 x 2 block of an image's labels:\n"
        "0 where the four carry one label, 255 where they do not.";
    m.attr("__version__") = veldr::version();
    add_outcomes(m);
    add_errors(m);
    m.def("border_map", &veldr_python::border_map, py::arg("labels"), py::kw_only(), py::arg("nodata") = py::none(),
          py::arg("out") = py::none(), py::arg("channels") = py::none(), py::arg("threads") = py::none(),
          border_map_doc);
    m.def("adjacency", &veldr_python::adjacency, py::arg("labels"), py::kw_only(), py::arg("nodata") = py::none(),
          py::arg("threads") = py::none(), adjacency_doc);
    m.def("convert", &convert, py::arg("input"), py::arg("output"), py::arg("progress") = py::none(),
          py::arg("nodata") = py::none(), py::arg("page") = py::none(), py::arg("georef") = true, py::kw_only(),
          py::arg("bits") = 8u, py::arg("tiles") = 0u, py::arg("bigtiff") = false, py::arg("cog") = false,
          py::arg("format") = py::none(), py::arg("volume") = false, py::arg("slices") = false, convert_doc);
}
