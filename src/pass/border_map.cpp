#include "pass/trace.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

void border_map(const std::uint8_t* indices, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride) {
    if (width < 2 || height < 2) return;
    for (std::size_t r = 0; r + 1 < height; ++r) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r);
        trace_row(indices + at * stride, indices + (at + 1) * stride, out + at * out_stride, width - 1);
    }
}

}  // namespace veldr
