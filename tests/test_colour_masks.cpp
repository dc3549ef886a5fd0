// Colour-coded masks: RGB and RGBA PNGs and TIFFs of 8-bit samples, each
// pixel one label of its whole colour, against a plain packing of the
// colours into numbers; and the colour images that stay refused.
#include <gtest/gtest.h>
#include <spng.h>
#include <tiffio.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "png_support.hpp"
#include "support.hpp"

namespace veldr::test {
namespace {

using Colour = std::array<std::uint8_t, 4>;
using Colours = std::vector<std::vector<Colour>>;  // rows top first

// Colours that differ in one sample alone, the alpha's among them, so that
// a reader that drops or mixes any sample merges two of them.
Colours random_colours(std::size_t w, std::size_t h, unsigned seed) {
    const Colour pool[] = {{0, 0, 0, 255}, {1, 0, 0, 255},       {0, 1, 0, 255},   {0, 0, 1, 255},
                           {0, 0, 0, 254}, {255, 255, 255, 255}, {128, 64, 32, 0}, {128, 64, 32, 255}};
    std::mt19937 rng(seed);
    Colours c(h, std::vector<Colour>(w));
    for (auto& row : c)
        for (Colour& px : row) px = pool[rng() % 8];
    return c;
}

// The labels the colours are, packed as a number would be written in
// hexadecimal: 0xRRGGBB, or 0xRRGGBBAA with the alpha.
std::vector<std::vector<std::uint32_t>> packed(const Colours& c, unsigned channels) {
    std::vector<std::vector<std::uint32_t>> labels;
    for (const auto& row : c) {
        std::vector<std::uint32_t> out;
        for (const Colour& px : row) {
            std::uint32_t v = 0;
            for (unsigned k = 0; k < channels; ++k) v = v * 256 + px[k];
            out.push_back(v);
        }
        labels.push_back(out);
    }
    return labels;
}

// The samples of the colours, channels a pixel, row after row.
Bytes samples_of(const Colours& c, unsigned channels, std::size_t row_from = 0, std::size_t rows = ~std::size_t{0}) {
    Bytes s;
    for (std::size_t r = row_from; r < c.size() && r - row_from < rows; ++r)
        for (const Colour& px : c[r]) s.insert(s.end(), px.begin(), px.begin() + channels);
    return s;
}

Bytes colour_png(const Colours& c, unsigned channels, bool interlaced, int bits = 8) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(c.at(0).size());
    ihdr.height = static_cast<std::uint32_t>(c.size());
    ihdr.bit_depth = static_cast<std::uint8_t>(bits);
    ihdr.color_type = channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    spng_set_ihdr(ctx, &ihdr);
    Bytes s = samples_of(c, channels);
    if (bits == 16) {  // each sample twice, high byte first
        Bytes wide;
        for (std::uint8_t v : s) wide.insert(wide.end(), {v, v});
        s = wide;
    }
    return encoded(ctx, s);
}

// ColourTiff: how a fixture's colours are stored.
struct ColourTiff {
    unsigned channels = 3;               // 3 (RGB) or 4 (RGB and alpha)
    int compression = COMPRESSION_NONE;  // any that libtiff writes
    std::uint32_t tile = 0;              // tile side, 0 for strips
    std::uint32_t rows_per_strip = 3;    // rows in a strip
    int planar = PLANARCONFIG_CONTIG;    // samples of a pixel together, or in planes
    int bits = 8;                        // bits of a sample
    std::uint16_t extra = 0xffff;        // extra samples declared; 0xffff: channels - 3
    int photometric = PHOTOMETRIC_RGB;   // RGB, or another to be refused
};

Bytes colour_tiff(const std::filesystem::path& file, const Colours& c, const ColourTiff& k) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(file.string().c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("fixture not opened");
    const auto w = static_cast<std::uint32_t>(c.at(0).size()), h = static_cast<std::uint32_t>(c.size());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, k.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, k.channels);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, k.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, k.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, k.compression);
    const std::uint16_t extra = k.extra != 0xffff ? k.extra : static_cast<std::uint16_t>(k.channels - 3);
    const std::vector<std::uint16_t> kinds(extra, EXTRASAMPLE_UNASSALPHA);
    if (extra != 0) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, extra, kinds.data());
    const unsigned bytes = static_cast<unsigned>(k.bits / 8);
    // One row of the samples as stored: a pixel's together, or one plane's.
    const auto row_of = [&](std::uint32_t r, std::uint32_t x0, std::uint32_t n, int plane) {
        Bytes row;
        for (std::uint32_t j = x0; j < x0 + n; ++j)
            for (unsigned s = 0; s < k.channels; ++s)
                if (plane < 0 || static_cast<unsigned>(plane) == s)
                    for (unsigned b = 0; b < bytes; ++b) row.push_back(j < w ? c[r][j][s] : 0);
        return row;
    };
    if (k.tile != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, k.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, k.tile);
        for (std::uint32_t y = 0; y < h; y += k.tile)
            for (std::uint32_t x = 0; x < w; x += k.tile) {
                Bytes tile;
                for (std::uint32_t i = 0; i < k.tile; ++i) {
                    const Bytes r = y + i < h ? row_of(y + i, x, k.tile, -1) : Bytes(k.tile * k.channels * bytes, 0);
                    tile.insert(tile.end(), r.begin(), r.end());
                }
                if (TIFFWriteTile(tif, tile.data(), x, y, 0, 0) < 0) throw std::runtime_error("tile not written");
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, k.rows_per_strip);
        const int planes = k.planar == PLANARCONFIG_SEPARATE ? static_cast<int>(k.channels) : 1;
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t r = 0; r < h; ++r) {
                Bytes row = row_of(r, 0, w, planes > 1 ? plane : -1);
                if (TIFFWriteScanline(tif, row.data(), r, static_cast<std::uint16_t>(plane)) != 1)
                    throw std::runtime_error("row not written");
            }
    }
    TIFFClose(tif);
    std::ifstream f(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The map of a file converted to a bitmap, top row first: the top-down rows
// the plan makes of a top-first input.
Picture map_of_file(const Bytes& file, std::size_t w, std::size_t h, const ConvertOptions& options = {}) {
    MemorySource source(file.data(), file.size());
    Reader reader(source);
    MemorySink sink;
    const Outcome o = convert(
        reader, file.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; }, bmp_format, &source,
        options);
    EXPECT_EQ(o, Outcome::converted);
    return output_rows(sink.bytes, w - 1, h - 1);
}

TEST(ColourMasks, PngColoursAreLabelsOfTheirWholeColour) {
    const Colours c = random_colours(37, 23, 5);
    for (unsigned channels : {3u, 4u})
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(std::to_string(channels) + " channels" + (interlaced ? ", interlaced" : ""));
            const auto labels = packed(c, channels);
            ASSERT_NE(expected_map(labels), expected_map(packed(c, 1)));  // the colours are no one sample's
            EXPECT_EQ(map_of_file(colour_png(c, channels, interlaced), 37, 23), expected_map(labels));
        }
}

TEST(ColourMasks, TiffColoursAreLabelsOfTheirWholeColour) {
    const Scratch dir;
    const Colours c = random_colours(41, 37, 6);
    for (unsigned channels : {3u, 4u})
        for (int compression : {COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZW})
            for (std::uint32_t tile : {0u, 16u}) {
                SCOPED_TRACE(std::to_string(channels) + " channels, compression " + std::to_string(compression) +
                             (tile ? ", tiles" : ", strips"));
                ColourTiff k;
                k.channels = channels;
                k.compression = compression;
                k.tile = tile;
                const Bytes tiff = colour_tiff(dir.path() / "c.tif", c, k);
                EXPECT_EQ(map_of_file(tiff, 41, 37), expected_map(packed(c, channels)));
            }
}

// A colour's label as --nodata names it, 0xRRGGBB (0xRRGGBBAA with alpha),
// within the range of its samples: 24 bits for RGB, 32 for RGBA.
TEST(ColourMasks, ANodataColourIsItsPackedValue) {
    const Scratch dir;
    const Colours c = random_colours(29, 31, 7);
    for (unsigned channels : {3u, 4u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const auto labels = packed(c, channels);
        const std::uint32_t black = channels == 3 ? 0x000000 : 0x000000ff, red = channels == 3 ? 0x010000 : 0x010000ff;
        ConvertOptions o;
        o.nodata = black;
        o.more_nodata = {red};
        const Picture want = expected_map(labels, std::vector<std::uint32_t>{black, red});
        ASSERT_NE(want, expected_map(labels));
        ColourTiff k;
        k.channels = channels;
        EXPECT_EQ(map_of_file(colour_png(c, channels, false), 29, 31, o), want);
        EXPECT_EQ(map_of_file(colour_tiff(dir.path() / "c.tif", c, k), 29, 31, o), want);
        const Bytes png = colour_png(c, channels, false);
        o.more_nodata.clear();
        o.nodata = channels == 3 ? 0x1000000 : std::int64_t{1} << 32;
        MemorySource source(png.data(), png.size());
        Reader reader(source);
        MemorySink sink;
        EXPECT_EQ(convert(
                      reader, png.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; }, bmp_format,
                      &source, o),
                  Outcome::nodata_out_of_range);
        o.nodata = channels == 3 ? 0xffffff : 0xffffffff;
        EXPECT_EQ(map_of_file(png, 29, 31, o), expected_map(labels, std::uint32_t(*o.nodata)));
    }
}

// What stays refused, with the messages it had: colours of 16-bit samples
// (no single label holds 48 or 64 bits), grey with alpha, colour planes,
// colours of more than one extra sample, and a bitmap of more than 8 bits a
// pixel, as the bitmap rules require.
TEST(ColourMasks, WhatIsNoColourMaskStaysRefused) {
    const Scratch dir;
    const Colours c = random_colours(8, 6, 8);
    ColourTiff wide, planes, two_extra, cmyk;
    wide.bits = 16;
    planes.planar = PLANARCONFIG_SEPARATE;
    two_extra.channels = 4;
    two_extra.extra = 2;
    cmyk.channels = 4;
    cmyk.extra = 0;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    Bytes bmp24 = plain_bmp(flat(8, 6, 1));
    bmp24[28] = 24;  // bits per pixel
    struct Case {
        const char* name;
        Bytes file;
        Outcome want;
    };
    const Case cases[] = {
        {"PNG RGB of 16 bits", colour_png(c, 3, false, 16), Outcome::png_unsupported_colour},
        {"PNG RGBA of 16 bits", colour_png(c, 4, false, 16), Outcome::png_unsupported_colour},
        {"PNG grey and alpha", encode_png(flat(8, 6, 1), {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false}),
         Outcome::png_unsupported_colour},
        {"TIFF RGB of 16 bits", colour_tiff(dir.path() / "wide.tif", c, wide), Outcome::tiff_unsupported_pixels},
        {"TIFF RGB in planes", colour_tiff(dir.path() / "planes.tif", c, planes), Outcome::tiff_unsupported_pixels},
        {"TIFF RGB and two extra samples", colour_tiff(dir.path() / "extra.tif", c, two_extra),
         Outcome::tiff_unsupported_pixels},
        {"TIFF CMYK", colour_tiff(dir.path() / "cmyk.tif", c, cmyk), Outcome::tiff_unsupported_pixels},
        {"BMP of 24 bits", bmp24, Outcome::not_256_colour},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Result r = convert_bytes(k.file);
        EXPECT_EQ(r.outcome, k.want);
        EXPECT_FALSE(r.opened);
    }
}

}  // namespace
}  // namespace veldr::test
