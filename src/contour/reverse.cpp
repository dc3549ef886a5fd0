/*
 * Turns rows over: put() packs row_ into held_ at one bit a pixel, and finish() unpacks the held
 * rows into target_, last first.
 */
#include "contour/reverse.hpp"

namespace veldr {

ReversingSink::ReversingSink(RowSink& target, std::size_t width, std::uint64_t rows)
    : target_(target),
      width_(width),
      row_bytes_((width + 7) / 8),
      row_(width),
      held_(static_cast<std::size_t>(rows * row_bytes_)) {}

void ReversingSink::put() {
    std::uint8_t* bits = held_.data() + rows_++ * row_bytes_;
    // Bits are only set here, so held_ must start zeroed; pixel 10 sets 0x20 in byte 1.
    for (std::size_t j = 0; j < width_; ++j)
        if (row_[j] != 0) bits[j / 8] = static_cast<std::uint8_t>(bits[j / 8] | (0x80u >> (j % 8)));
}

bool ReversingSink::finish() {
    // Testing before decrementing keeps the unsigned r from wrapping when no rows are held.
    for (std::uint64_t r = rows_; r-- > 0;) {
        const std::uint8_t* bits = held_.data() + r * row_bytes_;
        std::uint8_t* out = target_.row();
        for (std::size_t j = 0; j < width_; ++j) out[j] = (bits[j / 8] & (0x80u >> (j % 8))) != 0 ? 255 : 0;
        target_.put();
        if (!target_.ok()) return false;
    }
    return target_.finish();
}

}  // namespace veldr
