#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cpu.hpp"
#include "core/workers.hpp"
#include "pass/trace.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

namespace {

// band_pixels: the least work worth a thread of its own. A large map is
// bound by memory, above all by the first touch of a new output, which one
// core cannot do at the speed of several.
constexpr std::size_t band_pixels = std::size_t{4} << 20;

// Map rows first to last (excluded) of labels of type T, each from its row and the one below.
template <class T>
void map_rows(const Decision& decide, const T* labels, std::size_t width, std::ptrdiff_t stride, std::uint8_t* out,
              std::ptrdiff_t out_stride, std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
        const auto at = static_cast<std::ptrdiff_t>(r);
        decide(reinterpret_cast<const std::uint8_t*>(labels + at * stride),
               reinterpret_cast<const std::uint8_t*>(labels + (at + 1) * stride), out + at * out_stride, width - 1);
    }
}

// The same, each row relabelled first into one of the two rows of width
// labels at scratch, which stand for the caller's, that are not to be written.
template <class T>
void map_relabelled_rows(const Decision& decide, const T* labels, std::size_t width, std::ptrdiff_t stride,
                         std::uint8_t* out, std::ptrdiff_t out_stride, std::size_t first, std::size_t last,
                         T* scratch) {
    T* upper = scratch;
    T* lower = upper + width;
    const auto relabelled = [&](std::size_t r, T* into) {
        decide.others->relabel(reinterpret_cast<const std::uint8_t*>(labels + static_cast<std::ptrdiff_t>(r) * stride),
                               reinterpret_cast<std::uint8_t*>(into), width);
    };
    relabelled(first, upper);
    for (std::size_t r = first; r < last; ++r) {
        relabelled(r + 1, lower);
        decide(reinterpret_cast<const std::uint8_t*>(upper), reinterpret_cast<const std::uint8_t*>(lower),
               out + static_cast<std::ptrdiff_t>(r) * out_stride, width - 1);
        std::swap(upper, lower);
    }
}

}  // namespace

void border_map(const std::uint8_t* indices, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride) {
    if (width < 2 || height < 2) return;
    map_rows(Decision{}, indices, width, stride, out, out_stride, 0, height - 1);
}

namespace {

// The map of labels of type T, in bands of rows on up to threads threads;
// every band reads one row more than it writes.
template <class T>
void map_of_labels(const T* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride, std::uint8_t* out,
                   std::ptrdiff_t out_stride, const MapOptions<T>& options) {
    const std::optional<T>& nodata = options.nodata;
    const unsigned threads = options.threads;
    if (width < 2 || height < 2) return;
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
    const std::size_t out_rows = height - 1;
    const std::size_t bands = std::min<std::size_t>(
        {threads == 0 ? run_threads() : threads, std::max<std::size_t>(1, width * height / band_pixels), out_rows});
    const std::size_t per_band = (out_rows + bands - 1) / bands;
    const auto count = static_cast<unsigned>((out_rows + per_band - 1) / per_band);
    // Two rows a band, had before any thread starts.
    std::vector<T> scratch(decide.others ? std::size_t{count} * 2 * width : 0);
    run_on_workers(count, count, [&](unsigned band) {
        const std::size_t first = band * per_band;
        const std::size_t last = std::min(first + per_band, out_rows);
        if (decide.others)
            map_relabelled_rows(decide, labels, width, stride, out, out_stride, first, last,
                                scratch.data() + std::size_t{band} * 2 * width);
        else
            map_rows(decide, labels, width, stride, out, out_stride, first, last);
    });
}

}  // namespace

#define VELDR_BORDER_MAP_OF(T)                                                                                        \
    void border_map(const T* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride, std::uint8_t* out, \
                    std::ptrdiff_t out_stride, const MapOptions<T>& options) {                                        \
        map_of_labels(labels, width, height, stride, out, out_stride, options);                                       \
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
