// Every message the program prints about a run, and the library's version.
#include "bmp/header.hpp"
#include "veldr/veldr.hpp"

#ifndef VELDR_VERSION
#define VELDR_VERSION "0.0.0"
#endif

namespace veldr {

std::string message(Outcome o) {
    const Limits limits;
    switch (o) {
        case Outcome::converted: return "";
        case Outcome::not_bmp: return "Not a BMP File\n";
        case Outcome::not_256_colour: return "\nFile must be 256 color BMP\n";
        case Outcome::unsupported_header: return "Unsupported BMP header size\n";
        case Outcome::unsupported_compression: return "Unsupported BMP compression\n";
        case Outcome::rle_top_down: return "RLE8 BMP cannot be top-down\n";
        case Outcome::bad_pixel_offset: return "Bad pixel data offset\n";
        case Outcome::zero_width: return "Image width is zero\n";
        case Outcome::width_too_large: return "Image width is too large\n";
        case Outcome::zero_height: return "Image height is zero\n";
        case Outcome::truncated: return "Input file is truncated\n";
        case Outcome::too_large:
            return "Image too large: compressed or streamed input is limited to " + std::to_string(limits.max_pixels) +
                   " pixels\n";
        case Outcome::too_wide:
            return "Image too wide: compressed or streamed input is limited to " +
                   std::to_string(limits.max_row_width) + " pixels per row (" +
                   std::to_string(limits.max_row_width / 2) + " for PNG and TIFF)\n";
        case Outcome::out_of_memory: return "Not enough memory to convert this image\n";
        case Outcome::cannot_open_input: return "Unable to open file.\n";
        case Outcome::same_file: return "Input and output are the same file\n";
        case Outcome::output_refused: return "Error opening output file\n";
        case Outcome::write_failed: return "Error writing output file\n";
        case Outcome::read_failed: return "Error reading input file\n";
        case Outcome::short_input: return "Warning: input ended early, missing pixels read as index 255\n";
        case Outcome::damaged_rle: return "Warning: damaged RLE8 data, missing pixels set to index 0\n";
        case Outcome::png_unsupported_colour:
            return "Unsupported PNG colour type: only palette and greyscale images are read, one index per pixel\n";
        case Outcome::png_unsupported_depth:
            return "Unsupported PNG bit depth: only 1, 2, 4 and 8 bits per pixel are read\n";
        case Outcome::png_bad_header: return "Damaged PNG header\n";
        case Outcome::png_interlaced_too_large:
            return "Interlaced PNG too large: an interlaced image is held whole in memory, at most 67108864 bytes\n";
        case Outcome::png_cut_short: return "Damaged PNG data: the file ends before its image does\n";
        case Outcome::png_bad_checksum: return "Damaged PNG data: a checksum does not match\n";
        case Outcome::png_damaged: return "Damaged PNG data: the compressed pixels cannot be decoded\n";
        case Outcome::too_large_compressed:
            return "Image too large for its file: a compressed image may declare at most " +
                   std::to_string(limits.max_pixels) + " pixels, or 1024 for every byte of its file\n";
        case Outcome::empty_map:
            return "A one-pixel-wide or one-row input makes an empty map, which a PNG or TIFF cannot hold\n";
        case Outcome::format_unavailable: return "This build of veldr does not read or write that format\n";
        case Outcome::tiff_bad_header: return "Damaged TIFF header\n";
        case Outcome::tiff_unsupported_pixels:
            return "Unsupported TIFF: only one sample per pixel of 1, 2, 4 or 8 bits, palette or greyscale, is read\n";
        case Outcome::tiff_unsupported_compression:
            return "Unsupported TIFF compression: the installed libtiff cannot decode it\n";
        case Outcome::tiff_unsupported_orientation:
            return "Unsupported TIFF orientation: only top-left and bottom-left are read\n";
        case Outcome::tiff_bands_too_large:
            return "TIFF strips or tiles too large: one is held at a time, at most 67108864 bytes or the file's "
                   "size\n";
        case Outcome::tiff_damaged: return "Damaged TIFF data: a strip or tile cannot be decoded\n";
        case Outcome::tiff_needs_file: return "TIFF input must be a file: TIFF cannot be read from a pipe\n";
        case Outcome::too_large_to_turn:
            return "Image too large to turn over: a bottom-up map that cannot be read backwards is held in memory, "
                   "at most " +
                   std::to_string(limits.max_turned_pixels) + " pixels\n";
        case Outcome::tiff_output_needs_file:
            return "TIFF output must be a file: TIFF cannot be written to a pipe or device\n";
    }
    return "";
}

bool output_complete(Outcome o) {
    return o == Outcome::converted || o == Outcome::short_input || o == Outcome::damaged_rle;
}

const char* version() {
    return VELDR_VERSION;
}

}  // namespace veldr
