// TIFF: one-sample rows in, the border map out. The only code that knows libtiff.
#pragma once

#include <cstdint>
#include <memory>

#include "bmp/rows.hpp"
#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// True when the four bytes at p begin a TIFF or a BigTIFF, either byte order.
bool is_tiff(const std::uint8_t* p);

// TiffLimits: bounds on what a TIFF may make the program hold.
struct TiffLimits {
    std::uint32_t max_width = std::uint32_t{1} << 23;        // max_width: the widest row accepted
    std::uint64_t max_band_bytes = std::uint64_t{64} << 20;  // max_band_bytes: one strip or row of tiles
};

// TiffRows: the rows of the first image of a TIFF with one sample of 1, 2, 4
// or 8 bits per pixel (palette, min-is-black or min-is-white), in strips or
// tiles, in any compression the installed libtiff decodes, top row first,
// one byte per pixel holding the raw value (a min-is-white image is not
// inverted). One strip, or one row of tiles, is held at a time; a bottom-left
// image is read from its last strip back.
class TiffRows final : public DecodedRows {
public:
    ~TiffRows() override;
    // Reads and checks the first image's tags; refusal says why when it
    // returns null. Throws std::bad_alloc.
    static std::unique_ptr<TiffRows> open(RandomAccess& in, const TiffLimits& limits, Outcome& refusal);

    struct Decoder;

private:
    TiffRows() = default;
    Outcome decode(std::uint64_t top, std::uint8_t* row) override;
    bool load_band(std::uint32_t band);

    std::unique_ptr<Decoder> d_;  // d_: libtiff's handle and the band's buffers
};

// TiffWriter: the border map as an 8-bit palette TIFF with the inverted grey
// palette as its colour map, top row first, Deflate-compressed, in strips;
// BigTIFF where it could pass 4 GB. Needs a regular file to seek in.
class TiffWriter final : public MapWriter {
public:
    // Strips compressed on up to `threads` threads; throws std::bad_alloc.
    TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads = 1);
    ~TiffWriter() override;
    // Starts the output in the regular file behind sink; false when it cannot.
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
