// formats_tool make IN.bmp OUT.png OUT.tif: writes the labels of an
// uncompressed 8-bit bitmap as an 8-bit palette PNG and an LZW TIFF, top row
// first. formats_tool make16 IN.bmp OUT.png OUT.tif: the same labels spread
// over 16 bits (index i as i * 251 + 1000), as a greyscale PNG and a TIFF of
// Deflate strips of about 8 KB, as GDAL writes them. formats_tool layouts IN.bmp DIR: writes them as the TIFFs GDAL
// writes by default, in DIR: tiled.tif (Deflate, 256 x 256 tiles),
// strips.tif (Deflate), lzw.tif (LZW) and none.tif (uncompressed), the
// strips of about 8 KB each. formats_tool strips BITS IN.bmp DIR: the labels
// as samples of BITS (8, 16 or 32; index i as i * 251 + 1000 at 16 bits and
// i * 16777619 + 70000 at 32) in strips as GDAL writes them (about 8 KB a
// strip: 2 rows at 8 bits, 1 row at 16 and 32 for 4000 pixels), in DIR:
// sBITS-none.tif, sBITS-deflate.tif and sBITS-lzw.tif. formats_tool decode FILE: decodes a PNG or TIFF
// with its library alone, on one thread, and throws the rows away: the floor
// of a conversion. formats_tool convert IN OUT: converts with the library's
// convert_file and prints the seconds it took.
#include <spng.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bmp/le.hpp"
#include "veldr/veldr.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bitmap: an uncompressed 8-bit bitmap, stored bottom-up, as make_example writes it.
struct Bitmap {
    Bytes bytes;              // bytes: the whole file
    std::uint32_t w = 0;      // w: pixels in a row
    std::uint32_t h = 0;      // h: rows
    std::uint32_t start = 0;  // start: where the pixels begin
    // Row top (0 the top row) of the picture.
    const std::uint8_t* row(std::uint32_t top) const {
        return bytes.data() + start + (h - 1 - top) * ((w + 3) / 4 * 4);
    }
};

Bitmap read_bitmap(const char* name) {
    std::ifstream in(name, std::ios::binary);
    Bitmap b;
    b.bytes.assign(std::istreambuf_iterator<char>(in), {});
    b.start = veldr::flip(&b.bytes[10]);
    b.w = veldr::flip(&b.bytes[18]);
    b.h = veldr::flip(&b.bytes[22]);
    return b;
}

// Writes a w x h PNG of one sample a pixel, each row's bytes as stored made by fill(top, row).
template <class Fill>
void write_png(const char* name, std::uint32_t w, std::uint32_t h, std::uint8_t bit_depth, std::uint8_t colour,
               Fill fill) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    std::FILE* png = std::fopen(name, "wb");
    spng_set_png_file(ctx, png);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = bit_depth;
    ihdr.color_type = colour;
    spng_set_ihdr(ctx, &ihdr);
    if (colour == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        plte.n_entries = 256;
        spng_set_plte(ctx, &plte);
    }
    spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    Bytes row(std::size_t{w} * (bit_depth / 8));
    for (std::uint32_t r = 0; r < h; ++r) {
        fill(r, row.data());
        spng_encode_row(ctx, row.data(), row.size());
    }
    spng_ctx_free(ctx);
    std::fclose(png);
}

// A new min-is-black TIFF of w x h samples of bits bits, its tags for the layout still to set.
TIFF* open_grey_tiff(const char* name, std::uint32_t w, std::uint32_t h, int bits, std::uint16_t compression) {
    TIFF* tif = TIFFOpen(name, "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    return tif;
}

int make(const char* bmp_name, const char* png_name, const char* tif_name) {
    const Bitmap bmp = read_bitmap(bmp_name);
    const std::uint32_t w = bmp.w, h = bmp.h;
    const auto row = [&](std::uint32_t top) { return bmp.row(top); };
    write_png(png_name, w, h, 8, SPNG_COLOR_TYPE_INDEXED,
              [&](std::uint32_t top, std::uint8_t* out) { std::memcpy(out, row(top), w); });

    TIFF* tif = TIFFOpen(tif_name, "w");
    std::vector<std::uint16_t> map(256, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    for (std::uint32_t r = 0; r < h; ++r) TIFFWriteScanline(tif, const_cast<std::uint8_t*>(row(r)), r, 0);
    TIFFClose(tif);
    return 0;
}

int make16(const char* bmp_name, const char* png_name, const char* tif_name) {
    const Bitmap bmp = read_bitmap(bmp_name);
    const std::uint32_t w = bmp.w, h = bmp.h;
    const auto label = [&](std::uint32_t top, std::uint32_t x) {
        return static_cast<std::uint16_t>(bmp.row(top)[x] * 251 + 1000);
    };
    write_png(png_name, w, h, 16, SPNG_COLOR_TYPE_GRAYSCALE, [&](std::uint32_t top, std::uint8_t* out) {
        for (std::uint32_t x = 0; x < w; ++x) {  // high byte first, as PNG stores it
            out[2 * x] = static_cast<std::uint8_t>(label(top, x) >> 8);
            out[2 * x + 1] = static_cast<std::uint8_t>(label(top, x));
        }
    });

    TIFF* tif = open_grey_tiff(tif_name, w, h, 16, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max<std::uint32_t>(1, 8192 / (2 * w)));
    std::vector<std::uint16_t> row(w);
    for (std::uint32_t r = 0; r < h; ++r) {
        for (std::uint32_t x = 0; x < w; ++x) row[x] = label(r, x);
        TIFFWriteScanline(tif, row.data(), r, 0);
    }
    TIFFClose(tif);
    return 0;
}

int decode(const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    unsigned char sig[4] = {};
    if (f == nullptr || std::fread(sig, 1, 4, f) != 4) return 1;
    std::rewind(f);
    if (sig[0] == 0x89) {
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_file(ctx, f);
        spng_ihdr ihdr{};
        spng_get_ihdr(ctx, &ihdr);
        Bytes row(std::size_t{ihdr.width} * (ihdr.bit_depth > 8 ? 2 : 1));
        spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
        int e = 0;
        while ((e = spng_decode_row(ctx, row.data(), row.size())) == 0) {
        }
        spng_ctx_free(ctx);
        std::fclose(f);
        return e == SPNG_EOI ? 0 : 1;
    }
    std::fclose(f);
    TIFF* tif = TIFFOpen(name, "rm");
    if (TIFFIsTiled(tif)) {
        Bytes tile(static_cast<std::size_t>(TIFFTileSize(tif)));
        for (ttile_t t = 0; t < TIFFNumberOfTiles(tif); ++t)
            if (TIFFReadEncodedTile(tif, t, tile.data(), static_cast<tmsize_t>(tile.size())) < 0) return 1;
    } else {
        Bytes strip(static_cast<std::size_t>(TIFFStripSize(tif)));
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
            if (TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) return 1;
    }
    TIFFClose(tif);
    return 0;
}

// Writes the rows of the bitmap as one TIFF: in tiles of side tile, or in strips of rows_per_strip.
void write_layout(const Bitmap& bmp, const std::string& name, std::uint16_t compression, std::uint32_t tile,
                  std::uint32_t rows_per_strip) {
    const std::uint32_t w = bmp.w, h = bmp.h;
    const auto row = [&](std::uint32_t top) { return bmp.row(top); };
    TIFF* tif = open_grey_tiff(name.c_str(), w, h, 8, compression);
    if (tile == 0) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
        for (std::uint32_t r = 0; r < h; ++r) TIFFWriteScanline(tif, const_cast<std::uint8_t*>(row(r)), r, 0);
    } else {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
        Bytes t(std::size_t{tile} * tile);
        for (std::uint32_t y = 0; y < h; y += tile)
            for (std::uint32_t x = 0; x < w; x += tile) {
                std::fill(t.begin(), t.end(), 0);
                for (std::uint32_t i = 0; i < tile && y + i < h; ++i)
                    std::memcpy(t.data() + std::size_t{i} * tile, row(y + i) + x, std::min(tile, w - x));
                TIFFWriteTile(tif, t.data(), x, y, 0, 0);
            }
    }
    TIFFClose(tif);
}

int layouts(const char* bmp_name, const std::string& dir) {
    const Bitmap bmp = read_bitmap(bmp_name);
    // GDAL's default strips hold about 8 KB each.
    const std::uint32_t rows = std::max<std::uint32_t>(1, 8192 / bmp.w);
    write_layout(bmp, dir + "/tiled.tif", COMPRESSION_ADOBE_DEFLATE, 256, 0);
    write_layout(bmp, dir + "/strips.tif", COMPRESSION_ADOBE_DEFLATE, 0, rows);
    write_layout(bmp, dir + "/lzw.tif", COMPRESSION_LZW, 0, rows);
    write_layout(bmp, dir + "/none.tif", COMPRESSION_NONE, 0, rows);
    return 0;
}

// Label index i as a sample of bits bits, its bytes in the machine's order at out.
void put_label(std::uint8_t i, int bits, std::uint8_t* out) {
    if (bits == 8) {
        *out = i;
    } else if (bits == 16) {
        const auto v = static_cast<std::uint16_t>(i * 251 + 1000);
        std::memcpy(out, &v, sizeof v);
    } else {
        const std::uint32_t v = i * 16777619u + 70000u;
        std::memcpy(out, &v, sizeof v);
    }
}

int strips_of(int bits, const char* bmp_name, const std::string& dir) {
    if (bits != 8 && bits != 16 && bits != 32) return 2;
    const Bitmap bmp = read_bitmap(bmp_name);
    const std::uint32_t w = bmp.w, h = bmp.h, bytes = static_cast<std::uint32_t>(bits / 8);
    const std::pair<const char*, std::uint16_t> kinds[] = {
        {"none", COMPRESSION_NONE}, {"deflate", COMPRESSION_ADOBE_DEFLATE}, {"lzw", COMPRESSION_LZW}};
    Bytes row(std::size_t{w} * bytes);
    for (const auto& [name, compression] : kinds) {
        const std::string file = dir + "/s" + std::to_string(bits) + "-" + name + ".tif";
        TIFF* tif = open_grey_tiff(file.c_str(), w, h, bits, compression);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max<std::uint32_t>(1, 8192 / (w * bytes)));
        for (std::uint32_t r = 0; r < h; ++r) {
            for (std::uint32_t x = 0; x < w; ++x) put_label(bmp.row(r)[x], bits, row.data() + std::size_t{x} * bytes);
            if (TIFFWriteScanline(tif, row.data(), r, 0) < 0) return 1;
        }
        TIFFClose(tif);
    }
    return 0;
}

int convert(const char* in, const char* out) {
    const auto start = std::chrono::steady_clock::now();
    const veldr::Outcome o = veldr::convert_file(in, out);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return o == veldr::Outcome::converted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "make") == 0) return make(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "make16") == 0) return make16(argv[2], argv[3], argv[4]);
    if (argc == 3 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "layouts") == 0) return layouts(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "convert") == 0) return convert(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "strips") == 0) return strips_of(std::atoi(argv[2]), argv[3], argv[4]);
    std::fputs(
        "usage: formats_tool make IN.bmp OUT.png OUT.tif | make16 IN.bmp OUT.png OUT.tif | layouts IN.bmp DIR | decode "
        "FILE | convert IN OUT | strips BITS IN.bmp DIR\n",
        stderr);
    return 2;
}
