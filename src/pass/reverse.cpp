/*
 * Packs each row it is given to one bit a pixel; finish() then unpacks them last to first into the
 * target, which gets nothing before that.
 */
#include "pass/reverse.hpp"

#include <algorithm>

namespace veldr {

ReversingSink::ReversingSink(RowSink& target, std::size_t width, std::uint64_t rows)
    : target_(target),
      width_(width),
      row_bytes_((width + 7) / 8),
      row_(width),
      held_(static_cast<std::size_t>(rows * row_bytes_)) {}

// Map pixels are 0 or 255, so each keeps just the bit of its place in the byte.
void ReversingSink::put() {
    std::uint8_t* bits = held_.data() + rows_++ * row_bytes_;
    for (std::size_t k = 0; k < row_bytes_; ++k) {
        std::uint8_t px[8] = {};
        // At width 10, k = 1 copies the last 2 pixels, and the zeros in px pad the byte.
        std::copy_n(row_.begin() + static_cast<std::ptrdiff_t>(8 * k), std::min<std::size_t>(8, width_ - 8 * k), px);
        bits[k] = static_cast<std::uint8_t>((px[0] & 0x80) | (px[1] & 0x40) | (px[2] & 0x20) | (px[3] & 0x10) |
                                            (px[4] & 0x08) | (px[5] & 0x04) | (px[6] & 0x02) | (px[7] & 0x01));
    }
}

bool ReversingSink::finish() {
    // The test comes before the decrement, so the unsigned r runs from rows_ - 1 down to 0.
    for (std::uint64_t r = rows_; r-- > 0;) {
        const std::uint8_t* bits = held_.data() + r * row_bytes_;
        std::uint8_t* out = target_.row();
        // 0u - 1 wraps to all ones, so a set bit gives 255 and a clear one 0.
        for (std::size_t j = 0; j < width_; ++j)
            out[j] = static_cast<std::uint8_t>(0u - ((bits[j / 8] >> (7 - j % 8)) & 1u));
        target_.put();
        if (!target_.ok()) return false;
    }
    return target_.finish();
}

}  // namespace veldr
