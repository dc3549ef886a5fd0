// import veldr: the border map of numpy label arrays, and the program's
// conversion of files, over the library's public header.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <veldr/veldr.hpp>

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
// An integer argument, as Python takes one where only an integer will do
// (operator.index): an int, a numpy integer, a bool as 0 or 1; TypeError,
// saying wrong, for anything else (a float, even a whole one, or a str).
py::int_ integer(const py::object& value, const char* wrong) {
    PyObject* number = PyNumber_Index(value.ptr());
    if (number == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(wrong);
    }
    return py::reinterpret_steal<py::int_>(number);
}

// An integer argument as 64 bits, one beyond them held at the nearest end: no
// sample or page of a file reaches either, so the run refuses it as it
// refuses any value out of its range. TypeError, saying wrong, for no integer.
std::int64_t held_int(const py::object& value, const char* wrong) {
    const py::int_ number = integer(value, wrong);
    const auto low = std::numeric_limits<std::int64_t>::min(), high = std::numeric_limits<std::int64_t>::max();
    if (number < py::int_(low)) return low;
    if (number > py::int_(high)) return high;
    return py::cast<std::int64_t>(number);
}

// The labels of nodata, as the program's --nodata takes them: an int, or
// "auto" for the one the input declares, or a sequence of them (a list, a
// tuple, a numpy array), the first being nodata and the rest more_nodata.
std::vector<py::object> nodata_items(const py::object& nodata) {
    // A 0-d array is one integer, as operator.index takes it.
    const bool scalar_array =
        py::isinstance<py::array>(nodata) && py::reinterpret_borrow<py::array>(nodata).ndim() == 0;
    if (nodata.is_none() || py::isinstance<py::str>(nodata) || py::isinstance<py::bytes>(nodata) || scalar_array ||
        !py::isinstance<py::sequence>(nodata))
        return {nodata};
    std::vector<py::object> items;
    for (const py::handle item : nodata) items.push_back(py::reinterpret_borrow<py::object>(item));
    return items;
}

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

// The bits of the nodata label in samples of itemsize bytes of the array's
// kind and byte order, taken as convert() takes it; TypeError for no integer,
// ValueError where the value lies outside the labels' range (0 and 1 for
// bool labels).
std::uint64_t nodata_bits(const py::object& nodata, const py::dtype& dt) {
    const py::module_ np = py::module_::import("numpy");
    const py::int_ value = integer(nodata, "nodata must be an int, a sequence of ints, or None");
    const bool truth = dt.kind() == 'b';
    const py::object info = truth ? py::object() : np.attr("iinfo")(dt);
    const py::object low = truth ? py::int_(0) : info.attr("min"), high = truth ? py::int_(1) : info.attr("max");
    if (value < low || value > high)
        throw py::value_error("nodata " + py::cast<std::string>(py::str(static_cast<const py::object&>(value))) +
                              " lies outside the range of " +
                              py::cast<std::string>(py::str(static_cast<const py::object&>(dt))) + " labels");
    // numpy lays the value out in the array's own byte order, as its labels are.
    const py::bytes raw = np.attr("array")(value, dt).attr("tobytes")();
    const std::string b = raw;
    std::uint64_t bits = 0;
    std::memcpy(&bits, b.data(), std::min(b.size(), sizeof bits));
    return bits;
}

// The bits of every nodata label, an int or a sequence of them, as nodata_bits() takes each.
std::vector<std::uint64_t> nodata_bits_of(const py::object& nodata, const py::dtype& dt) {
    std::vector<std::uint64_t> bits;
    if (nodata.is_none()) return bits;
    for (const py::object& item : nodata_items(nodata)) bits.push_back(nodata_bits(item, dt));
    return bits;
}

// The most threads= a call takes: far past any machine's CPUs, so that a
// larger value is a mistake (a count of pixels, a wrapped negative) said so.
constexpr unsigned max_threads_asked = 1024;

// threads= of border_map and adjacency as MapOptions::threads takes it: None
// or 0 for the CPUs the process may use, n for at most n, the caller's among
// them; TypeError for no integer, ValueError below 0 or past max_threads_asked.
unsigned thread_count(const py::object& threads) {
    if (threads.is_none()) return 0;
    const py::int_ n = integer(threads, "threads must be an int or None");
    if (n < py::int_(0) || n > py::int_(max_threads_asked))
        throw py::value_error("threads must be None or 0 to " + std::to_string(max_threads_asked) + ", not " +
                              py::cast<std::string>(py::str(static_cast<const py::object&>(n))));
    return py::cast<unsigned>(n);
}

// The options of a call on labels of type T: the labels of nodata, of the
// bits given, the first as nodata and the rest as more_nodata, and at most
// threads threads (0: every CPU a run uses).
template <class T>
veldr::MapOptions<T> options_of(const std::vector<std::uint64_t>& nodata, unsigned threads) {
    veldr::MapOptions<T> options;
    for (const std::uint64_t bits : nodata) {
        T v;
        std::memcpy(&v, &bits, sizeof v);
        if (options.nodata)
            options.more_nodata.push_back(v);
        else
            options.nodata = v;
    }
    options.threads = threads;
    return options;
}

// The labels of an array of colours, each pixel's 8-bit samples along the
// axis channels (-1 for an h x w x c array) packed into one uint32 label as
// the program packs a colour (0xRRGGBB), the first sample highest; every
// nodata label checked against the range the samples fill.
py::array packed_colours(const py::object& colours, const py::object& channels, const py::object& nodata) {
    if (!py::isinstance<py::array>(colours))
        throw py::type_error("border_map takes a 3-D numpy array of colours with channels=, not " +
                             std::string(py::str(py::type::of(colours).attr("__name__"))));
    const py::array a = py::reinterpret_borrow<py::array>(colours);
    const py::ssize_t axis = py::cast<py::ssize_t>(integer(channels, "channels must be an int (an axis) or None"));
    if (a.ndim() != 3)
        throw py::value_error("border_map with channels= takes a 3-D array of colours, not one of " +
                              std::to_string(a.ndim()) + " dimensions");
    if (axis < -3 || axis > 2) throw py::value_error("channels must be an axis of the array, from -3 to 2");
    const py::dtype dt = a.dtype();
    if (dt.kind() != 'u' || dt.itemsize() != 1)
        throw py::type_error("border_map with channels= takes colours of uint8 samples, not " +
                             py::cast<std::string>(py::str(static_cast<const py::object&>(dt))));
    const py::ssize_t c_axis = axis < 0 ? axis + 3 : axis;
    const py::ssize_t c = a.shape(c_axis);
    if (c < 1 || c > 4)
        throw py::value_error("border_map packs 1 to 4 samples into a label, not " + std::to_string(c) +
                              " along the channels axis");
    // The two axes left, in order, are the rows and the columns.
    const py::ssize_t row_axis = c_axis == 0 ? 1 : 0, col_axis = c_axis == 2 ? 1 : 2;
    const py::ssize_t h = a.shape(row_axis), w = a.shape(col_axis);
    const py::ssize_t sr = a.strides(row_axis), sc = a.strides(col_axis), sk = a.strides(c_axis);
    const py::int_ most((std::uint64_t{1} << (8 * c)) - 1);
    for (const py::object& item : nodata_items(nodata)) {
        if (item.is_none()) continue;
        const py::int_ value = integer(item, "nodata must be an int, a sequence of ints, or None");
        if (value < py::int_(0) || value > most)
            throw py::value_error("nodata " + py::cast<std::string>(py::str(static_cast<const py::object&>(value))) +
                                  " lies outside the range of colours of " + std::to_string(c) + " uint8 samples");
    }
    py::array_t<std::uint32_t> labels({h, w});
    const auto* from = static_cast<const std::uint8_t*>(a.data());
    std::uint32_t* to = labels.mutable_data();
    {
        py::gil_scoped_release unlocked;
        for (py::ssize_t r = 0; r < h; ++r)
            for (py::ssize_t j = 0; j < w; ++j) {
                const std::uint8_t* px = from + r * sr + j * sc;
                std::uint32_t v = 0;
                for (py::ssize_t k = 0; k < c; ++k) v = v << 8 | px[k * sk];
                to[r * w + j] = v;
            }
    }
    return std::move(labels);
}

// labels as the 2-D integer or bool array that function takes (or 3-D, where
// it takes volumes): TypeError for no array or another dtype, ValueError for
// another number of dimensions.
py::array label_array(const py::object& labels, const std::string& function, bool volumes = false) {
    const std::string dimensions = volumes ? "2-D or 3-D" : "2-D";
    if (!py::isinstance<py::array>(labels))
        throw py::type_error(function + " takes a " + dimensions + " numpy array of integer labels, not " +
                             std::string(py::str(py::type::of(labels).attr("__name__"))));
    py::array a = py::reinterpret_borrow<py::array>(labels);
    if (a.ndim() != 2 && !(volumes && a.ndim() == 3))
        throw py::value_error(function + " takes a " + dimensions + " array of labels, not one of " +
                              std::to_string(a.ndim()) + " dimensions");
    const py::dtype dt = a.dtype();
    const char kind = dt.kind();
    const auto size = static_cast<std::size_t>(dt.itemsize());
    if ((kind != 'u' && kind != 'i' && kind != 'b') || (size != 1 && size != 2 && size != 4 && size != 8))
        throw py::type_error(function + " takes integer or bool labels, not " +
                             py::cast<std::string>(py::str(static_cast<const py::object&>(dt))));
    return a;
}

// The map of h x w labels of one width, or of d x h x w, in bands of rows on
// up to threads threads; nodata: the bits of the labels that draw no border.
template <class T>
void map_labels(const py::array& a, std::uint8_t* map, const std::vector<std::uint64_t>& nodata, unsigned threads) {
    const bool volume = a.ndim() == 3;
    const auto h = static_cast<std::size_t>(a.shape(volume ? 1 : 0)),
               w = static_cast<std::size_t>(a.shape(volume ? 2 : 1));
    const auto* labels = static_cast<const T*>(a.data());
    const std::ptrdiff_t stride = a.strides(volume ? 1 : 0) / static_cast<py::ssize_t>(sizeof(T));
    const veldr::MapOptions<T> options = options_of<T>(nodata, threads);
    py::gil_scoped_release unlocked;
    if (volume) {
        const auto d = static_cast<std::size_t>(a.shape(0));
        const std::ptrdiff_t slice_stride = a.strides(0) / static_cast<py::ssize_t>(sizeof(T));
        veldr::border_map(labels, w, h, d, stride, slice_stride, map, static_cast<std::ptrdiff_t>(w - 1),
                          static_cast<std::ptrdiff_t>((h - 1) * (w - 1)), options);
        return;
    }
    veldr::border_map(labels, w, h, stride, map, static_cast<std::ptrdiff_t>(w - 1), options);
}

// "(2, 3)": a shape as numpy writes it.
std::string shape_text(const std::vector<py::ssize_t>& shape) {
    std::string text;
    for (const py::ssize_t n : shape) text += (text.empty() ? "(" : ", ") + std::to_string(n);
    return text + ")";
}

py::array border_map(const py::object& labels, const py::object& nodata, const py::object& out,
                     const py::object& channels, const py::object& threads) {
    if (!channels.is_none())
        return border_map(packed_colours(labels, channels, nodata), nodata, out, py::none(), threads);
    py::array a = label_array(labels, "border_map", true);
    const unsigned thread_limit = thread_count(threads);
    const py::dtype dt = a.dtype();
    const auto size = static_cast<std::size_t>(dt.itemsize());
    const py::ssize_t n = a.ndim(), w = a.shape(n - 1);
    // map_shape: one fewer each way; empty where any side is below 2.
    std::vector<py::ssize_t> map_shape;
    bool empty = false;
    for (py::ssize_t k = 0; k < n; ++k) {
        map_shape.push_back(std::max<py::ssize_t>(a.shape(k) - 1, 0));
        empty |= a.shape(k) < 2;
    }
    // Labels are compared for equality alone, so another byte order needs no
    // conversion: only the nodata label is laid out as the labels are.
    const std::vector<std::uint64_t> bits = nodata_bits_of(nodata, dt);
    // The labels of a row must be adjacent and aligned, and the rows (and
    // slices) a whole number of labels apart (any stride, negative too), or
    // the array is copied so that they are.
    const auto at = reinterpret_cast<std::uintptr_t>(a.data());
    bool usable = (w < 2 || a.strides(n - 1) == static_cast<py::ssize_t>(size)) && at % size == 0;
    for (py::ssize_t k = 0; k + 1 < n; ++k) usable &= a.strides(k) % static_cast<py::ssize_t>(size) == 0;
    if (!usable && !empty) {
        py::array copy = py::array::ensure(a, py::array::c_style | py::array::forcecast);
        if (!copy) {  // the copy could not be had: numpy's own error, or not enough memory
            if (PyErr_Occurred() != nullptr) throw py::error_already_set();
            throw std::bad_alloc();
        }
        a = copy;
    }
    py::array_t<std::uint8_t> map;
    if (out.is_none()) {
        map = py::array_t<std::uint8_t>(map_shape);
    } else {
        const py::module_ np = py::module_::import("numpy");
        if (!py::isinstance<py::array_t<std::uint8_t>>(out) || !py::isinstance<py::array>(out))
            throw py::value_error("out must be a uint8 array");
        py::array o = py::reinterpret_borrow<py::array>(out);
        if (o.dtype().kind() != 'u' || o.itemsize() != 1 ||
            std::vector<py::ssize_t>(o.shape(), o.shape() + o.ndim()) != map_shape)
            throw py::value_error("out must be a uint8 array of shape " + shape_text(map_shape));
        if (!(o.flags() & py::array::c_style) || !o.writeable())
            throw py::value_error("out must be a writeable C-contiguous array");
        if (py::cast<bool>(np.attr("may_share_memory")(o, labels)))
            throw py::value_error("out must not overlap the labels");
        map = py::reinterpret_borrow<py::array_t<std::uint8_t>>(o);
    }
    if (!empty) {
        std::uint8_t* m = map.mutable_data();
        switch (size) {
            case 1: map_labels<std::uint8_t>(a, m, bits, thread_limit); break;
            case 2: map_labels<std::uint16_t>(a, m, bits, thread_limit); break;
            case 4: map_labels<std::uint32_t>(a, m, bits, thread_limit); break;
            default: map_labels<std::uint64_t>(a, m, bits, thread_limit); break;
        }
    }
    return map;
}

// The pairs of labels of one width that meet, counted on up to threads
// threads, into a structured array of fields a, b, edges and corners.
template <class T>
py::array pairs_of(const py::array& a, const std::vector<std::uint64_t>& bits, unsigned threads) {
    const auto h = static_cast<std::size_t>(a.shape(0)), w = static_cast<std::size_t>(a.shape(1));
    const auto* labels = static_cast<const T*>(a.data());
    const std::ptrdiff_t stride = h < 2 ? 0 : a.strides(0) / static_cast<py::ssize_t>(sizeof(T));
    const veldr::MapOptions<T> options = options_of<T>(bits, threads);
    std::vector<veldr::LabelPair> pairs;
    {
        py::gil_scoped_release unlocked;
        pairs = veldr::adjacency(labels, w, h, stride, options);
    }
    const py::module_ np = py::module_::import("numpy");
    const py::object fields = py::eval("[('a', '=i8'), ('b', '=i8'), ('edges', '=u8'), ('corners', '=u8')]");
    py::array table = np.attr("empty")(pairs.size(), np.attr("dtype")(fields));
    static_assert(sizeof(veldr::LabelPair) == 32, "a pair is the four 64-bit fields of the array's records");
    if (!pairs.empty()) std::memcpy(table.mutable_data(), pairs.data(), pairs.size() * sizeof(veldr::LabelPair));
    return table;
}

py::array adjacency(const py::object& labels, const py::object& nodata, const py::object& threads) {
    py::array a = label_array(labels, "adjacency");
    const unsigned thread_limit = thread_count(threads);
    const py::dtype dt = a.dtype();
    const char kind = dt.kind();
    const auto size = static_cast<std::size_t>(dt.itemsize());
    // Labels are read as numbers: another byte order than the machine's is
    // turned first, and the nodata label laid out as the turned labels are.
    const py::dtype native = py::dtype(py::module_::import("numpy").attr("dtype")(dt).attr("newbyteorder")("="));
    const std::vector<std::uint64_t> bits = nodata_bits_of(nodata, native);
    const auto at = reinterpret_cast<std::uintptr_t>(a.data());
    const bool usable = py::cast<bool>(dt.attr("isnative")) &&
                        (a.shape(1) < 2 || a.strides(1) == static_cast<py::ssize_t>(size)) &&
                        a.strides(0) % static_cast<py::ssize_t>(size) == 0 && at % size == 0;
    if (!usable && a.size() > 0) {
        py::array copy = py::array::ensure(a.attr("astype")(native), py::array::c_style | py::array::forcecast);
        if (!copy) {
            if (PyErr_Occurred() != nullptr) throw py::error_already_set();
            throw std::bad_alloc();
        }
        a = copy;
    }
    const bool is_signed = kind == 'i';
    switch (size) {
        case 1:
            return is_signed ? pairs_of<std::int8_t>(a, bits, thread_limit)
                             : pairs_of<std::uint8_t>(a, bits, thread_limit);
        case 2:
            return is_signed ? pairs_of<std::int16_t>(a, bits, thread_limit)
                             : pairs_of<std::uint16_t>(a, bits, thread_limit);
        case 4:
            return is_signed ? pairs_of<std::int32_t>(a, bits, thread_limit)
                             : pairs_of<std::uint32_t>(a, bits, thread_limit);
        default:
            return is_signed ? pairs_of<std::int64_t>(a, bits, thread_limit)
                             : pairs_of<std::uint64_t>(a, bits, thread_limit);
    }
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
    m.def("border_map", &border_map, py::arg("labels"), py::kw_only(), py::arg("nodata") = py::none(),
          py::arg("out") = py::none(), py::arg("channels") = py::none(), py::arg("threads") = py::none(),
          border_map_doc);
    m.def("adjacency", &adjacency, py::arg("labels"), py::kw_only(), py::arg("nodata") = py::none(),
          py::arg("threads") = py::none(), adjacency_doc);
    m.def("convert", &convert, py::arg("input"), py::arg("output"), py::arg("progress") = py::none(),
          py::arg("nodata") = py::none(), py::arg("page") = py::none(), py::arg("georef") = true, py::kw_only(),
          py::arg("bits") = 8u, py::arg("tiles") = 0u, py::arg("bigtiff") = false, py::arg("cog") = false,
          py::arg("format") = py::none(), py::arg("volume") = false, py::arg("slices") = false, convert_doc);
}
