/*
 * Weighs an image's declared size and sets the bound for compressed ones.
 */
#include "core/limits.hpp"

#include <algorithm>

namespace veldr {

std::uint64_t counted_pixels(std::uint64_t width, std::uint64_t rows) {
    // Width 0 is set apart because width - 1 would wrap; width 6 gives 8, so its rows count 8.
    const std::uint64_t padded_map_row = width == 0 ? 0 : (width - 1 + 3) / 4 * 4;
    return rows * std::max(width, padded_map_row);
}

std::uint64_t compressed_pixel_bound(const Limits& limits, std::optional<std::uint64_t> input_size) {
    return std::max(limits.max_pixels, input_size ? *input_size * bounds::pixels_per_input_byte : 0);
}

}  // namespace veldr
