// TIFF fixtures written, and TIFF maps read, through libtiff itself.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support.hpp"

namespace veldr::test {

// TiffKind: how a fixture is stored.
struct TiffKind {
    int bits = 8;                           // 1, 2, 4, 8, 16 or 32
    int photometric = PHOTOMETRIC_PALETTE;  // palette, min-is-black, min-is-white, RGB
    int compression = COMPRESSION_NONE;     // any that libtiff writes
    std::uint32_t tile = 0;                 // tile side (a multiple of 16), 0 for strips
    std::uint32_t tile_length = 0;          // tile length, where not tile
    std::uint32_t rows_per_strip = 3;       // rows in a strip
    bool bottom_up = false;                 // orientation bottom-left: the file's first row is the bottom one
    bool big = false;                       // BigTIFF
    int samples = 1;                        // samples per pixel
    int orientation = 0;                    // another orientation to set, when not 0
    bool orientation_tag = true;            // false: no Orientation tag at all
    float dots_per_cm = 0;                  // resolution tags in centimetres, where not 0
    int fill_order = 0;                     // FillOrder to set, when not 0
    int predictor = 0;                      // Predictor to set, when not 0
    int sample_format = 0;                  // SampleFormat to set, when not 0
    int group3_options = 0;                 // Group3Options to set, when not 0
    std::optional<std::string> nodata;      // the GDAL_NODATA text, where declared
    bool strips_backwards = false;          // strips written last first, so that their offsets run backwards
};

// GDAL's nodata tag, which libtiff does not know, and forgets with each directory written.
inline void know_nodata_tag(TIFF* tif) {
    static const TIFFFieldInfo nodata_tag = {TIFFTAG_GDAL_NODATA, -1, -1, TIFF_ASCII,
                                             FIELD_CUSTOM,        1,  0,  const_cast<char*>("GDALNoDataValue")};
    if (TIFFMergeFieldInfo(tif, &nodata_tag, 1) != 0) throw std::runtime_error("tag not known");
}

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
    if (k.orientation_tag)
        TIFFSetField(tif, TIFFTAG_ORIENTATION,
                     k.orientation != 0 ? k.orientation
                     : k.bottom_up      ? ORIENTATION_BOTLEFT
                                        : ORIENTATION_TOPLEFT);
    if (k.fill_order != 0) TIFFSetField(tif, TIFFTAG_FILLORDER, k.fill_order);
    if (k.predictor != 0) TIFFSetField(tif, TIFFTAG_PREDICTOR, k.predictor);
    if (k.group3_options != 0) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, k.group3_options);
    if (k.sample_format != 0) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, k.sample_format);
    if (k.nodata) {
        know_nodata_tag(tif);
        TIFFSetField(tif, TIFFTAG_GDAL_NODATA, k.nodata->c_str());
    }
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
                if (k.bits >= 16)
                    packed[bit / 8] = static_cast<std::uint8_t>(v);  // little-endian files: the low byte first
                else
                    packed[bit / 8] |= static_cast<std::uint8_t>(v << (8 - k.bits - bit % 8));
            }
        return packed;
    };
    if (k.tile != 0) {
        const std::uint32_t length = k.tile_length != 0 ? k.tile_length : k.tile;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, k.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, length);
        const std::size_t row_bytes = (k.tile * bytes_per + 7) / 8;
        for (std::uint32_t y = 0; y < h; y += length)
            for (std::uint32_t x = 0; x < w; x += k.tile) {
                Bytes tile(row_bytes * length, 0);
                for (std::uint32_t i = 0; i < length && y + i < h; ++i) {
                    const Bytes r = stored(y + i, x, k.tile);
                    std::copy(r.begin(), r.end(), tile.begin() + static_cast<std::ptrdiff_t>(i * row_bytes));
                }
                if (TIFFWriteTile(tif, tile.data(), x, y, 0, 0) < 0) throw std::runtime_error("tile not written");
            }
    } else if (k.compression == COMPRESSION_JBIG) {  // its codec takes one whole strip
        Bytes all;
        for (std::uint32_t r = 0; r < h; ++r) {
            const Bytes row = stored(r, 0, w);
            all.insert(all.end(), row.begin(), row.end());
        }
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
        if (TIFFWriteEncodedStrip(tif, 0, all.data(), static_cast<tmsize_t>(all.size())) < 0)
            throw std::runtime_error("strip not written");
    } else if (k.strips_backwards) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, k.rows_per_strip);
        for (std::uint32_t s = (h + k.rows_per_strip - 1) / k.rows_per_strip; s-- > 0;) {
            Bytes strip;
            for (std::uint32_t r = s * k.rows_per_strip; r < std::min(h, (s + 1) * k.rows_per_strip); ++r) {
                const Bytes row = stored(r, 0, w);
                strip.insert(strip.end(), row.begin(), row.end());
            }
            if (TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size())) < 0)
                throw std::runtime_error("strip not written");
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

// Labels: 16-bit labels, rows top first.
using Labels = std::vector<std::vector<std::uint16_t>>;

// Page: one directory of a fixture stack.
struct Page {
    Labels labels;                      // labels: rows top first
    bool reduced = false;               // reduced: marked as a reduced-resolution image (an overview)
    std::optional<std::string> nodata;  // nodata: the GDAL_NODATA text, where declared
};

// Writes the pages, 16-bit min-is-black strips, one directory each, in order.
inline void write_stack(const std::filesystem::path& path, const std::vector<Page>& pages) {
    TIFF* tif = TIFFOpen(path.string().c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("stack not opened");
    for (const Page& p : pages) {
        know_nodata_tag(tif);
        const auto w = static_cast<std::uint32_t>(p.labels[0].size()), h = static_cast<std::uint32_t>(p.labels.size());
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
        if (p.reduced) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        if (p.nodata) TIFFSetField(tif, TIFFTAG_GDAL_NODATA, p.nodata->c_str());
        for (std::uint32_t r = 0; r < h; ++r) {
            std::vector<std::uint16_t> row = p.labels[r];
            if (TIFFWriteScanline(tif, row.data(), r, 0) != 1) throw std::runtime_error("row not written");
        }
        if (TIFFWriteDirectory(tif) != 1) throw std::runtime_error("page not written");
    }
    TIFFClose(tif);
}

// Writes a volume as a stack, a page a slice, each stored as kind says (its
// bits those of T, min-is-black, signed where T is); unlike, where given,
// gives page k other samples: its width, height and bits where not 0, and
// the other signedness where its last is 1.
template <class T>
void write_volume_stack(const std::filesystem::path& path, const Volume<T>& v, const TiffKind& kind,
                        std::vector<std::array<std::uint32_t, 4>> unlike = {}) {
    TIFF* tif = TIFFOpen(path.string().c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("stack not opened");
    for (std::size_t k = 0; k < v.size(); ++k) {
        std::uint32_t w = static_cast<std::uint32_t>(v[k][0].size()), h = static_cast<std::uint32_t>(v[k].size());
        std::uint32_t bits = 8 * sizeof(T);
        bool is_signed = std::numeric_limits<T>::is_signed;
        if (k < unlike.size() && unlike[k][0] != 0) w = unlike[k][0], h = unlike[k][1], bits = unlike[k][2];
        if (k < unlike.size() && unlike[k][3] == 1) is_signed = !is_signed;
        const std::uint32_t bytes = bits / 8;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, kind.compression);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, is_signed ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT);
        // The page's samples: the slice's where it is of the volume's size, its first labels cut or spread otherwise.
        const auto sample = [&](std::uint32_t i, std::uint32_t j) -> T {
            return v[k][i % v[k].size()][j % v[k][0].size()];
        };
        const auto put = [&](std::uint8_t* at, T x) {
            for (std::uint32_t b = 0; b < bytes; ++b)
                at[b] = static_cast<std::uint8_t>(static_cast<std::make_unsigned_t<T>>(x) >> (8 * b));
        };
        if (kind.tile != 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, kind.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, kind.tile);
            for (std::uint32_t y = 0; y < h; y += kind.tile)
                for (std::uint32_t x = 0; x < w; x += kind.tile) {
                    Bytes tile(std::size_t{kind.tile} * kind.tile * bytes, 0);
                    for (std::uint32_t i = 0; i < kind.tile && y + i < h; ++i)
                        for (std::uint32_t j = 0; j < kind.tile && x + j < w; ++j)
                            put(&tile[(std::size_t{i} * kind.tile + j) * bytes], sample(y + i, x + j));
                    if (TIFFWriteTile(tif, tile.data(), x, y, 0, 0) < 0) throw std::runtime_error("tile not written");
                }
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kind.rows_per_strip);
            Bytes row(std::size_t{w} * bytes);
            for (std::uint32_t i = 0; i < h; ++i) {
                for (std::uint32_t j = 0; j < w; ++j) put(&row[std::size_t{j} * bytes], sample(i, j));
                if (TIFFWriteScanline(tif, row.data(), i, 0) != 1) throw std::runtime_error("row not written");
            }
        }
        if (TIFFWriteDirectory(tif) != 1) throw std::runtime_error("page not written");
    }
    TIFFClose(tif);
}

// DecodedTiff: a TIFF map as read back.
struct DecodedTiff {
    std::uint16_t bits = 0, samples = 0, photometric = 0, compression = 0;
    std::uint32_t tile = 0;              // tile: the tiles' width, 0 for strips
    std::vector<std::uint16_t> colours;  // colours: the red channel of the colour map
    Picture rows;                        // rows: a byte a pixel, 1-bit pixels as 0 and 1
};

// Pixel j of a row of packed pixels of the given bits (1 or 8), high bits first.
inline std::uint8_t stored_pixel(const std::uint8_t* row, std::size_t j, int bits) {
    return bits == 8 ? row[j] : static_cast<std::uint8_t>(row[j / 8] >> (7 - j % 8) & 1);
}

// Rows [first, first + count) of the current directory's image, a byte a
// pixel as stored (1-bit pixels as 0 and 1), from its strips or its tiles.
inline Picture tiff_rows(TIFF* tif, std::uint32_t first, std::uint32_t count) {
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 8;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    Picture rows(count, Bytes(w));
    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        Bytes tile(static_cast<std::size_t>(TIFFTileSize(tif)));
        const std::size_t tile_row = (std::size_t{tw} * bits + 7) / 8;
        for (std::uint32_t y = first / th * th; y < first + count; y += th)
            for (std::uint32_t x = 0; x < w; x += tw) {
                if (TIFFReadTile(tif, tile.data(), x, y, 0, 0) < 0) throw std::runtime_error("tile not read");
                for (std::uint32_t i = 0; i < th; ++i) {
                    if (y + i < first || y + i >= first + count) continue;
                    for (std::uint32_t j = 0; j < tw && x + j < w; ++j)
                        rows[y + i - first][x + j] = stored_pixel(tile.data() + i * tile_row, j, bits);
                }
            }
    } else {
        Bytes raw(static_cast<std::size_t>(TIFFScanlineSize(tif)));
        for (std::uint32_t i = 0; i < count; ++i) {
            if (TIFFReadScanline(tif, raw.data(), first + i, 0) != 1) throw std::runtime_error("row not read");
            for (std::uint32_t j = 0; j < w; ++j) rows[i][j] = stored_pixel(raw.data(), j, bits);
        }
    }
    return rows;
}

// Every row of the current directory's image.
inline Picture tiff_rows(TIFF* tif) {
    std::uint32_t h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    return tiff_rows(tif, 0, h);
}

// Reads the directory libtiff is on.
inline DecodedTiff read_directory(TIFF* tif) {
    DecodedTiff d;
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &d.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &d.photometric);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &d.compression);
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &d.tile);
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) == 1) d.colours.assign(r, r + 256);
    d.rows = tiff_rows(tif);
    return d;
}

// Every directory of a TIFF map, in order.
inline std::vector<DecodedTiff> read_tiff_pages(const std::filesystem::path& path) {
    TIFF* tif = TIFFOpen(path.string().c_str(), "r");
    if (tif == nullptr) throw std::runtime_error("map not opened");
    std::vector<DecodedTiff> pages;
    const tdir_t count = TIFFNumberOfDirectories(tif);
    for (tdir_t d = 0; d < count; ++d) {
        if (TIFFSetDirectory(tif, d) != 1) throw std::runtime_error("page not read");
        pages.push_back(read_directory(tif));
    }
    TIFFClose(tif);
    return pages;
}

inline DecodedTiff read_tiff(const std::filesystem::path& path) {
    TIFF* tif = TIFFOpen(path.string().c_str(), "r");
    if (tif == nullptr) throw std::runtime_error("map not opened");
    DecodedTiff d = read_directory(tif);
    TIFFClose(tif);
    return d;
}

// Where strip or tile strile of a TIFF file (of its page page) lies: its offset and byte count.
inline std::pair<std::uint64_t, std::uint64_t> strile_span(const std::filesystem::path& path, std::uint32_t strile,
                                                           std::uint16_t page = 0) {
    TIFF* tif = TIFFOpen(path.string().c_str(), "r");
    if (tif == nullptr || (page != 0 && TIFFSetDirectory(tif, page) != 1)) throw std::runtime_error("fixture not read");
    const std::pair<std::uint64_t, std::uint64_t> span{TIFFGetStrileOffset(tif, strile),
                                                       TIFFGetStrileByteCount(tif, strile)};
    TIFFClose(tif);
    return span;
}

// TiffEntry: one tag of a hand-made TIFF, of ASCII (2), SHORT (3) or LONG (4) values.
struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::vector<std::uint32_t> values;
};

// A little-endian TIFF laid out by hand, for what libtiff will not write
// (values it refuses, strips or tiles that share their bytes): the header,
// data from offset 8, then the one directory and the values that do not fit
// in it. StripOffsets and TileOffsets are given from the start of data.
inline Bytes hand_made_tiff(std::vector<TiffEntry> entries, const Bytes& data) {
    std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    Bytes out(8 + data.size(), 0);
    const auto put = [&out](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    out[0] = out[1] = 'I';  // little-endian
    out[2] = 42;
    std::copy(data.begin(), data.end(), out.begin() + 8);
    if (out.size() % 2 != 0) out.push_back(0);  // a directory starts on a word boundary
    const std::size_t ifd = out.size();
    put(4, static_cast<std::uint32_t>(ifd), 4);
    out.resize(ifd + 2 + 12 * entries.size() + 4, 0);
    put(ifd, static_cast<std::uint32_t>(entries.size()), 2);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        TiffEntry& e = entries[i];
        if (e.tag == TIFFTAG_STRIPOFFSETS || e.tag == TIFFTAG_TILEOFFSETS)
            for (std::uint32_t& v : e.values) v += 8;
        const int size = e.type == TIFF_ASCII ? 1 : e.type == TIFF_SHORT ? 2 : 4;
        const std::size_t at = ifd + 2 + 12 * i;
        put(at, e.tag, 2);
        put(at + 2, e.type, 2);
        put(at + 4, static_cast<std::uint32_t>(e.values.size()), 4);
        std::size_t value_at = at + 8;
        if (e.values.size() * static_cast<std::size_t>(size) > 4) {
            value_at = out.size();
            put(at + 8, static_cast<std::uint32_t>(value_at), 4);
            out.resize(value_at + e.values.size() * static_cast<std::size_t>(size), 0);
        }
        for (std::size_t j = 0; j < e.values.size(); ++j)
            put(value_at + j * static_cast<std::size_t>(size), e.values[j], size);
    }
    return out;
}

// Sets the one value held in the first directory's entry for tag (a SHORT
// or LONG kept in the entry itself) of a little-endian TIFF, as libtiff
// would not write it.
inline void set_tag(Bytes& tiff, std::uint16_t tag, std::uint32_t value) {
    const auto get = [&tiff](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | tiff.at(at + static_cast<std::size_t>(i));
        return v;
    };
    const std::size_t ifd = get(4, 4);
    for (std::size_t i = 0, n = get(ifd, 2); i < n; ++i) {
        const std::size_t at = ifd + 2 + 12 * i;
        if (get(at, 2) != tag) continue;
        if (get(at + 4, 4) != 1) throw std::runtime_error("not a single value");
        const int size = get(at + 2, 2) == TIFF_SHORT ? 2 : 4;
        for (int b = 0; b < size; ++b)
            tiff[at + 8 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(value >> (8 * b));
        return;
    }
    throw std::runtime_error("no such tag");
}

// A little-endian value of bytes bytes at offset at.
inline std::uint32_t stored_at(const Bytes& file, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | file.at(at + static_cast<std::size_t>(i));
    return v;
}

// Where the next-directory offset of each directory of a little-endian TIFF lies, in the chain's order.
inline std::vector<std::size_t> next_links(const Bytes& file) {
    std::vector<std::size_t> links;
    for (std::size_t ifd = stored_at(file, 4, 4); ifd != 0; ifd = stored_at(file, links.back(), 4))
        links.push_back(ifd + 2 + 12 * stored_at(file, ifd, 2));
    return links;
}

// Makes strips or tiles of the first directory of a little-endian TIFF
// absent, as a sparse file's are: offset 0, no bytes.
inline void make_absent(Bytes& tiff, const std::vector<std::uint32_t>& striles) {
    const auto get = [&tiff](std::size_t at, int bytes) { return stored_at(tiff, at, bytes); };
    if (tiff.at(0) != 'I' || get(2, 2) != 42) throw std::runtime_error("not a little-endian TIFF");
    const std::size_t ifd = get(4, 4);
    for (std::size_t i = 0, n = get(ifd, 2); i < n; ++i) {
        const std::size_t at = ifd + 2 + 12 * i;
        const std::uint32_t tag = get(at, 2);
        if (tag != TIFFTAG_STRIPOFFSETS && tag != TIFFTAG_STRIPBYTECOUNTS && tag != TIFFTAG_TILEOFFSETS &&
            tag != TIFFTAG_TILEBYTECOUNTS)
            continue;
        const std::size_t size = get(at + 2, 2) == TIFF_SHORT ? 2 : 4;
        const std::size_t values = get(at + 4, 4) * size <= 4 ? at + 8 : get(at + 8, 4);
        for (const std::uint32_t s : striles)
            std::fill_n(tiff.begin() + static_cast<std::ptrdiff_t>(values + s * size), size, 0);
    }
}

inline void save_all(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes file_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// A 64 x 32 JBIG TIFF whose JBIG header declares 65536 x 65536 pixels:
// libjbig allocates the image its header declares, and ends the process
// (abort) when it cannot. libtiff stores a JBIG stream with the bits of each
// byte reversed, so the header's sizes are written so too. Where libtiff has
// no JBIG, the stream is the header alone.
inline Bytes lying_jbig_tiff(const std::filesystem::path& scratch) {
    const std::uint8_t header[20] = {0, 0, 1, 0, 0, 0, 0, 64, 0, 0, 0, 32, 0, 0, 0, 2, 8, 0, 3, 0x1c};
    Bytes stream(header, header + sizeof header);
    Bytes tiff;
    std::uint64_t at = 8;  // where the stream starts
    if (TIFFIsCODECConfigured(COMPRESSION_JBIG)) {
        TiffKind k;
        k.bits = 1;
        k.photometric = PHOTOMETRIC_MINISWHITE;
        k.compression = COMPRESSION_JBIG;
        Picture p(32, Bytes(64, 0));
        for (std::size_t r = 0; r < p.size(); ++r) p[r][r] = 1;
        write_tiff(scratch, p, k);
        tiff = file_bytes(scratch);
        at = strile_span(scratch, 0).first;
    } else {
        TIFFReverseBits(stream.data(), static_cast<tmsize_t>(stream.size()));
        tiff = hand_made_tiff({{TIFFTAG_IMAGEWIDTH, TIFF_LONG, {64}},
                               {TIFFTAG_IMAGELENGTH, TIFF_LONG, {32}},
                               {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {1}},
                               {TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_JBIG}},
                               {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISWHITE}},
                               {TIFFTAG_STRIPOFFSETS, TIFF_LONG, {0}},
                               {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {32}},
                               {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {static_cast<std::uint32_t>(stream.size())}}},
                              stream);
    }
    std::uint8_t sizes[8] = {0, 1, 0, 0, 0, 1, 0, 0};  // XD and YD, big-endian
    TIFFReverseBits(sizes, sizeof sizes);
    std::copy(sizes, sizes + sizeof sizes, tiff.begin() + static_cast<std::ptrdiff_t>(at + 4));
    return tiff;
}

}  // namespace veldr::test
