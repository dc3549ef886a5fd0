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

}  // namespace

std::uint64_t counted_pixels(std::uint64_t width, std::uint64_t rows) {
    // Width 0 is set apart because width - 1 would wrap; width 6 gives 8, so its rows count 8.
    const std::uint64_t padded_map_row = width == 0 ? 0 : (width - 1 + 3) / 4 * 4;
    return rows * std::max(width, padded_map_row);
}

namespace {

// Whether count, of what an image declares, is within the bound: the
// fixed max_pixels, or what the file could pack it into: the blocks that are
// there at per_byte counted pixels a byte, the ones left out of a sparse
// file at absent_pixels_per_byte a byte of that file.
bool within_bound(std::uint64_t count, const Declared& image, std::uint64_t per_byte,
                  std::optional<std::uint64_t> input_size, const Limits& limits) {
    if (count <= limits.max_pixels) return true;
    if (!input_size || per_byte == 0) return false;
    const long double absent_share =
        image.decoded == 0 ? 0 : static_cast<long double>(std::min(image.absent, image.decoded)) / image.decoded;
    const long double absent_per_byte =
        static_cast<long double>(bounds::absent_pixels_per_byte) * counted_per_pixel(image.bits);
    const long double needed = count * (1 - absent_share) / per_byte + count * absent_share / absent_per_byte;
    return needed <= static_cast<long double>(*input_size);
}

}  // namespace

Outcome check_packed_size(const Declared& image, const bounds::Packing& packing,
                          std::optional<std::uint64_t> input_size, const Limits& limits) {
    const std::uint64_t per_byte = packed_pixels_per_byte(packing, image);
    const std::uint64_t decoded = times(image.decoded, counted_per_packed_byte(image.bits));
    const auto within = [&](std::uint64_t count) { return within_bound(count, image, per_byte, input_size, limits); };
    if (packing.stored && input_size) {
        // Stored samples are bytes of the file: every one of a block it holds must be there.
        if (image.decoded - std::min(image.absent, image.decoded) > *input_size) return Outcome::truncated;
        if (within(decoded)) return Outcome::converted;
    } else if (within(image.pixels) && within(decoded)) {
        return Outcome::converted;
    }
    return per_byte == bounds::pixels_per_input_byte ? Outcome::too_large_compressed : Outcome::too_large_packed;
}

}  // namespace veldr
