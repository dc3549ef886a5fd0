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

// x's bits folded to at most 32, zero exactly where x is: x86-64's vector
// units compare 32-bit lanes but, without SSE4.1, no 64-bit ones.
template <class T>
inline auto folded(T x) {
    if constexpr (sizeof(T) == 8)
        return static_cast<std::uint32_t>(x | (x >> 32));
    else
        return x;
}

// A volume's map pixel is 0 when the eight samples of its 2 x 2 x 2 block
// carry one label: each slice's 2 x 2 block is one label, and the two are
// the same one. Seven differences where all 28 pairs would take four times
// as many, gathered by OR and compared once.
template <class T>
inline void trace_volume_chunk(const T* upper, const T* lower, const T* next_upper, const T* next_lower,
                               std::uint8_t* out) {
    std::uint8_t px[chunk];
    for (std::size_t j = 0; j < chunk; ++j) {
        const T a = upper[j], b = upper[j + 1], c = lower[j], d = lower[j + 1];
        const T e = next_upper[j], f = next_upper[j + 1], g = next_lower[j], h = next_lower[j + 1];
        const T differ = (a ^ b) | (a ^ c) | (a ^ d) | (e ^ f) | (e ^ g) | (e ^ h) | (a ^ e);
        px[j] = static_cast<std::uint8_t>((folded(differ) == 0) - 1);
    }
    std::memcpy(out, px, chunk);
}

// All ones where s carries a label, not the nodata label v. For 64 bits by
// the top bit of x | -x, set exactly where x is not 0: shifts and subtractions
// that SSE2 has, where a compare would leave the loop unvectorized.
template <class T>
inline T labelled(T s, T v) {
    const T x = s ^ v;
    if constexpr (sizeof(T) == 8)
        return T{0} - ((x | (T{0} - x)) >> 63);
    else
        return static_cast<T>(T{0} - static_cast<T>(x != 0));
}

// With a nodata label v: the block is one label where every sample that
// carries a label equals the first that does (r, picked by masks from the
// last sample back, as vector blends); a block all of v is one label too.
// About 50 vector operations where the 28 pairs of the block, each guarded,
// take over 100.
template <class T>
inline void trace_volume_chunk_nodata(const T* upper, const T* lower, const T* next_upper, const T* next_lower,
                                      std::uint8_t* out, T v) {
    std::uint8_t px[chunk];
    for (std::size_t j = 0; j < chunk; ++j) {
        const T a = upper[j], b = upper[j + 1], c = lower[j], d = lower[j + 1];
        const T e = next_upper[j], f = next_upper[j + 1], g = next_lower[j], h = next_lower[j + 1];
        // Blends as masks of the samples' own width: GCC vectorizes these, not the conditional form.
        const T ma = labelled(a, v), mb = labelled(b, v), mc = labelled(c, v), md = labelled(d, v);
        const T me = labelled(e, v), mf = labelled(f, v), mg = labelled(g, v), mh = labelled(h, v);
        T r = h;
        r = (g & mg) | (r & ~mg);
        r = (f & mf) | (r & ~mf);
        r = (e & me) | (r & ~me);
        r = (d & md) | (r & ~md);
        r = (c & mc) | (r & ~mc);
        r = (b & mb) | (r & ~mb);
        r = (a & ma) | (r & ~ma);
        const T differ = ((a ^ r) & ma) | ((b ^ r) & mb) | ((c ^ r) & mc) | ((d ^ r) & md) | ((e ^ r) & me) |
                         ((f ^ r) & mf) | ((g ^ r) & mg) | ((h ^ r) & mh);
        px[j] = static_cast<std::uint8_t>((folded(differ) == 0) - 1);
    }
    std::memcpy(out, px, chunk);
}

// The decision over a row of a volume, as over a row of an image: whole
// chunks, the last overlapping the one before it, short rows through copies.
template <class T, bool keeps_nodata>
void trace_volume_samples(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* next_upper,
                          const std::uint8_t* next_lower, std::uint8_t* out, std::size_t width, std::uint64_t nodata) {
    if (width == 0) return;
    const auto* u = reinterpret_cast<const T*>(upper);
    const auto* l = reinterpret_cast<const T*>(lower);
    const auto* nu = reinterpret_cast<const T*>(next_upper);
    const auto* nl = reinterpret_cast<const T*>(next_lower);
    const auto decide = [nodata](const T* a, const T* b, const T* c, const T* d, std::uint8_t* to) {
        if constexpr (keeps_nodata)
            trace_volume_chunk_nodata(a, b, c, d, to, static_cast<T>(nodata));
        else
            (void)nodata, trace_volume_chunk(a, b, c, d, to);
    };
    if (width < chunk) {
        T padded[4][chunk + 1] = {};
        std::uint8_t px[chunk];
        std::memcpy(padded[0], u, (width + 1) * sizeof(T));
        std::memcpy(padded[1], l, (width + 1) * sizeof(T));
        std::memcpy(padded[2], nu, (width + 1) * sizeof(T));
        std::memcpy(padded[3], nl, (width + 1) * sizeof(T));
        decide(padded[0], padded[1], padded[2], padded[3], px);
        std::memcpy(out, px, width);
        return;
    }
    std::size_t j = 0;
    for (; j + chunk <= width; j += chunk) decide(u + j, l + j, nu + j, nl + j, out + j);
    const std::size_t last = width - chunk;
    if (j < width) decide(u + last, l + last, nu + last, nl + last, out + last);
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
