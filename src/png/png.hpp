// PNG: palette, greyscale and colour-coded rows in (reader.cpp), the border
// map out (writer.cpp), both filtering scanlines with filters.hpp. The only
// code that knows libspng; the rest of the program sees the format's entry
// in png/format.hpp.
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

// Opens a PNG's rows and checks its header against the limits.
Opened open_png(const Input& in, const Limits& limits);

// The libraries PNG is read and written with, and their versions.
const char* png_libraries();

// The writer of a PNG map.
std::unique_ptr<MapWriter> png_writer(const ImageInfo& map, const MapRequest& request, unsigned threads);

// PngRows: the rows of a palette or greyscale PNG of 1, 2, 4, 8 or 16 bits,
// top row first, one sample per pixel holding the raw index or grey value
// (never its palette's colour); or of an RGB or RGBA PNG of 8-bit samples,
// each pixel one 32-bit label of its whole colour (see pack_colours). Rows
// are decoded as they are asked for; an interlaced image is decoded whole
// when it is opened. Every chunk is checked, up to the end mark, and the
// image data's zlib checksum: finish() reads what lies behind the rows.
class PngRows final : public DecodedRows {
public:
    ~PngRows() override;
    // Reads and checks the header from in (positioned at the signature),
    // within the limits and the bound for a file of input_size bytes;
    // refusal says why when it returns null. Throws std::bad_alloc.
    static std::unique_ptr<PngRows> open(Reader& in, const Limits& limits, std::optional<std::uint64_t> input_size,
                                         Outcome& refusal);
    const ImageInfo& info() const { return info_; }
    void finish() override;
    Outcome status() const override;

    struct Decoder;

private:
    PngRows() = default;
    Outcome decode(std::uint64_t top, std::uint8_t* row) override;

    std::unique_ptr<Decoder> d_;  // d_: the decoder and its buffers
    Reader* in_ = nullptr;        // in_: where the PNG comes from
    int bits_ = 8;                // bits_: bits per pixel as stored, 1, 2, 4, 8 or 16, or 24 and 32 for colours
    unsigned channels_ = 1;       // channels_: samples of a pixel, 3 or 4 for colours read as labels
    ImageInfo info_;              // info_: the image's description
};

// PngMapCoding: how a map's image data is made.
struct PngMapCoding {
    std::uint8_t filter;     // filter: PNG's filter type of every scanline, 0 (none), 1 (sub) or 2 (up)
    bool weighed;            // weighed: the filter is up or none, whichever deflates the first rows smaller,
                             // where a piece holds two rows or more (filter where it holds one)
    DeflateSetting deflate;  // deflate: zlib's level and strategy
};

// The coding of every PNG map, chosen by bench/deflate_settings (see bench/README.md).
PngMapCoding png_map_coding();

// PngWriter: the border map as an 8-bit palette PNG with the inverted grey
// palette of the BMP output (index 0 white, 255 black), top row first; or
// as a 1-bit palette PNG of that palette's two ends (0 white, 1 black).
class PngWriter final : public MapWriter {
public:
    // Rows compressed on up to `threads` threads, a pHYs chunk where the
    // resolution is given; throws std::bad_alloc. bits: 8, or 1 for a map
    // packed eight pixels a byte.
    PngWriter(std::uint32_t width, std::uint32_t height, unsigned threads = 1, unsigned bits = 8,
              std::optional<Resolution> resolution = std::nullopt);
    // The same with the coding given.
    PngWriter(std::uint32_t width, std::uint32_t height, unsigned threads, PngMapCoding coding, unsigned bits = 8,
              std::optional<Resolution> resolution = std::nullopt);
    ~PngWriter() override;
    bool start(ByteSink& sink) override;
    std::uint8_t* row() override;
    void put() override;
    bool ok() const override { return ok_; }
    bool finish() override;

    struct Encoder;

private:
    std::unique_ptr<Encoder> e_;  // e_: the encoder and its buffers
    bool ok_ = true;              // ok_: every row so far was taken
};

}  // namespace veldr
