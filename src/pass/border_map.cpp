#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cpu.hpp"
#include "core/workers.hpp"
#include "pass/nodata_labels.hpp"
#include "pass/trace.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

namespace {

// band_pixels: the least work worth a thread of its own. A large map is
// bound by memory, above all by the first touch of a new output, which one
// core cannot do at the speed of several.
constexpr std::size_t band_pixels = std::size_t{4} << 20;

// Labels: where the labels of an image or a volume lie, in labels. An image
// is a volume of one slice whose map is made of its rows alone.
template <class T>
struct Labels {
    const T* at;                  // at: the first label of the first row of the first slice
    std::size_t width, height;    // width, height: a slice's
    std::size_t depth;            // depth: slices, 1 for an image
    std::ptrdiff_t stride;        // stride: from a row to the next
    std::ptrdiff_t slice_stride;  // slice_stride: from a slice to the next
    const std::uint8_t* row(std::size_t slice, std::size_t r) const {
        return reinterpret_cast<const std::uint8_t*>(at + static_cast<std::ptrdiff_t>(slice) * slice_stride +
                                                     static_cast<std::ptrdiff_t>(r) * stride);
    }
};

// Map: where the map's rows go, in bytes.
struct Map {
    std::uint8_t* at;             // at: map row 0 of map slice 0
    std::ptrdiff_t stride;        // stride: from a map row to the next
    std::ptrdiff_t slice_stride;  // slice_stride: from a map slice to the next
    std::uint8_t* row(std::size_t slice, std::size_t r) const {
        return at + static_cast<std::ptrdiff_t>(slice) * slice_stride + static_cast<std::ptrdiff_t>(r) * stride;
    }
};

// Map rows first to last (excluded), counted through every map slice in
// turn: an image's each from its row and the one below, a volume's from those
// rows of its slice and of the slice after it. Where the decision has other
// nodata labels, each row is relabelled first into scratch (rows of width
// labels, two for an image, four for a volume), which stands for the
// caller's labels, that are not to be written; a row relabelled as a lower
// one serves as the upper one of the next map row.
template <class T>
void map_rows(const Decision& decide, const Labels<T>& l, const Map& m, std::size_t first, std::size_t last,
              T* scratch) {
    const std::size_t rows = l.height - 1;
    const bool volume = l.depth > 1;
    // into: where rows upper and lower are relabelled: an image's two rows
    // first, a volume's rows of the next slice after them.
    T* into[2][2] = {};
    if (scratch != nullptr)
        for (std::size_t i = 0; i < (volume ? 4 : 2); ++i) into[i % 2][i / 2] = scratch + i * l.width;
    const auto row = [&](std::size_t slice, std::size_t r, T* to) {
        if (!decide.others) return l.row(slice, r);
        decide.others->relabel(l.row(slice, r), reinterpret_cast<std::uint8_t*>(to), l.width);
        return reinterpret_cast<const std::uint8_t*>(to);
    };
    const std::uint8_t* upper[2] = {};  // upper: row r of slice k, and of slice k + 1 in a volume
    const std::uint8_t* lower[2] = {};  // lower: row r + 1 of each
    for (std::size_t n = first; n < last; ++n) {
        const std::size_t k = volume ? n / rows : 0, r = n % rows;
        if (n == first || r == 0) {
            upper[0] = row(k, r, into[0][0]);
            if (volume) upper[1] = row(k + 1, r, into[0][1]);
        }
        lower[0] = row(k, r + 1, into[1][0]);
        if (volume) lower[1] = row(k + 1, r + 1, into[1][1]);
        if (volume)
            decide(upper[0], lower[0], upper[1], lower[1], m.row(k, r), l.width - 1);
        else
            decide(upper[0], lower[0], m.row(0, r), l.width - 1);
        std::swap(upper, lower);
        std::swap(into[0], into[1]);
    }
}

}  // namespace

void border_map(const std::uint8_t* indices, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride) {
    if (width < 2 || height < 2) return;
    map_rows(Decision{}, Labels<std::uint8_t>{indices, width, height, 1, stride, 0}, Map{out, out_stride, 0}, 0,
             height - 1, static_cast<std::uint8_t*>(nullptr));
}

namespace {

// The map of labels of type T, in bands of map rows on up to threads
// threads; a band may run from one map slice into the next.
template <class T>
void map_of_labels(const Labels<T>& l, const Map& m, const MapOptions<T>& options) {
    const std::optional<T>& nodata = options.nodata;
    const unsigned threads = options.threads;
    if (l.width < 2 || l.height < 2) return;
    using Bits = std::make_unsigned_t<T>;
    // Where nodata is unset, the first of the others is the one the tracer keeps.
    const std::vector<T>& more = options.more_nodata;
    const bool keeps = nodata || !more.empty();
    const auto kept = static_cast<Bits>(nodata ? *nodata : more.empty() ? T{} : more.front());
    Decision decide(sizeof(T), keeps, kept);
    if (!more.empty()) {
        std::vector<std::uint64_t> others;
        for (T label : more) others.push_back(static_cast<Bits>(label));
        decide.others = std::make_shared<const NodataLabels>(sizeof(T), kept, others);
    }
    const std::size_t map_slices = l.depth == 1 ? 1 : l.depth - 1;
    const std::size_t out_rows = (l.height - 1) * map_slices;
    const std::size_t pixels = l.width * l.height * l.depth;
    const std::size_t bands = std::min<std::size_t>(
        {threads == 0 ? run_threads() : threads, std::max<std::size_t>(1, pixels / band_pixels), out_rows});
    const std::size_t per_band = (out_rows + bands - 1) / bands;
    const auto count = static_cast<unsigned>((out_rows + per_band - 1) / per_band);
    // The rows a band relabels, had before any thread starts.
    const std::size_t band_rows = l.depth > 1 ? 4 : 2;
    std::vector<T> scratch(decide.others ? std::size_t{count} * band_rows * l.width : 0);
    run_on_workers(count, count, [&](unsigned band) {
        const std::size_t first = band * per_band;
        T* rows = decide.others ? scratch.data() + std::size_t{band} * band_rows * l.width : nullptr;
        map_rows(decide, l, m, first, std::min(first + per_band, out_rows), rows);
    });
}

}  // namespace

#define VELDR_BORDER_MAP_OF(T)                                                                                        \
    void border_map(const T* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride, std::uint8_t* out, \
                    std::ptrdiff_t out_stride, const MapOptions<T>& options) {                                        \
        map_of_labels(Labels<T>{labels, width, height, 1, stride, 0}, Map{out, out_stride, 0}, options);              \
    }                                                                                                                 \
    void border_map(const T* labels, std::size_t width, std::size_t height, std::size_t depth,                        \
                    std::ptrdiff_t row_stride, std::ptrdiff_t slice_stride, std::uint8_t* out,                        \
                    std::ptrdiff_t out_row_stride, std::ptrdiff_t out_slice_stride, const MapOptions<T>& options) {   \
        if (depth < 2) return;                                                                                        \
        map_of_labels(Labels<T>{labels, width, height, depth, row_stride, slice_stride},                              \
                      Map{out, out_row_stride, out_slice_stride}, options);                                           \
    }
VELDR_BORDER_MAP_OF(std::uint8_t)
VELDR_BORDER_MAP_OF(std::int8_t)
VELDR_BORDER_MAP_OF(std::uint16_t)
VELDR_BORDER_MAP_OF(std::int16_t)
VELDR_BORDER_MAP_OF(std::uint32_t)
VELDR_BORDER_MAP_OF(std::int32_t)
VELDR_BORDER_MAP_OF(std::uint64_t)
VELDR_BORDER_MAP_OF(std::int64_t)
#undef VELDR_BORDER_MAP_OF

}  // namespace veldr
