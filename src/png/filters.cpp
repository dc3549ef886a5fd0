#include "png/filters.hpp"

#include <spng.h>

#include <algorithm>
#include <cstring>

namespace veldr {

namespace {

// The predictions of PNG's filters for one byte from its left, upper and
// upper-left neighbours; reads_up: whether it needs the scanline above.
struct SubPrediction {
    static constexpr bool reads_up = false;
    unsigned operator()(unsigned a, unsigned, unsigned) const { return a; }
};
struct UpPrediction {
    static constexpr bool reads_up = true;
    unsigned operator()(unsigned, unsigned b, unsigned) const { return b; }
};
struct AveragePrediction {
    static constexpr bool reads_up = true;
    unsigned operator()(unsigned a, unsigned b, unsigned) const { return (a + b) / 2; }
};
struct PaethPrediction {
    static constexpr bool reads_up = true;
    // In 16 bits, every difference fits and the compiler takes eight bytes a step.
    unsigned operator()(unsigned a, unsigned b, unsigned c) const {
        const auto up_left = static_cast<std::int16_t>(b - c), left_up = static_cast<std::int16_t>(a - c);
        const auto both = static_cast<std::int16_t>(up_left + left_up);
        const auto pa = static_cast<std::int16_t>(up_left < 0 ? -up_left : up_left);  // |p - a|, p = a + b - c
        const auto pb = static_cast<std::int16_t>(left_up < 0 ? -left_up : left_up);  // |p - b|
        const auto pc = static_cast<std::int16_t>(both < 0 ? -both : both);           // |p - c|
        const unsigned b_or_c = pb <= pc ? b : c;
        return ((pa <= pb) & (pa <= pc)) ? a : b_or_c;
    }
};

// png_filter_into with one filter's prediction.
template <class Predict>
void filter_with(Predict predict, const std::uint8_t* line, const std::uint8_t* up, std::size_t pixel, std::size_t from,
                 std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
    for (; from + i < pixel && i < n; ++i) {  // the first pixel has no left neighbours
        const std::size_t j = from + i;
        out[i] = static_cast<std::uint8_t>(line[j] - predict(0, Predict::reads_up ? up[j] : 0u, 0));
    }
    for (; i < n; ++i) {
        const std::size_t j = from + i;
        out[i] = static_cast<std::uint8_t>(
            line[j] - predict(line[j - pixel], Predict::reads_up ? up[j] : 0u, Predict::reads_up ? up[j - pixel] : 0u));
    }
}

}  // namespace

void png_filter_into(std::uint8_t type, const std::uint8_t* line, const std::uint8_t* up, std::size_t pixel,
                     std::size_t from, std::size_t n, std::uint8_t* out) {
    switch (type) {
        case SPNG_FILTER_NONE: std::memcpy(out, line + from, n); break;
        case SPNG_FILTER_SUB: filter_with(SubPrediction{}, line, up, pixel, from, n, out); break;
        case SPNG_FILTER_UP: filter_with(UpPrediction{}, line, up, pixel, from, n, out); break;
        case SPNG_FILTER_AVERAGE: filter_with(AveragePrediction{}, line, up, pixel, from, n, out); break;
        default: filter_with(PaethPrediction{}, line, up, pixel, from, n, out); break;  // libspng refuses types above 4
    }
}

void png_filter_in_place(std::uint8_t type, std::uint8_t* line, const std::uint8_t* up, std::size_t pixel,
                         std::size_t n) {
    if (type == SPNG_FILTER_NONE) return;
    if (type == SPNG_FILTER_UP) {  // no byte reads its left neighbour: the row is filtered from its start
        filter_with(UpPrediction{}, line, up, pixel, 0, n, line);
        return;
    }
    std::uint8_t slice[4096];  // slice: bytes filtered, before they go back into the line
    // From the last slice to the first, so that each reads its left neighbours still unfiltered.
    for (std::size_t end = n; end != 0;) {
        const std::size_t k = std::min(end, sizeof slice), from = end - k;
        png_filter_into(type, line, up, pixel, from, k, slice);
        std::memcpy(line + from, slice, k);
        end = from;
    }
}

}  // namespace veldr
