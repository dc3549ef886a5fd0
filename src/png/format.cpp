/*
 * Defines the PNG entry once for either build: with VELDR_PNG it carries the functions that open
 * and write PNGs, without it just the signature test and refusals.
 */
#include "png/format.hpp"

#include <cstring>

#ifdef VELDR_PNG
#include "png/png.hpp"
#endif

namespace veldr {
namespace {

// Reads eight bytes unchecked, so head must hold at least that many.
bool is_png(const std::uint8_t* head) {
    // A copy whose line ends were converted no longer matches, through the CR LF and the lone LF.
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return std::memcmp(head, signature, sizeof signature) == 0;
}

}  // namespace

#ifdef VELDR_PNG
const Format png_format = {
    "PNG",
    {".png", nullptr, nullptr},
    8,
    is_png,
    open_png,
    png_writer,
    WriterTraits{false, false, false, true, false, false, true},
    Outcome::format_unavailable,
    Outcome::format_unavailable,
    Outcome::converted,
    png_libraries,
    ".pgw",
};
#else
// Known by its signature and suffixes, so that its files are named.
const Format png_format =
    known_only("PNG", ".png", nullptr, 8, is_png, Outcome::format_unavailable, Outcome::format_unavailable);
#endif

}  // namespace veldr
