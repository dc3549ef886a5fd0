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
template <class T>
inline void trace_chunk(const T* above, const T* below, std::uint8_t* out) {
    std::uint8_t px[chunk];
    for (std::size_t j = 0; j < chunk; ++j) {
        const T a = above[j], b = above[j + 1], c = below[j], d = below[j + 1];
        px[j] = static_cast<std::uint8_t>(((a == b) & (a == c) & (a == d)) - 1);
    }
    std::memcpy(out, px, chunk);
}

// With a nodata label v: a border where some pair of the block differs and
// neither of the pair is v; the six pairs tested side by side, without a
// branch, so that this too becomes vector compares.
template <class T>
inline void trace_chunk_nodata(const T* above, const T* below, std::uint8_t* out, T v) {
    std::uint8_t px[chunk];
    for (std::size_t j = 0; j < chunk; ++j) {
        const T a = above[j], b = above[j + 1], c = below[j], d = below[j + 1];
        const int la = a != v, lb = b != v, lc = c != v, ld = d != v;  // which pixels carry a label
        const int border = ((a != b) & la & lb) | ((a != c) & la & lc) | ((a != d) & la & ld) | ((b != c) & lb & lc) |
                           ((b != d) & lb & ld) | ((c != d) & lc & ld);
        px[j] = static_cast<std::uint8_t>(0 - border);
    }
    std::memcpy(out, px, chunk);
}

// The decision over a row: whole chunks, the last overlapping the one before
// it (the same pixels come out the same), and short rows through a chunk of copies.
template <class T, bool keeps_nodata>
void trace_samples(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out, std::size_t width,
                   std::uint64_t nodata) {
    if (width == 0) return;  // a one-pixel-wide input: nothing to decide, and out may be null
    const auto* row_above = reinterpret_cast<const T*>(upper);
    const auto* row_below = reinterpret_cast<const T*>(lower);
    const auto decide = [nodata](const T* above, const T* below, std::uint8_t* to) {
        if constexpr (keeps_nodata)
            trace_chunk_nodata(above, below, to, static_cast<T>(nodata));
        else
            (void)nodata, trace_chunk(above, below, to);
    };
    if (width < chunk) {
        T padded_above[chunk + 1] = {}, padded_below[chunk + 1] = {};
        std::uint8_t px[chunk];
        std::memcpy(padded_above, row_above, (width + 1) * sizeof(T));
        std::memcpy(padded_below, row_below, (width + 1) * sizeof(T));
        decide(padded_above, padded_below, px);
        std::memcpy(out, px, width);
        return;
    }
    std::size_t j = 0;
    for (; j + chunk <= width; j += chunk) decide(row_above + j, row_below + j, out + j);
    if (j < width) decide(row_above + width - chunk, row_below + width - chunk, out + width - chunk);
}

// The decision over a row of a volume, block by block: the eight samples of
// a block hold one label where the first carrying a label equals every
// other that carries one (every sample carries one where nodata is not kept).
template <class T, bool keeps_nodata>
void trace_volume_samples(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* next_upper,
                          const std::uint8_t* next_lower, std::uint8_t* out, std::size_t width, std::uint64_t nodata) {
    const T* rows[4] = {reinterpret_cast<const T*>(upper), reinterpret_cast<const T*>(lower),
                        reinterpret_cast<const T*>(next_upper), reinterpret_cast<const T*>(next_lower)};
    const T v = static_cast<T>(nodata);
    for (std::size_t j = 0; j < width; ++j) {
        T block[8];
        for (int r = 0; r < 4; ++r) block[2 * r] = rows[r][j], block[2 * r + 1] = rows[r][j + 1];
        bool seen = false, border = false;
        T first = 0;
        for (const T s : block) {
            if (keeps_nodata && s == v) continue;
            if (!seen) first = s, seen = true;
            border |= s != first;
        }
        out[j] = border ? 255 : 0;
    }
}

}  // namespace

void trace_row(const std::uint8_t* row_above, const std::uint8_t* row_below, std::uint8_t* out, std::size_t width) {
    trace_samples<std::uint8_t, false>(row_above, row_below, out, width, 0);
}

BorderTracer border_tracer_for(std::size_t sample_bytes, bool with_nodata) {
    switch (sample_bytes) {
        case 2: return with_nodata ? trace_samples<std::uint16_t, true> : trace_samples<std::uint16_t, false>;
        case 4: return with_nodata ? trace_samples<std::uint32_t, true> : trace_samples<std::uint32_t, false>;
        case 8: return with_nodata ? trace_samples<std::uint64_t, true> : trace_samples<std::uint64_t, false>;
        default: return with_nodata ? trace_samples<std::uint8_t, true> : trace_samples<std::uint8_t, false>;
    }
}

VolumeTracer volume_tracer_for(std::size_t sample_bytes, bool with_nodata) {
    switch (sample_bytes) {
        case 2:
            return with_nodata ? trace_volume_samples<std::uint16_t, true> : trace_volume_samples<std::uint16_t, false>;
        case 4:
            return with_nodata ? trace_volume_samples<std::uint32_t, true> : trace_volume_samples<std::uint32_t, false>;
        case 8:
            return with_nodata ? trace_volume_samples<std::uint64_t, true> : trace_volume_samples<std::uint64_t, false>;
        default:
            return with_nodata ? trace_volume_samples<std::uint8_t, true> : trace_volume_samples<std::uint8_t, false>;
    }
}

}  // namespace veldr
