// Reading and checking an input bitmap's headers; the output header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/image.hpp"
#include "core/limits.hpp"
#include "core/stored_rows.hpp"
#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// Compression: how the pixel data after the headers is stored.
enum class Compression { none, rle8 };

// Header: the fields of an input bitmap that are read.
struct Header {
    std::uint32_t start = 0;                      // start: offset of the first pixel byte in the input
    std::uint32_t naxis1 = 0;                     // naxis1: input width in pixels
    std::uint32_t naxis2 = 0;                     // naxis2: input height field as stored (negative means top-down)
    std::uint32_t info_size = 0;                  // info_size: size of the info header, naming its kind
    std::uint32_t rows = 0;                       // rows: number of pixel rows, whatever the height's sign
    bool top_down = false;                        // top_down: rows are stored from the top of the picture
    Compression compression = Compression::none;  // compression: how the pixel data is stored
    std::optional<Resolution> resolution;         // resolution: the pixels per metre, where both are given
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

// The input's description, and where its rows lie when they are stored uncompressed.
ImageInfo describe(const Header& h);
StoredLayout stored_layout(const Header& h);

// The sizes of a map's bitmap, from the map's description.
Geometry map_geometry(const ImageInfo& map);

// output_header_size: header and palette bytes in front of the output rows.
constexpr std::size_t output_header_size = 1078;

// Fills dst[0..1077] with the output's file header, info header and grey palette.
void write_output_header(std::uint8_t* dst, const Geometry& g);

}  // namespace veldr
