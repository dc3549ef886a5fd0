#include "contour/trace.hpp"

namespace veldr {

// The loop has no branch and no early exit, so compilers vectorise it with
// plain byte compares on every target, SSE2 included.
void trace_row(const std::uint8_t* bif, const std::uint8_t* baf, std::uint8_t* out, std::size_t axis1) {
    for (std::size_t j = 0; j < axis1; ++j) {
        const std::uint8_t a = bif[j], b = bif[j + 1], c = baf[j], d = baf[j + 1];
        // temp: how many of the block's six pixel pairs are equal; 6 only when all four are
        const unsigned temp = (a == b) + (a == c) + (c == d) + (b == d) + (a == d) + (b == c);
        out[j] = temp == 6 ? 0 : 255;
    }
}

}  // namespace veldr
