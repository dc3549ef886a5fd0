/*
 * Builds PNG's format entry at compile time; without VELDR_PNG it keeps only its name, probe and
 * suffix.
 */
#include "png/format.hpp"

#include <cstring>

#ifdef VELDR_PNG
#include "png/png.hpp"
#endif

namespace veldr {
namespace {

bool is_png(const std::uint8_t* head) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return std::memcmp(head, signature, sizeof signature) == 0;
}

constexpr Format png() {
    // is_png reads eight bytes, so the probe length must not be less.
    Format f = Format::named("PNG").probed(8, is_png).suffixed({".png"});
#ifdef VELDR_PNG
    f.open = open_png;
    f.writer = png_writer;
    f.traits.compresses = true;
    f.traits.bilevel = true;
    f.libraries = png_libraries;
    f.world_suffix = ".pgw";
#endif
    return f;
}

}  // namespace

// The header's extern gives this constexpr object external linkage.
constexpr Format png_format = png();

}  // namespace veldr
