#include "pass/trace.hpp"

#include <cstring>

namespace veldr {
namespace {

// chunk: output pixels decided together; one SSE2 register of bytes.
constexpr std::size_t chunk = 16;

// A pixel is 0 when its block's four pixels carry one index, 255 otherwise.
// All six pairs are equal exactly when the first pixel equals the other three.
// A fixed count, no branch and a local result that cannot alias the rows:
// compilers turn this into straight vector compares on every x86-64. (Moving
// the expression into a helper function stops GCC 12 from doing so.)
inline void trace_chunk(const std::uint8_t* bif, const std::uint8_t* baf, std::uint8_t* out) {
    std::uint8_t px[chunk];
    for (std::size_t j = 0; j < chunk; ++j) {
        const std::uint8_t a = bif[j], b = bif[j + 1], c = baf[j], d = baf[j + 1];
        px[j] = static_cast<std::uint8_t>(((a == b) & (a == c) & (a == d)) - 1);
    }
    std::memcpy(out, px, chunk);
}

}  // namespace

void trace_row(const std::uint8_t* bif, const std::uint8_t* baf, std::uint8_t* out, std::size_t axis1) {
    if (axis1 == 0) return;  // a one-pixel-wide input: nothing to decide, and out may be null
    if (axis1 < chunk) {     // a short row goes through one chunk of copies
        std::uint8_t upper[chunk + 1] = {}, lower[chunk + 1] = {}, px[chunk];
        std::memcpy(upper, bif, axis1 + 1);
        std::memcpy(lower, baf, axis1 + 1);
        trace_chunk(upper, lower, px);
        std::memcpy(out, px, axis1);
        return;
    }
    std::size_t j = 0;
    for (; j + chunk <= axis1; j += chunk) trace_chunk(bif + j, baf + j, out + j);
    // The last chunk overlaps the one before it: the same pixels come out the same.
    if (j < axis1) trace_chunk(bif + axis1 - chunk, baf + axis1 - chunk, out + axis1 - chunk);
}

}  // namespace veldr
