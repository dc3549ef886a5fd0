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

}  // namespace

#ifdef VELDR_TIFF
const Format tiff_format = {
    "TIFF",
    {".tif", ".tiff", nullptr},
    8,
    is_tiff,
    open_tiff,
    tiff_writer,
    WriterTraits{false, false, true, true, false, true, true, 16, true, true},
    Outcome::format_unavailable,
    Outcome::format_unavailable,
    Outcome::tiff_output_needs_file,
    tiff_libraries,
};
#else
// Known by its signature and suffixes, so that its files are named.
const Format tiff_format =
    known_only("TIFF", ".tif", ".tiff", 8, is_tiff, Outcome::format_unavailable, Outcome::format_unavailable);
#endif

}  // namespace veldr
