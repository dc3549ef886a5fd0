// The TIFF reader's shared state: libtiff's handle on one page and one band
// of its rows, shared by the opening (reader.cpp), the decoding of strips
// and tiles (decode.cpp) and the zlib streams inflated here (inflate.cpp).
#pragma once

#include <tiffio.h>
#include <zlib.h>
#ifdef VELDR_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/stream.hpp"
#include "tiff/client_io.hpp"
#include "tiff/tiff.hpp"

namespace veldr {

// Decoder: libtiff's handle, and one band (a strip, or a row of tiles) of rows.
struct TiffRows::Decoder {
    InputHandle handle;                // handle: the input as libtiff reads it
    TIFF* tif = nullptr;               // tif: libtiff's handle
    bool tiled = false;                // tiled: the image is stored in tiles
    bool bottom_up = false;            // bottom_up: row 0 of the file is the bottom of the picture
    int bits = 8;                      // bits: bits per pixel
    unsigned channels = 1;             // channels: samples of a pixel, 3 or 4 for a colour read as one label
    std::uint32_t band_rows = 0;       // band_rows: rows in a strip, or in a row of tiles
    std::uint32_t tile_width = 0;      // tile_width: pixels across a tile
    std::vector<std::uint8_t> raw;     // raw: one strip or tile as decoded, packed
    std::vector<std::uint8_t> band;    // band: the band's rows, one byte a pixel, where raw cannot serve
    bool direct = false;               // direct: strips of whole-byte samples, whose rows are the band's as they stand
    bool swab = false;                 // swab: samples of several bytes stored in the other order than the machine's
    std::int64_t loaded = -1;          // loaded: the band in band, or -1
    bool decoding = false;             // decoding: libtiff is decoding a strip or tile
    bool troubled = false;             // troubled: libtiff reported trouble while decoding one
    bool orientation_refused = false;  // orientation_refused: libtiff refused the Orientation tag's value
    bool arrays_short = false;         // arrays_short: a strip or tile array holds fewer entries than the image needs
    bool zlib = false;                 // zlib: strips or tiles are zlib streams, each checked to its end
    bool inflated_here = false;        // inflated_here: zlib streams without a predictor, inflated here alone
    bool reversed = false;             // reversed: compressed bytes are stored bit-reversed (fill order 2)
    z_stream inflater{};               // inflater: inflates or checks a zlib stream, once initialised
    bool inflater_ready = false;       // inflater_ready: inflater holds zlib's state
    std::vector<std::uint8_t> packed;  // packed: a piece of a zlib stream, as stored
    std::vector<std::uint8_t> spill;   // spill: what it inflates to, dropped
    std::uint64_t largest = 0;         // largest: the most compressed bytes a strip or tile holds
#ifdef VELDR_LIBDEFLATE
    libdeflate_decompressor* whole_inflater = nullptr;  // whole_inflater: inflates a stream held whole
    std::vector<std::uint8_t> whole;                    // whole: one stream's bytes, where they fit
#endif
    // absent_sample: what a sample of an absent strip or tile reads as, sample_bytes of it, as delivered
    std::array<std::uint8_t, 4> absent_sample{};
    std::size_t sample_bytes = 1;
    ~Decoder() {
        if (tif != nullptr) TIFFClose(tif);
        if (inflater_ready) inflateEnd(&inflater);
#ifdef VELDR_LIBDEFLATE
        if (whole_inflater != nullptr) libdeflate_free_decompressor(whole_inflater);
#endif
    }
};

// A tag's value, or fallback where the tag is absent and has no default.
template <class T>
T tag_or(TIFF* tif, ttag_t tag, T fallback) {
    T v = fallback;
    return TIFFGetFieldDefaulted(tif, tag, &v) == 1 ? v : fallback;
}

// Opens libtiff's handle of d on in, reporting to d's own message handler,
// libtiff's allocations bounded by max_allocation, on the directory at
// offset directory, or the first where it is 0; d.tif stays null where the
// file is not a TIFF libtiff opens. Throws std::bad_alloc.
void open_client(TiffRows::Decoder& d, RandomAccess& in, std::uint64_t max_allocation, std::uint64_t directory = 0);

// Makes d's buffers: one strip or tile of raw_size bytes as decoded, and
// where strips are zlib streams, what they are inflated with. Throws std::bad_alloc.
void make_buffers(TiffRows::Decoder& d, std::size_t raw_size);

// Readies d to inflate its zlib streams, whose strips or tiles decode to
// raw_size bytes: the pieces they are checked in, and zlib's state (and
// libdeflate's, where they are inflated here). Throws std::bad_alloc.
void ready_inflater(TiffRows::Decoder& d, std::size_t raw_size);

// Inflates strip or tile strile, one zlib stream, into out, or where out is
// null into a spill that is dropped: true when it inflates to exactly
// expected bytes and ends there, its checksum right.
bool inflate_whole(TiffRows::Decoder& d, std::uint32_t strile, std::uint64_t expected, std::uint8_t* out);

}  // namespace veldr
