#include "tiff/format.hpp"

#ifdef VELDR_TIFF
#include "tiff/tiff.hpp"
#endif

namespace veldr {
namespace {

// TIFF (42) or BigTIFF (43), in either byte order, with room for the first
// directory's offset: anything shorter is no TIFF at all.
bool is_tiff(const std::uint8_t* p) {
    return (p[0] == 'I' && p[1] == 'I' && (p[2] == 42 || p[2] == 43) && p[3] == 0) ||
           (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && (p[3] == 42 || p[3] == 43));
}

constexpr Format tiff() {
    Format f = Format::named("TIFF").probed(8, is_tiff).suffixed({".tif", ".tiff"});
#ifdef VELDR_TIFF
    f.open = open_tiff;
    f.writer = tiff_writer;
    f.traits.needs_seek = true;
    f.traits.compresses = true;
    f.traits.pages = true;
    f.traits.bilevel = true;
    f.traits.tile_multiple = 16;
    f.traits.big_offsets = true;
    f.traits.overviews = true;
    f.needs_file = Outcome::tiff_output_needs_file;
    f.libraries = tiff_libraries;
#endif
    return f;
}

}  // namespace

constexpr Format tiff_format = tiff();

}  // namespace veldr
