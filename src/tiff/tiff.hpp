// TIFF: one-sample rows in, the border map out. The only code that knows
// libtiff; the rest of the program sees the format's entry in tiff/format.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/format.hpp"
#include "core/image.hpp"
#include "core/limits.hpp"
#include "core/rows.hpp"
#include "core/stream.hpp"
#include "deflate/pool.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// Opens the rows of the page of a TIFF that the input names, read at any
// offset, and checks its tags against the limits: a TIFF arriving through a
// pipe is refused. Overviews and masks are no pages.
Opened open_tiff(const Input& in, const Limits& limits);

// The libraries TIFF is read and written with, and their versions.
const char* tiff_libraries();

// The writer of a TIFF map.
std::unique_ptr<MapWriter> tiff_writer(const ImageInfo& map, const MapRequest& request, unsigned threads);

// TiffRows: the rows of one page of a TIFF with one sample per pixel of 1,
// 2, 4 or 8 bits, or a signed or unsigned integer of 8, 16 or 32 (palette,
// min-is-black or min-is-white), in strips or tiles, in any compression the
// installed libtiff decodes but JBIG, LZMA and old-style JPEG, top row
// first, each sample as a whole value: a byte for up to 8 bits, else 2 or 4
// in the machine's order (a min-is-white image is not inverted). One strip, or one row of tiles, is
// held at a time; a bottom-left image is read from its last strip back.
// Its strips, or rows of tiles, also decode in bands on several threads,
// each with a libtiff handle of its own.
class TiffRows final : public DecodedRows, public BandedRows {
public:
    ~TiffRows() override;
    // Reads and checks the tags of page page (from 0), found through places
    // where an earlier opening filled it (and filling it otherwise); refusal
    // says why when it returns null, and seen what was read before it did.
    // Throws std::bad_alloc.
    static std::unique_ptr<TiffRows> open(RandomAccess& in, const Limits& limits, std::uint32_t page,
                                          std::vector<std::uint64_t>* places, Outcome& refusal, ImageInfo& seen);
    const ImageInfo& info() const { return info_; }
    std::uint32_t band_rows() const override;
    std::uint32_t first_band_rows() const override;
    std::uint64_t decoder_bytes() const override;
    // Null where the file no longer opens as it did. Throws std::bad_alloc.
    std::unique_ptr<BandDecoder> decoder() override;
    // A tile across, in a tiled image.
    std::size_t column_bytes() const override;
    // StoredStrips: how the rows lie in the file, where its strips hold them
    // uncompressed, one after another at a fixed stride.
    struct StoredStrips {
        StoredLayout layout;                   // layout: the rows in the file's order
        RowOrder order = RowOrder::top_first;  // order: which row of the picture the file stores first
        bool swapped = false;                  // swapped: samples in the other byte order than the machine's
    };
    const std::optional<StoredStrips>& stored() const { return stored_; }

    struct Decoder;

private:
    TiffRows() = default;
    Outcome decode(std::uint64_t top, std::uint8_t* row) override;
    bool load_band(std::uint32_t band);

    std::unique_ptr<Decoder> d_;          // d_: libtiff's handle and the band's buffers
    ImageInfo info_;                      // info_: the image's description
    std::uint64_t max_allocation_ = 0;    // max_allocation_: the bound on libtiff's allocations, for each handle
    std::uint64_t directory_ = 0;         // directory_: where the image's directory lies, where every handle reads it
    std::optional<StoredStrips> stored_;  // stored_: see stored()
};

// Whether a TIFF map is a BigTIFF: where asked, or where it could pass what
// 32-bit offsets reach, as GDAL's BIGTIFF=IF_SAFER judges it: its pixels at a
// byte each, tiles counted whole, overviews' pixels too, past 2 x 10^9 bytes;
// map.pages pages of the map's size.
bool writes_bigtiff(const ImageInfo& map, const MapRequest& request);

// TiffWriter: the border map as an 8-bit palette TIFF with the inverted grey
// palette as its colour map, or a 1-bit bilevel TIFF (min-is-white, 1 a
// border), top row first, Deflate-compressed without a predictor. In strips,
// or in tiles of 256 where a side reaches 2048 pixels, or of the side asked;
// BigTIFF where writes_bigtiff says. One page or many, each laid out by its
// own size; or cloud-optimized, with overviews down to one tile, whose
// tiles pass through a temporary file to be laid out at the end. Takes map
// pixels, 0 or 255, and needs a sink that writes at offsets.

// The deflate setting of every TIFF map's strips and tiles, chosen by
// bench/deflate_settings (see bench/README.md).
DeflateSetting tiff_map_deflate();
class TiffWriter final : public MapWriter {
public:
    // An 8-bit map of width x height laid out by its size, compressed on up to `threads` threads; throws
    // std::bad_alloc.
    TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads = 1);
    // The map described, laid out as request asks (a tile side a multiple of
    // 16), its strips or tiles deflated with the setting given.
    TiffWriter(const ImageInfo& map, const MapRequest& request, unsigned threads = 1,
               DeflateSetting coding = tiff_map_deflate());
    // A map of width x height laid out by its size, deflated with the setting given.
    TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads, DeflateSetting coding);
    ~TiffWriter() override;
    // Starts the output on sink, written at offsets; false when it cannot
    // (for a cloud-optimized map, when no temporary file can be had).
    bool start(ByteSink& sink) override;
    std::uint8_t* row() override;
    void put() override;
    bool ok() const override;
    bool finish() override;
    // Ends the page, every row of it put, and starts a page of the size given
    // with the same tags; false when it cannot, and for a cloud-optimized map.
    bool next_page(const ImageInfo& page) override;
    // temporary_failed where a cloud-optimized map's temporary file failed it.
    Outcome failure() const override;

    struct Encoder;

private:
    std::unique_ptr<Encoder> e_;  // e_: libtiff's handle and the row being made
};

}  // namespace veldr
