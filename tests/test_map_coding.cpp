// The codings of PNG and TIFF maps: maps of sparse, medium and dense borders
// written with the chosen coding, and with every filter and deflate setting
// the bench weighs, decode to their pixels in readers of their own: zlib
// inflating the image data with the filters undone here, libspng, libtiff.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/stream.hpp"
#include "support.hpp"
#ifdef VELDR_PNG
#include "png/png.hpp"
#include "png_support.hpp"
#endif
#ifdef VELDR_TIFF
#include "tiff/tiff.hpp"
#include "tiff_support.hpp"
#endif

namespace veldr::test {
namespace {

// MapKind: labels whose map has borders of one density.
struct MapKind {
    const char* name;
    Picture (*labels)(std::size_t w, std::size_t h);
};

// Four large regions with a wavy border between them.
Picture sparse(std::size_t w, std::size_t h) {
    Picture p(h, Bytes(w));
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            p[y][x] = static_cast<std::uint8_t>((x + 20 * std::sin(y / 40.0) > w / 2.0) + 2 * (y > h / 3));
    return p;
}

// Rings and a diagonal road, as a small land map has them.
Picture medium(std::size_t w, std::size_t h) {
    Picture p(h, Bytes(w));
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const double dx = static_cast<double>(x) - w / 3.0, dy = static_cast<double>(y) - h / 2.0;
            const bool road = std::labs(static_cast<long>(x) - static_cast<long>(y) / 2 - 200) < 6;
            p[y][x] = road ? 9 : static_cast<std::uint8_t>(static_cast<int>(std::sqrt(dx * dx + dy * dy)) / 60 % 5);
        }
    return p;
}

// Cells of a few pixels, some labels repeated: a border every few pixels.
Picture dense(std::size_t w, std::size_t h) {
    Picture p = random_picture(w / 3 + 1, h / 3 + 1, 7, 5);
    Picture big(h, Bytes(w));
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) big[y][x] = p[y / 3][(x + y / 7) / 3 % p[0].size()];
    return big;
}

const MapKind kinds[] = {{"sparse", sparse}, {"medium", medium}, {"dense", dense}};

// A map of about 840 KB: several pieces of rows, strips and chunks.
constexpr std::size_t label_w = 1200, label_h = 700;

// The map through a writer, into memory.
Bytes written(MapWriter& writer, const Picture& map, ByteSink& sink) {
    EXPECT_TRUE(writer.start(sink));
    for (const Bytes& row : map) {
        std::copy(row.begin(), row.end(), writer.row());
        writer.put();
    }
    EXPECT_TRUE(writer.finish());
    return static_cast<MemorySink&>(sink).bytes;
}

#ifdef VELDR_PNG
// The scanlines of a PNG of h rows of w 8-bit pixels as zlib inflates its
// image data, each behind its filter byte.
Bytes inflated_scanlines(const Bytes& png, std::size_t w, std::size_t h) {
    Bytes stream;
    for (std::size_t at = 8; at + 12 <= png.size(); at += 12 + flip_be(&png[at]))
        if (std::equal(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       png.begin() + static_cast<std::ptrdiff_t>(at + 8), "IDAT"))
            stream.insert(stream.end(), &png[at + 8], &png[at + 8] + flip_be(&png[at]));
    Bytes raw((w + 1) * h);
    uLongf size = static_cast<uLongf>(raw.size());
    EXPECT_EQ(uncompress(raw.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    EXPECT_EQ(size, raw.size());
    return raw;
}

// The rows of a PNG of 8-bit pixels as zlib inflates its image data, each
// scanline's filter undone as the PNG standard defines it.
Picture inflated_rows(const Bytes& png, std::size_t w, std::size_t h) {
    const Bytes raw = inflated_scanlines(png, w, h);
    Picture rows;
    Bytes up(w, 0);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t filter = raw[y * (w + 1)];
        const std::uint8_t* f = &raw[y * (w + 1) + 1];
        Bytes row(w);
        for (std::size_t x = 0; x < w; ++x) {
            const int a = x > 0 ? row[x - 1] : 0, b = up[x], c = x > 0 ? up[x - 1] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int predicted = filter == 0              ? 0
                                  : filter == 1            ? a
                                  : filter == 2            ? b
                                  : filter == 3            ? (a + b) / 2
                                  : (pa <= pb && pa <= pc) ? a
                                  : pb <= pc               ? b
                                                           : c;
            row[x] = static_cast<std::uint8_t>(f[x] + predicted);
        }
        EXPECT_LE(filter, 4) << "row " << y;
        rows.push_back(row);
        up = row;
    }
    return rows;
}

TEST(MapCoding, PngMapsOfEveryDensityDecodeToTheirPixels) {
    const PngMapCoding chosen = png_map_coding();
    const PngMapCoding others[] = {
        chosen,
        {SPNG_FILTER_NONE, false, {1, Z_RLE}},
        {SPNG_FILTER_NONE, false, {3, Z_DEFAULT_STRATEGY}},
        {SPNG_FILTER_SUB, false, {1, Z_DEFAULT_STRATEGY}},
        {SPNG_FILTER_UP, false, {2, Z_DEFAULT_STRATEGY}},
        {SPNG_FILTER_UP, false, {6, Z_DEFAULT_STRATEGY}},
        {SPNG_FILTER_NONE, true, {1, Z_RLE}},
    };
    for (const MapKind& k : kinds) {
        const Picture map = expected_map(k.labels(label_w, label_h));
        for (const PngMapCoding& c : others)
            for (unsigned threads : {1u, 3u}) {
                SCOPED_TRACE(::testing::Message()
                             << k.name << ", filter " << int{c.filter} << (c.weighed ? " weighed" : "") << ", level "
                             << c.deflate.level << ", strategy " << c.deflate.strategy << ", " << threads
                             << " threads");
                PngWriter writer(label_w - 1, label_h - 1, threads, c);
                MemorySink sink;
                const Bytes png = written(writer, map, sink);
                EXPECT_EQ(inflated_rows(png, label_w - 1, label_h - 1), map);
                EXPECT_EQ(decode_png(png).rows, map);
            }
    }
}

// Rows of ten thousand pixels, filtered sub or up, decode to their pixels:
// the writer filters so long a row in parts, each byte from its neighbours
// as they were before any of the row was filtered.
TEST(MapCoding, WidePngMapRowsDecodeToTheirPixels) {
    const std::size_t w = 10000, h = 40;  // two pieces of rows
    const Picture map = expected_map(dense(w + 1, h + 1));
    for (std::uint8_t filter : {SPNG_FILTER_SUB, SPNG_FILTER_UP})
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "filter " << int{filter} << ", " << threads << " threads");
            PngWriter writer(w, h, threads, PngMapCoding{filter, false, {1, Z_DEFAULT_STRATEGY}});
            MemorySink sink;
            const Bytes png = written(writer, map, sink);
            EXPECT_EQ(inflated_rows(png, w, h), map);
        }
}

// The filters of a PNG's scanlines, as zlib inflates its image data.
std::vector<int> filters_of(const Bytes& png, std::size_t w, std::size_t h) {
    const Bytes raw = inflated_scanlines(png, w, h);
    std::vector<int> filters;
    for (std::size_t y = 0; y < h; ++y) filters.push_back(raw[y * (w + 1)]);
    return filters;
}

// A weighed filter holds for every row, pieces after the first included:
// up where rows repeat each other (stripes), none where each row is noise
// of its own, which subtracting the row above only doubles.
TEST(MapCoding, TheWeighedFilterIsTheFirstPiecesSmaller) {
    Picture stripes(900, Bytes(800));
    for (Bytes& row : stripes)
        for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<std::uint8_t>(x * x / 97 % 5);
    const Picture noise = random_picture(800, 900, 2, 3);
    const std::pair<const Picture*, int> cases[] = {{&stripes, SPNG_FILTER_UP}, {&noise, SPNG_FILTER_NONE}};
    for (const auto& [labels, filter] : cases)
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "filter " << filter << ", " << threads << " threads");
            const Picture map = expected_map(*labels);
            PngWriter writer(799, 899, threads);  // the chosen coding, weighed
            MemorySink sink;
            const Bytes png = written(writer, map, sink);
            EXPECT_EQ(filters_of(png, 799, 899), std::vector<int>(899, filter));
            EXPECT_EQ(decode_png(png).rows, map);
        }
}
#endif

#ifdef VELDR_TIFF
TEST(MapCoding, TiffMapsOfEveryDensityDecodeToTheirPixels) {
    const DeflateSetting settings[] = {tiff_map_deflate(), {1, Z_RLE}, {3, Z_DEFAULT_STRATEGY}};
    // A folder of its own: runs of this test in other build trees go on at the same time.
    const Scratch scratch;
    const std::filesystem::path path = scratch.path() / "map.tif";
    for (const MapKind& k : kinds) {
        const Picture map = expected_map(k.labels(label_w, label_h));
        for (const DeflateSetting& d : settings)
            for (unsigned threads : {1u, 3u}) {
                SCOPED_TRACE(::testing::Message() << k.name << ", level " << d.level << ", strategy " << d.strategy
                                                  << ", " << threads << " threads");
                TiffWriter writer(label_w - 1, label_h - 1, threads, d);
                MemorySink sink;
                const Bytes tiff = written(writer, map, sink);
                std::ofstream(path, std::ios::binary)
                    .write(reinterpret_cast<const char*>(tiff.data()), static_cast<std::streamsize>(tiff.size()));
                EXPECT_EQ(read_tiff(path).rows, map);
            }
    }
}
#endif

}  // namespace
}  // namespace veldr::test
