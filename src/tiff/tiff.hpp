// TIFF: one-sample rows in, the border map out. The only code that knows
// libtiff; the rest of the program sees the format's entry in tiff/format.hpp.
#pragma once

#include <cstdint>
#include <memory>

#include "core/format.hpp"
#include "core/image.hpp"
#include "core/limits.hpp"
#include "core/rows.hpp"
#include "core/stream.hpp"
#include "deflate/pool.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// Opens the first image's rows of a TIFF read at any offset, and checks its
// tags against the limits: a TIFF arriving through a pipe is refused.
Opened open_tiff(const Input& in, const Limits& limits);

// The libraries TIFF is read and written with, and their versions.
const char* tiff_libraries();

// The writer of a TIFF map.
std::unique_ptr<MapWriter> tiff_writer(const ImageInfo& map, unsigned threads);

// TiffRows: the rows of the first image of a TIFF with one sample of 1, 2, 4
// or 8 bits per pixel (palette, min-is-black or min-is-white), in strips or
// tiles, in any compression the installed libtiff decodes but JBIG, LZMA and
// old-style JPEG, top row first, one byte per pixel holding the raw value (a
// min-is-white image is not inverted). One strip, or one row of tiles, is
// held at a time; a bottom-left image is read from its last strip back.
class TiffRows final : public DecodedRows {
public:
    ~TiffRows() override;
    // Reads and checks the first image's tags; refusal says why when it
    // returns null. Throws std::bad_alloc.
    static std::unique_ptr<TiffRows> open(RandomAccess& in, const Limits& limits, Outcome& refusal);
    const ImageInfo& info() const { return info_; }

    struct Decoder;

private:
    TiffRows() = default;
    Outcome decode(std::uint64_t top, std::uint8_t* row) override;
    bool load_band(std::uint32_t band);
    bool read_strile(std::uint32_t strile);

    std::unique_ptr<Decoder> d_;  // d_: libtiff's handle and the band's buffers
    ImageInfo info_;              // info_: the image's description
};

// TiffWriter: the border map as an 8-bit palette TIFF with the inverted grey
// palette as its colour map, top row first, Deflate-compressed, in strips;
// BigTIFF where it could pass 4 GB. Needs a sink that writes at offsets.
// The deflate setting of every TIFF map's strips, chosen by
// bench/deflate_settings (see the README).
DeflateSetting tiff_map_deflate();

class TiffWriter final : public MapWriter {
public:
    // Strips compressed on up to `threads` threads; throws std::bad_alloc.
    TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads = 1);
    // The same with the strips deflated with the setting given.
    TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads, DeflateSetting coding);
    ~TiffWriter() override;
    // Starts the output on sink, written at offsets; false when it cannot.
    bool start(ByteSink& sink) override;
    std::uint8_t* row() override;
    void put() override;
    bool ok() const override;
    bool finish() override;

    struct Encoder;

private:
    std::unique_ptr<Encoder> e_;  // e_: libtiff's handle and the row being made
};

}  // namespace veldr
