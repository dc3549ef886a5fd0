#include <algorithm>

#include "core/cpu.hpp"
#include "pass/trace.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

namespace {

// band_pixels: the least work worth a thread of its own. A large map is
// bound by memory, above all by the first touch of a new output, which one
// core cannot do at the speed of several.
constexpr std::size_t band_pixels = std::size_t{4} << 20;

}  // namespace

void border_map(const std::uint8_t* indices, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride) {
    if (width < 2 || height < 2) return;
    for (std::size_t r = 0; r + 1 < height; ++r) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r);
        trace_row(indices + at * stride, indices + (at + 1) * stride, out + at * out_stride, width - 1);
    }
}

void border_map(const std::uint8_t* indices, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride, unsigned threads) {
    if (width < 2 || height < 2) return;
    const std::size_t out_rows = height - 1;
    const std::size_t bands = std::min<std::size_t>(
        {threads == 0 ? run_threads() : threads, std::max<std::size_t>(1, width * height / band_pixels), out_rows});
    const std::size_t per_band = (out_rows + bands - 1) / bands;
    // Every band reads one row more than it writes.
    run_on_threads(static_cast<unsigned>((out_rows + per_band - 1) / per_band), [&](unsigned band) {
        const std::size_t first = band * per_band, rows = std::min(per_band, out_rows - first);
        const auto at = static_cast<std::ptrdiff_t>(first);
        border_map(indices + at * stride, width, rows + 1, stride, out + at * out_stride, out_stride);
    });
}

}  // namespace veldr
