#include "core/limits.hpp"

#include <algorithm>
#include <limits>

namespace veldr {

namespace {

// a * b, or the largest count where it would not fit: a bound that large bounds nothing anyway.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

// The counted pixels a byte of packed samples holds: eight 1-bit samples,
// or one byte of a wider sample, which counted_pixels counts as a pixel.
std::uint64_t counted_per_packed_byte(unsigned bits) {
    return bits < 8 ? 8 / std::max(bits, 1u) : 1;
}

// What one pixel counts for: a byte of its sample, one for samples of up to 8 bits.
std::uint64_t counted_per_pixel(unsigned bits) {
    return bits > 8 ? (bits + 7) / 8 : 1;
}

// The most pixels, counted as counted_pixels counts them, that one byte of
// an image's file can stand for under its codec's packing.
std::uint64_t packed_pixels_per_byte(const bounds::Packing& packing, const Declared& image) {
    std::uint64_t most = times(packing.bytes_per_byte, counted_per_packed_byte(image.bits));
    if (packing.bits_per_row != 0)
        most = std::max(most, times(image.row_pixels, counted_per_pixel(image.bits) * 8) / packing.bits_per_row);
    if (packing.bytes_per_block != 0)
        most = std::max(most, times(image.block_pixels, counted_per_pixel(image.bits)) / packing.bytes_per_block);
    return most;
}

// The bound on what a compressed image of input_size bytes (unknown for a
// stream) may declare, pixels_per_byte of them for every byte.
std::uint64_t compressed_pixel_bound(const Limits& limits, std::optional<std::uint64_t> input_size,
                                     std::uint64_t pixels_per_byte) {
    return std::max(limits.max_pixels, input_size ? times(*input_size, pixels_per_byte) : 0);
}

}  // namespace

std::uint64_t counted_pixels(std::uint64_t width, std::uint64_t rows) {
    const std::uint64_t padded_map_row = width == 0 ? 0 : (width - 1 + 3) / 4 * 4;
    return rows * std::max(width, padded_map_row);
}

Outcome check_packed_size(const Declared& image, const bounds::Packing& packing,
                          std::optional<std::uint64_t> input_size, const Limits& limits) {
    const std::uint64_t per_byte = packed_pixels_per_byte(packing, image);
    const std::uint64_t decoded = times(image.decoded, counted_per_packed_byte(image.bits));
    const std::uint64_t bound = compressed_pixel_bound(limits, input_size, per_byte);
    if (packing.stored && input_size) {
        // Stored samples are bytes of the file: every one of a block it holds must be there.
        if (image.decoded - std::min(image.absent, image.decoded) > *input_size) return Outcome::truncated;
        if (decoded <= bound) return Outcome::converted;
    } else if (image.pixels <= bound && decoded <= bound) {
        return Outcome::converted;
    }
    return per_byte == bounds::pixels_per_input_byte ? Outcome::too_large_compressed : Outcome::too_large_packed;
}

}  // namespace veldr
