// TIFF fixtures written, and TIFF maps read, through libtiff itself.
#pragma once

#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support.hpp"

namespace veldr::test {

// TiffKind: how a fixture is stored.
struct TiffKind {
    int bits = 8;                           // 1, 2, 4, 8 or 16
    int photometric = PHOTOMETRIC_PALETTE;  // palette, min-is-black, min-is-white, RGB
    int compression = COMPRESSION_NONE;     // none, LZW, Deflate, PackBits
    std::uint32_t tile = 0;                 // tile side (a multiple of 16), 0 for strips
    std::uint32_t rows_per_strip = 3;       // rows in a strip
    bool bottom_up = false;                 // orientation bottom-left: the file's first row is the bottom one
    bool big = false;                       // BigTIFF
    int samples = 1;                        // samples per pixel
    int orientation = 0;                    // another orientation to set, when not 0
    float dots_per_cm = 0;                  // resolution tags in centimetres, where not 0
};

// Writes the picture (rows top first, values below 2^bits) to path as the kind says.
inline void write_tiff(const std::filesystem::path& path, const Picture& p, const TiffKind& k) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.string().c_str(), k.big ? "w8" : "w");
    if (tif == nullptr) throw std::runtime_error("fixture not opened");
    const std::uint32_t w = static_cast<std::uint32_t>(p.at(0).size()), h = static_cast<std::uint32_t>(p.size());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, k.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, k.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, k.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (k.dots_per_cm != 0) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, k.dots_per_cm);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, k.dots_per_cm / 2);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    }
    TIFFSetField(tif, TIFFTAG_COMPRESSION, k.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION,
                 k.orientation != 0 ? k.orientation
                 : k.bottom_up      ? ORIENTATION_BOTLEFT
                                    : ORIENTATION_TOPLEFT);
    std::vector<std::uint16_t> map(std::size_t{1} << std::min(k.bits, 16), 0);
    if (k.photometric == PHOTOMETRIC_PALETTE) TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    const std::size_t bytes_per = static_cast<std::size_t>(k.bits * k.samples);
    // The rows as the file stores them, packed high bits first.
    const auto stored = [&](std::uint32_t file_row, std::uint32_t x0, std::uint32_t n) {
        const Bytes& row = p[k.bottom_up ? h - 1 - file_row : file_row];
        Bytes packed((n * bytes_per + 7) / 8, 0);
        for (std::uint32_t j = 0; j < n; ++j)
            for (int c = 0; c < k.samples; ++c) {
                const unsigned v = x0 + j < w ? row[x0 + j] : 0;
                const std::size_t bit = (j * static_cast<std::size_t>(k.samples) + static_cast<std::size_t>(c)) *
                                        static_cast<std::size_t>(k.bits);
                if (k.bits == 16)
                    packed[bit / 8] = static_cast<std::uint8_t>(v);  // little-endian files: the low byte first
                else
                    packed[bit / 8] |= static_cast<std::uint8_t>(v << (8 - k.bits - bit % 8));
            }
        return packed;
    };
    if (k.tile != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, k.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, k.tile);
        const std::size_t row_bytes = (k.tile * bytes_per + 7) / 8;
        for (std::uint32_t y = 0; y < h; y += k.tile)
            for (std::uint32_t x = 0; x < w; x += k.tile) {
                Bytes tile(row_bytes * k.tile, 0);
                for (std::uint32_t i = 0; i < k.tile && y + i < h; ++i) {
                    const Bytes r = stored(y + i, x, k.tile);
                    std::copy(r.begin(), r.end(), tile.begin() + static_cast<std::ptrdiff_t>(i * row_bytes));
                }
                if (TIFFWriteTile(tif, tile.data(), x, y, 0, 0) < 0) throw std::runtime_error("tile not written");
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, k.rows_per_strip);
        for (std::uint32_t r = 0; r < h; ++r) {
            Bytes row = stored(r, 0, w);
            if (TIFFWriteScanline(tif, row.data(), r, 0) != 1) throw std::runtime_error("row not written");
        }
    }
    TIFFClose(tif);
}

// DecodedTiff: a TIFF map as read back.
struct DecodedTiff {
    std::uint16_t bits = 0, samples = 0, photometric = 0, compression = 0;
    std::uint16_t* red = nullptr;        // red: the colour map's first channel, while tif is open
    std::vector<std::uint16_t> colours;  // colours: the red channel of the colour map
    Picture rows;
};

inline DecodedTiff read_tiff(const std::filesystem::path& path) {
    DecodedTiff d;
    TIFF* tif = TIFFOpen(path.string().c_str(), "r");
    if (tif == nullptr) throw std::runtime_error("map not opened");
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &d.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &d.photometric);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &d.compression);
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) == 1) d.colours.assign(r, r + 256);
    for (std::uint32_t i = 0; i < h; ++i) {
        Bytes row(w);
        TIFFReadScanline(tif, row.data(), i, 0);
        d.rows.push_back(row);
    }
    TIFFClose(tif);
    return d;
}

inline void save_all(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes file_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace veldr::test
