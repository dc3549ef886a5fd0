#include "label_arrays.hpp"

#include <pybind11/eval.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <veldr/veldr.hpp>

#include "arguments.hpp"

namespace veldr_python {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace veldr_python
