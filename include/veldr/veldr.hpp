// veldr: border maps of palette images.
//
// A border map has one pixel for every 2 x 2 block of an image's palette
// indices: 0 where the four carry one index, 255 where they do not. This is
// the library's one public header; everything else is internal.
//
//     #include <veldr/veldr.hpp>
//
//     const veldr::Outcome o = veldr::convert_file("map.bmp", "borders.bmp");
//     if (o != veldr::Outcome::converted) std::fputs(veldr::message(o).c_str(), stderr);
//
// Link with the CMake target veldr::veldr (find_package(veldr)) or with
// pkg-config --cflags --libs veldr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veldr {

// Outcome: how a conversion ended. Values may be added in later versions.
enum class Outcome {
    converted,                // the whole output was written from a complete input
    not_bmp,                  // the input does not begin with "BM"
    not_256_colour,           // the bits-per-pixel field is not 8, or the header ends before it
    unsupported_header,       // the info header size names no header kind that is read
    unsupported_compression,  // compression other than none or RLE8
    rle_top_down,             // RLE8 with a negative height, which no valid bitmap has
    bad_pixel_offset,         // the pixel data would start inside the headers
    zero_width,               // width field 0
    width_too_large,          // width above 2^31 - 1
    zero_height,              // height field 0
    truncated,                // a regular file that does not hold its declared pixels, or a header cut short
    too_large,                // declared image above the pixel bound for compressed or streamed input
    too_wide,                 // declared row above the width bound for compressed or streamed input
    out_of_memory,            // the buffers of the run could not be allocated; the output was not opened
    cannot_open_input,        // the input file cannot be opened, or is a directory
    same_file,                // the output names the file open as input
    output_refused,           // the output could not be opened
    write_failed,             // the output did not take every byte, or could not be closed or put in place
    read_failed,              // the input reported an error while being read
    short_input,              // a stream ended early: the output was finished with index 255
    damaged_rle,              // RLE8 data was damaged: the output was finished with index 0
    png_unsupported_colour,   // a PNG with colour or alpha channels: only palette and greyscale are read
    png_unsupported_depth,    // a PNG of 16 bits per sample
    png_bad_header,           // a PNG whose header is damaged
    png_interlaced_too_large, // an interlaced PNG, held whole in memory, above its bound
    png_cut_short,            // a PNG file that ends before its image does
    png_bad_checksum,         // a PNG chunk whose checksum does not match
    png_damaged,              // PNG pixel data that cannot be decoded
    too_large_compressed,     // a compressed image that declares more pixels than its file can hold
    empty_map,                // a one-pixel-wide or one-row input for an output format that cannot be empty
    format_unavailable,       // a format this build does not read or write
    tiff_bad_header,          // a TIFF whose header or first image's tags are damaged
    tiff_unsupported_pixels,  // a TIFF of several samples, or not 1, 2, 4 or 8 bits, or not palette or greyscale
    tiff_unsupported_compression,  // a TIFF compression the installed libtiff cannot decode
    tiff_unsupported_orientation,  // a TIFF orientation other than top-left and bottom-left
    tiff_bands_too_large,     // TIFF strips or tiles larger than what is held at a time
    tiff_damaged,             // TIFF pixel data that cannot be decoded
    tiff_needs_file,          // a TIFF arriving through a pipe: TIFF needs random access
    tiff_output_needs_file,   // a TIFF map asked of something that is no regular file
    too_large_to_turn,        // a bottom-up map, held in memory to be turned over, above its bound
};

// The program's message for an outcome, one line ending in a line feed
// (the 256-colour refusal begins with an empty line); empty for converted.
std::string message(Outcome o);

// True when every row of the output was written: converted, or finished with
// a warning (short_input, damaged_rle), which is still worth reporting.
bool output_complete(Outcome o);

// The library's version, as "MAJOR.MINOR.PATCH".
const char* version();

// Converts the image file named in to its border map, a new or replaced file
// named out, as the veldr program does. The input's format is told by its
// first bytes, the output's by its name (.png is PNG, .tif and .tiff TIFF,
// in any case and where the build writes them; anything else BMP): the whole input is checked
// before the output is touched, a regular output appears whole or not at all
// (written under a temporary name beside it and renamed into place), and an
// output that names the input is refused.
Outcome convert_file(const std::filesystem::path& in, const std::filesystem::path& out);

// Converts a whole image file (BMP, or PNG and TIFF where the build reads
// them) held in memory to a BMP border map; out is replaced by the
// complete output file when output_complete() holds for the result, and
// emptied otherwise.
Outcome convert_memory(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

// The border map of an image already in memory: width x height palette
// indices, row r starting at indices + r * stride (stride may be negative,
// for rows stored bottom-up). Writes height - 1 rows of width - 1 bytes, each
// 0 or 255, row r at out + r * out_stride. Nothing is written when the width
// or the height is below 2. out must not overlap the indices. Allocates
// nothing, and any number of threads may call it at once.
void border_map(const std::uint8_t* indices, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride);

}  // namespace veldr
