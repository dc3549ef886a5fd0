// Reading and checking an input bitmap's headers; the output header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// Compression: how the pixel data after the headers is stored.
enum class Compression { none, rle8 };

// Limits: bounds on inputs whose own size cannot bound the work. A few bytes
// of RLE8 codes, or a header arriving through a stream of unknown length, can
// declare any size; these bound what such an input makes the program write
// and allocate.
struct Limits {
    // max_pixels: the largest image accepted from such an input, each row
    // counted as its width or its padded output row, whichever is more: this
    // bounds both the work and the output.
    std::uint64_t max_pixels = std::uint64_t{1} << 28;
    // max_row_width: the widest row accepted from such an input; the row pass holds three rows.
    std::uint32_t max_row_width = std::uint32_t{1} << 24;
    // max_turned_pixels: the largest map held in memory, one bit a pixel, to
    // be written top row first from rows that come bottom first and cannot be
    // read backwards (RLE8, a stream).
    std::uint64_t max_turned_pixels = std::uint64_t{1} << 27;
    // threads: the threads a run may use; with more than one, PNG and TIFF
    // rows are decoded ahead of the pass and maps compressed beside it.
    unsigned threads = 1;
};

// Header: what a conversion needs to know about its input.
struct Header {
    std::uint32_t start = 0;                      // start: offset of the first pixel byte in the input
    std::uint32_t naxis1 = 0;                     // naxis1: input width in pixels
    std::uint32_t naxis2 = 0;                     // naxis2: input height field as stored (negative means top-down)
    std::uint32_t info_size = 0;                  // info_size: size of the info header, naming its kind
    std::uint32_t rows = 0;                       // rows: number of pixel rows, whatever the height's sign
    bool top_down = false;                        // top_down: rows are stored from the top of the picture
    Compression compression = Compression::none;  // compression: how the pixel data is stored
};

// HeaderResult: a header read, or why it was refused.
struct HeaderResult {
    Outcome outcome = Outcome::converted;  // outcome: converted when the header was accepted
    Header header;                         // header: valid only when accepted
};

// Reads and checks the signature and headers, then passes over everything up
// to the pixel data. input_size is the input's length when it is known (a
// regular file, memory), used to refuse a file that cannot hold its pixels.
HeaderResult read_header(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits);

// Geometry: the derived sizes of a run.
struct Geometry {
    std::uint32_t axis1 = 0;       // axis1: output width, naxis1 - 1
    std::uint32_t axis2 = 0;       // axis2: output height field, one row fewer than the input, same sign
    std::uint32_t werty = 0;       // werty: padding bytes behind each input row (0 to 3)
    std::uint32_t qwerty = 0;      // qwerty: padding bytes behind each output row (0 to 3)
    std::uint32_t fl = 0;          // fl: output file length, modulo 2^32 as the header field holds it
    std::uint64_t in_stride = 0;   // in_stride: bytes of one stored input row, naxis1 + werty
    std::uint64_t out_stride = 0;  // out_stride: bytes of one output row, axis1 + qwerty
    std::uint64_t out_rows = 0;    // out_rows: number of output rows
};

Geometry derive_geometry(const Header& h);

// output_header_size: header and palette bytes in front of the output rows.
constexpr std::size_t output_header_size = 1078;

// Fills dst[0..1077] with the output's file header, info header and grey palette.
void write_output_header(std::uint8_t* dst, const Geometry& g);

}  // namespace veldr
