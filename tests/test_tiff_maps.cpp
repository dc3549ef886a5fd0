// TIFF maps as the writer lays them out: strips or tiles, BigTIFF, 1-bit
// maps, cloud-optimized overviews and pages, read back by libtiff against
// the border-map oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#ifdef VELDR_PNG
#include <spng.h>
#endif

#include "checks.hpp"
#include "driver/convert.hpp"
#include "driver/files.hpp"
#include "pgm/format.hpp"
#include "tiff/tiff.hpp"
#include "tiff_support.hpp"

namespace veldr::test {
namespace {

namespace fs = std::filesystem;

// Layout: how a TIFF map's current directory is stored, as libtiff reads it.
struct Layout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, photometric = 0, compression = 0, predictor = 0;
    std::uint32_t tile = 0;  // tile: the tiles' width, 0 for strips
    std::uint32_t tile_length = 0;
    bool big = false;
    std::uint32_t subfile = 0;  // subfile: NewSubfileType, 1 for an overview
};

Layout layout_of(TIFF* tif) {
    Layout l;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &l.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &l.predictor);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &l.subfile);
    if (TIFFIsTiled(tif)) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.tile);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.tile_length);
    }
    l.big = TIFFIsBigTIFF(tif) != 0;
    return l;
}

// The map as a 1-bit file stores it: 1 for a border.
Picture as_bits(Picture map) {
    for (Bytes& row : map)
        for (auto& px : row) px = px != 0;
    return map;
}

class TiffMap : public FolderTest {
protected:
    // Converts the labels (rows top first), stored as an 8-bit TIFF, or as a
    // bottom-up BMP read as a stream (so that the map is turned over in
    // memory), to a map in the format to at out; the outcome, and whether
    // the output was opened.
    std::pair<Outcome, bool> convert_labels(const Picture& labels, const fs::path& out, ConvertOptions settings,
                                            const Format& to = tiff_format, bool streamed_bmp = false,
                                            unsigned threads = 3) {
        Bytes in;
        if (streamed_bmp) {
            Bmp b;
            b.width = static_cast<std::int32_t>(labels.at(0).size());
            b.height = static_cast<std::int32_t>(labels.size());
            b.rows.assign(labels.rbegin(), labels.rend());
            in = build(b);
        } else {
            write_tiff(dir / "labels.tif", labels, TiffKind{});
            in = file_bytes(dir / "labels.tif");
        }
        MemorySource source(in.data(), in.size());
        Reader reader(source);
        Limits limits;
        limits.threads = threads;
        std::FILE* fp = nullptr;
        std::optional<FileSink> sink;
        const Outcome o = convert(
            reader, streamed_bmp ? std::nullopt : std::optional<std::uint64_t>(in.size()), limits,
            [&](const ImageInfo&) -> ByteSink* {
                fp = std::fopen(out.string().c_str(), "w+b");
                if (fp == nullptr) return nullptr;
                sink.emplace(fp);
                return &*sink;
            },
            to, streamed_bmp ? nullptr : &source, settings);
        if (fp != nullptr) std::fclose(fp);
        return {o, fp != nullptr};
    }
};

ConvertOptions asking(unsigned bits, std::uint32_t tile = 0, bool big = false, bool overviews = false) {
    ConvertOptions s;
    s.bits = bits;
    s.tiles = tile;
    s.bigtiff = big;
    s.cog = overviews;
    return s;
}

// Maps of 2048 pixels a side or more are tiled in 256, smaller ones stripped,
// and maps so wide that a row of tiles would take more than 8 MiB at a bit a
// pixel; any map tiled as asked; 8-bit palette or 1-bit min-is-white, Deflate
// without a predictor; every pixel the oracle's, tiles padded past the map.
TEST_F(TiffMap, LaidOutInStripsOrTilesBySizeOrAsAsked) {
    struct Case {
        const char* name;
        std::uint32_t width, height;  // of the labels: the map is a pixel narrower and a row shorter
        unsigned bits;
        std::uint32_t tile;  // asked, or 0
        std::uint32_t want;  // the tiles' side, or 0 for strips
    };
    const Case cases[] = {
        {"2047 wide: strips", 2048, 300, 8, 0, 0},
        {"2048 wide: tiles", 2049, 40, 8, 0, 256},
        {"2048 tall: tiles", 30, 2049, 8, 0, 256},
        {"262145 wide: a row of tiles past 8 MiB, strips", 262146, 257, 8, 0, 0},
        {"65537 wide: 8-bit tiles held a bit a pixel", 65538, 258, 8, 0, 256},
        {"tiles of 32 asked", 100, 70, 8, 32, 32},
        {"tiles of 512 asked", 600, 530, 8, 512, 512},
        {"1-bit strips", 301, 200, 1, 0, 0},
        {"1-bit tiles of 16", 75, 50, 1, 16, 16},
        {"1-bit, 2048 wide", 2101, 30, 1, 0, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture labels = random_picture(c.width, c.height, 3, c.width + c.height);
        const fs::path out = dir / "map.tif";
        ASSERT_EQ(convert_labels(labels, out, asking(c.bits, c.tile)).first, Outcome::converted);
        TIFF* tif = TIFFOpen(out.string().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        const Layout l = layout_of(tif);
        EXPECT_EQ(l.width, c.width - 1);
        EXPECT_EQ(l.height, c.height - 1);
        EXPECT_EQ(l.bits, c.bits);
        EXPECT_EQ(l.photometric, c.bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_PALETTE);
        EXPECT_EQ(l.compression, COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(l.predictor, PREDICTOR_NONE);
        EXPECT_EQ(l.tile, c.want);
        EXPECT_EQ(l.tile_length, c.want);
        EXPECT_FALSE(l.big);
        const Picture want = expected_map(labels);
        EXPECT_TRUE(tiff_rows(tif) == (c.bits == 1 ? as_bits(want) : want));
        if (c.want != 0) {  // a tile past the map's edges holds 0 there
            const std::uint32_t last = TIFFComputeTile(tif, l.width - 1, l.height - 1, 0, 0);
            Bytes tile(static_cast<std::size_t>(TIFFTileSize(tif)));
            ASSERT_GT(TIFFReadEncodedTile(tif, last, tile.data(), static_cast<tmsize_t>(tile.size())), 0);
            const std::size_t row = (std::size_t{c.want} * c.bits + 7) / 8;
            const std::uint32_t inside = (l.height - 1) % c.want + 1;
            EXPECT_TRUE(std::all_of(tile.begin() + static_cast<std::ptrdiff_t>(inside * row), tile.end(),
                                    [](std::uint8_t b) { return b == 0; }));
        }
        TIFFClose(tif);
    }
}

#ifdef VELDR_PNG
// A 1-bit PNG as libspng reads it: its header, its palette and its pixels, 1 for index 1.
struct OneBitPng {
    spng_ihdr ihdr{};
    spng_plte plte{};
    Picture rows;
};
OneBitPng read_one_bit_png(const Bytes& png) {
    OneBitPng d;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    std::size_t size = 0;
    Bytes image;
    const bool read = spng_get_ihdr(ctx, &d.ihdr) == 0 && spng_get_plte(ctx, &d.plte) == 0 &&
                      spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size) == 0 &&
                      (image.resize(size), spng_decode_image(ctx, image.data(), size, SPNG_FMT_RAW, 0) == 0);
    spng_ctx_free(ctx);
    if (!read || d.ihdr.bit_depth != 1) throw std::runtime_error("no 1-bit PNG");
    const std::size_t row = (std::size_t{d.ihdr.width} + 7) / 8;
    for (std::uint32_t r = 0; r < d.ihdr.height; ++r) {
        Bytes pixels(d.ihdr.width);
        for (std::uint32_t j = 0; j < d.ihdr.width; ++j) pixels[j] = stored_pixel(image.data() + r * row, j, 1);
        d.rows.push_back(pixels);
    }
    return d;
}
#endif

// A 1-bit map comes out the same whichever way its rows go: streamed top
// first, read backwards from a file, or held and turned over; as a TIFF in
// strips or tiles, and as a PNG of two colours, white and black.
TEST_F(TiffMap, OneBitMapsOfEveryRoute) {
    const Picture labels = random_picture(45, 33, 3, 7);
    const Picture want = as_bits(expected_map(labels));
    for (const bool turned : {false, true}) {
        for (const std::uint32_t tile : {0u, 16u}) {
            SCOPED_TRACE(::testing::Message() << (turned ? "turned over" : "top first") << ", tiles " << tile);
            const fs::path out = dir / "map.tif";
            ASSERT_EQ(convert_labels(labels, out, asking(1, tile), tiff_format, turned).first, Outcome::converted);
            EXPECT_TRUE(read_tiff(out).rows == want);
        }
#ifdef VELDR_PNG
        SCOPED_TRACE(::testing::Message() << (turned ? "turned over" : "top first") << ", PNG");
        const fs::path out = dir / "map.png";
        ASSERT_EQ(convert_labels(labels, out, asking(1), png_format, turned).first, Outcome::converted);
        const OneBitPng png = read_one_bit_png(file_bytes(out));
        EXPECT_EQ(png.ihdr.color_type, SPNG_COLOR_TYPE_INDEXED);
        ASSERT_EQ(png.plte.n_entries, 2u);
        EXPECT_EQ(png.plte.entries[0].red + png.plte.entries[0].green + png.plte.entries[0].blue, 3 * 255);
        EXPECT_EQ(png.plte.entries[1].red + png.plte.entries[1].green + png.plte.entries[1].blue, 0);
        EXPECT_TRUE(png.rows == want);
#endif
    }
}

// BigTIFF where asked; else where the map could pass what 32-bit offsets
// reach, as GDAL's IF_SAFER counts it: a byte a pixel, tiles whole,
// overviews and pages too, past 2 x 10^9 bytes.
TEST_F(TiffMap, BigTiffWhenAskedOrWhenTheMapCouldPassFourGigabytes) {
    const Picture labels = random_picture(40, 30, 3, 2);
    for (const bool big : {false, true}) {
        const fs::path out = dir / "map.tif";
        ASSERT_EQ(convert_labels(labels, out, asking(8, 0, big)).first, Outcome::converted);
        EXPECT_EQ(file_bytes(out).at(2), big ? 43 : 42);
        EXPECT_TRUE(read_tiff(out).rows == expected_map(labels));
    }
    struct Case {
        std::uint32_t width, height, pages;
        MapRequest request;
        bool want;
    };
    const Case cases[] = {
        {44544, 44544, 1, {}, false},               // 174 x 174 whole tiles: 1.98 x 10^9 bytes
        {44545, 44545, 1, {}, true},                // a 175th tile across and down: 2.007 x 10^9
        {40000, 40000, 1, {}, false},               // 1.6 x 10^9 as tiles
        {40000, 40000, 1, {0, false, true}, true},  // and its overviews, a third more
        {30000, 30000, 2, {}, false},               // two pages of 0.9 x 10^9
        {30000, 30000, 3, {}, true},                // three
        {2047, 976562, 1, {}, true},                // 1.999 x 10^9 pixels, but 8 x 3815 whole tiles of 2.0002 x 10^9
        {100, 100, 1, {0, true, false}, true},
    };
    for (const Case& c : cases) {
        ImageInfo map;
        map.width = c.width;
        map.height = c.height;
        map.pages = c.pages;
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " x " << c.pages);
        EXPECT_EQ(writes_bigtiff(map, c.request), c.want);
    }
}

// Requests a format cannot take are refused before the output is opened.
TEST_F(TiffMap, RequestsAFormatCannotTakeAreRefusedBeforeTheOutput) {
    const Picture labels = random_picture(20, 10, 3, 1);
    struct Case {
        const char* name;
        ConvertOptions settings;
        const Format& to;
        Outcome want;
    };
    const Case cases[] = {
        {"1-bit BMP", asking(1), bmp_format, Outcome::map_bits_not_written},
        {"1-bit PGM", asking(1), pgm_format, Outcome::map_bits_not_written},
        {"2-bit TIFF", asking(2), tiff_format, Outcome::map_bits_not_written},
        {"tiles of 100", asking(8, 100), tiff_format, Outcome::tiles_not_written},
        {"PNG in tiles", asking(8, 32), png_format, Outcome::tiles_not_written},
        {"BigTIFF as BMP", asking(8, 0, true), bmp_format, Outcome::bigtiff_not_written},
        {"cloud-optimized PNG", asking(8, 0, false, true), png_format, Outcome::cog_not_written},
        {"cloud-optimized BMP", asking(1, 0, false, true), bmp_format, Outcome::map_bits_not_written},
        // The map is 19 x 9: its tiles may be 32 pixels a side at most.
        {"tiles past the map's side rounded up", asking(8, 48), tiff_format, Outcome::tiles_too_large},
        {"tiles of 65552", asking(8, 65552), tiff_format, Outcome::tiles_too_large},
        {"tiles of 2^32 - 16", asking(8, 4294967280u), tiff_format, Outcome::tiles_too_large},
        {"cloud-optimized, tiles past the map's side", asking(1, 64, false, true), tiff_format,
         Outcome::tiles_too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [outcome, opened] = convert_labels(labels, dir / "map", c.settings, c.to);
        EXPECT_EQ(outcome, c.want);
        EXPECT_FALSE(opened);
    }
}

// A tile side may reach the map's longer side, its width or its height,
// rounded up to a multiple of 16: one tile then holds the whole map. One
// multiple more is refused, the message naming that side.
TEST_F(TiffMap, ATileSideIsBoundedByTheMapsLongerSide) {
    for (const auto& [width, height] : {std::pair<std::size_t, std::size_t>{40, 7}, {7, 40}, {17, 17}}) {
        SCOPED_TRACE(::testing::Message() << width << " x " << height);
        const Picture labels = random_picture(width, height, 3, 4);
        const std::uint32_t side = static_cast<std::uint32_t>(std::max(width, height) - 1);
        const std::uint32_t bound = (side + 15) / 16 * 16;
        const auto [fits, opened] = convert_labels(labels, dir / "map.tif", asking(8, bound));
        ASSERT_EQ(fits, Outcome::converted);
        ASSERT_TRUE(opened);
        const std::vector<DecodedTiff> got = read_tiff_pages(dir / "map.tif");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].tile, bound);
        EXPECT_EQ(got[0].rows, expected_map(labels));
        fs::remove(dir / "map.tif");
        ConvertOptions longer = asking(8, bound + 16);
        Found found;
        longer.found = &found;
        const auto [refused, touched] = convert_labels(labels, dir / "map.tif", longer);
        EXPECT_EQ(refused, Outcome::tiles_too_large);
        EXPECT_FALSE(touched);
        EXPECT_EQ(message(refused, found),
                  "Tiles too large for the map: a tile side may be at most the map's longer "
                  "side, " +
                      std::to_string(side) + ", rounded up to a multiple of 16, and at most 65536\n");
    }
}

// The max of the map's pixels in the block of 2^level x 2^level under each
// pixel of an overview: a border wherever one is below.
Picture block_max(const Picture& map, unsigned level) {
    const std::size_t side = std::size_t{1} << level, w = map[0].size(), h = map.size();
    Picture out((h + side - 1) / side, Bytes((w + side - 1) / side, 0));
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) out[y / side][x / side] = std::max(out[y / side][x / side], map[y][x]);
    return out;
}

// A cloud-optimized map: overviews halved down to one tile, each pixel the
// max of the map's under it; every directory first, in order, then each
// level's tiles in order, the smallest level's first.
TEST_F(TiffMap, CloudOptimizedOverviewsHoldEveryBorderUnderThem) {
    const Picture labels = random_picture(1101, 701, 3, 5);
    const Picture map = expected_map(labels);  // 1100 x 700
    for (const unsigned bits : {8u, 1u}) {
        SCOPED_TRACE(::testing::Message() << bits << " bits");
        const fs::path out = dir / "map.tif";
        ASSERT_EQ(convert_labels(labels, out, asking(bits, 128, false, true)).first, Outcome::converted);
        TIFF* tif = TIFFOpen(out.string().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        // Halved, rounded up, down to the first level within one tile of 128.
        const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
            {1100, 700}, {550, 350}, {275, 175}, {138, 88}, {69, 44}};
        ASSERT_EQ(TIFFNumberOfDirectories(tif), 5u);
        std::vector<std::uint64_t> directories, first_tile, last_tile;
        for (unsigned k = 0; k < 5; ++k) {
            SCOPED_TRACE(::testing::Message() << "level " << k);
            ASSERT_EQ(TIFFSetDirectory(tif, static_cast<tdir_t>(k)), 1);
            directories.push_back(TIFFCurrentDirOffset(tif));
            const Layout l = layout_of(tif);
            EXPECT_EQ(l.width, sizes[k].first);
            EXPECT_EQ(l.height, sizes[k].second);
            EXPECT_EQ(l.tile, 128u);
            EXPECT_EQ(l.bits, bits);
            EXPECT_EQ(l.subfile, k == 0 ? 0u : std::uint32_t{FILETYPE_REDUCEDIMAGE});
            const Picture want = block_max(map, k);
            EXPECT_TRUE(tiff_rows(tif) == (bits == 1 ? as_bits(want) : want));
            std::uint64_t previous = 0;
            for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t) {
                const std::uint64_t at = TIFFGetStrileOffset(tif, t);
                EXPECT_GT(at, previous) << "tile " << t;  // tiles in order
                previous = at;
            }
            first_tile.push_back(TIFFGetStrileOffset(tif, 0));
            last_tile.push_back(previous);
        }
        TIFFClose(tif);
        EXPECT_EQ(directories[0], 8u);  // the map's directory right behind the header
        for (unsigned k = 1; k < 5; ++k) {
            EXPECT_GT(directories[k], directories[k - 1]);
            EXPECT_LT(last_tile[k], first_tile[k - 1]) << "level " << k << " lies before level " << k - 1;
        }
        EXPECT_LT(directories[4], first_tile[4]);  // every directory before any pixel
    }
}

// Whether the first tile at the map's right edge holds 0 past the edge in every row.
bool right_edge_padded(const fs::path& path) {
    TIFF* tif = TIFFOpen(path.string().c_str(), "r");
    if (tif == nullptr) return false;
    const Layout l = layout_of(tif);
    Bytes tile(static_cast<std::size_t>(TIFFTileSize(tif)));
    const bool read = TIFFReadEncodedTile(tif, TIFFComputeTile(tif, l.width - 1, 0, 0, 0), tile.data(),
                                          static_cast<tmsize_t>(tile.size())) > 0;
    TIFFClose(tif);
    const std::size_t row = (std::size_t{l.tile} * l.bits + 7) / 8;
    const std::size_t inside = l.width % l.tile == 0 ? row : (std::size_t{l.width % l.tile} * l.bits + 7) / 8;
    bool padded = read;
    for (std::size_t r = 0; padded && r < l.tile; ++r)
        padded = std::all_of(tile.begin() + static_cast<std::ptrdiff_t>(r * row + inside),
                             tile.begin() + static_cast<std::ptrdiff_t>((r + 1) * row),
                             [](std::uint8_t b) { return b == 0; });
    return padded;
}

// Tiles are cut from their row of tiles by the threads that compress them,
// while the next rows of tiles are made in a ring: on any number of threads,
// rows of tiles many times round the ring, tiles past the right and bottom
// edges, a map narrower than one tile, 1-bit tiles and 8-bit tiles held a
// bit a pixel, every pixel is the oracle's.
TEST_F(TiffMap, TilesCutOnEveryThreadHoldTheOraclesPixels) {
    struct Case {
        const char* name;
        std::uint32_t width, height;  // of the labels
        unsigned bits;
        std::uint32_t tile;  // asked, or 0
    };
    const Case cases[] = {
        {"8-bit, 11 x 6 tiles, edges cut", 2601, 1401, 8, 0},
        {"1-bit, 11 x 6 tiles, edges cut", 2601, 1401, 1, 0},
        {"8-bit tiles of 16, 19 x 63", 301, 1001, 8, 16},
        {"1-bit tiles of 16, 19 x 63", 301, 1001, 1, 16},
        {"8-bit, narrower than a tile", 101, 3001, 8, 256},
        {"1-bit, narrower than a tile", 101, 3001, 1, 256},
        {"8-bit held a bit a pixel, 257 x 2 tiles", 65539, 301, 8, 0},
        {"8-bit, rows of tiles of 2 MiB, two to a ring", 8193, 2049, 8, 0},
    };
    for (const Case& c : cases) {
        const Picture labels = random_picture(c.width, c.height, 3, c.width ^ c.height);
        const Picture want = c.bits == 1 ? as_bits(expected_map(labels)) : expected_map(labels);
        for (const unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << threads << " threads");
            const fs::path out = dir / "map.tif";
            ASSERT_EQ(convert_labels(labels, out, asking(c.bits, c.tile), tiff_format, false, threads).first,
                      Outcome::converted);
            const std::vector<DecodedTiff> got = read_tiff_pages(out);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].tile, c.tile == 0 ? 256u : c.tile);
            EXPECT_TRUE(got[0].rows == want);
            EXPECT_TRUE(right_edge_padded(out));
        }
    }
}

// A write that fails in the middle of a row of tiles, while its other
// tiles and the next rows are being compressed, fails the run as a write
// failure, on one thread or several: the driver then commits nothing.
TEST_F(TiffMap, AWriteFailingInARowOfTilesFailsTheRun) {
    // FailingAfter: a seekable sink in memory whose writes past limit fail.
    struct FailingAfter final : ByteSink {
        std::uint64_t limit;
        MemorySink kept;
        explicit FailingAfter(std::uint64_t at) : limit(at) {}
        bool write(const std::uint8_t* src, std::size_t n) override { return write_at(kept.extent(), src, n); }
        bool write_at(std::uint64_t offset, const std::uint8_t* src, std::size_t n) override {
            return offset + n <= limit && kept.write_at(offset, src, n);
        }
        bool seekable() const override { return true; }
        std::uint64_t extent() const override { return kept.extent(); }
    };
    const Picture labels = random_picture(2601, 1401, 3, 11);
    write_tiff(dir / "labels.tif", labels, TiffKind{});
    const Bytes in = file_bytes(dir / "labels.tif");
    const auto run = [&](ByteSink& sink, unsigned bits, unsigned threads) {
        MemorySource source(in.data(), in.size());
        Reader reader(source);
        Limits limits;
        limits.threads = threads;
        return convert(
            reader, in.size(), limits, [&](const ImageInfo&) -> ByteSink* { return &sink; }, tiff_format, &source,
            asking(bits, 0));
    };
    for (const unsigned bits : {8u, 1u})
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(::testing::Message() << bits << " bits, " << threads << " threads");
            FailingAfter whole(~std::uint64_t{0});
            ASSERT_EQ(run(whole, bits, threads), Outcome::converted);
            const std::uint64_t size = whole.extent();
            for (const std::uint64_t at : {std::uint64_t{600}, size / 3, size / 2, size - 1}) {
                SCOPED_TRACE(::testing::Message() << "failing past " << at << " of " << size);
                FailingAfter failing(at);
                EXPECT_EQ(run(failing, bits, threads), Outcome::write_failed);
            }
        }
}

// Every page of a TIFF as libtiff reads it back, each in the bits given.
std::vector<Picture> read_pages(const fs::path& path, unsigned bits) {
    std::vector<Picture> pages;
    for (const DecodedTiff& d : read_tiff_pages(path)) {
        const std::size_t p = pages.size();
        const std::size_t width = d.rows.empty() ? 0 : d.rows[0].size();
        EXPECT_EQ(d.bits, bits) << "page " << p;
        EXPECT_EQ(d.photometric, bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_PALETTE) << "page " << p;
        EXPECT_EQ(d.compression, COMPRESSION_ADOBE_DEFLATE) << "page " << p;
        EXPECT_EQ(d.tile, width >= 2048 || d.rows.size() >= 2048 ? 256u : 0u) << "page " << p;
        pages.push_back(d.rows);
    }
    return pages;
}

// Pages of different sizes, stripped and tiled, one of many strips among
// them, written one after the other: libtiff finds each with its own size
// and layout and every row in its place.
TEST_F(TiffMap, PagesOfTheirOwnSizesEachReadBack) {
    std::vector<Picture> pages;
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{300, 2000}, {7, 3}, {1, 1}, {2100, 70}, {40, 30}};
    for (const auto& [w, h] : sizes) pages.push_back(expected_map(random_picture(w + 1, h + 1, 3, w + h)));
    for (const unsigned bits : {8u, 1u})
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(::testing::Message() << bits << " bits, " << threads << " threads");
            const fs::path out = dir / "pages.tif";
            std::FILE* fp = std::fopen(out.string().c_str(), "w+b");
            ASSERT_NE(fp, nullptr);
            FileSink sink(fp);
            ImageInfo page;
            page.bits = bits;
            page.width = static_cast<std::uint32_t>(pages[0][0].size());
            page.height = static_cast<std::uint32_t>(pages[0].size());
            TiffWriter writer(page, MapRequest{}, threads);
            ASSERT_TRUE(writer.start(sink));
            for (std::size_t p = 0; p < pages.size(); ++p) {
                if (p != 0) {
                    page.width = static_cast<std::uint32_t>(pages[p][0].size());
                    page.height = static_cast<std::uint32_t>(pages[p].size());
                    ASSERT_TRUE(writer.next_page(page)) << "page " << p;
                }
                for (const Bytes& row : pages[p]) {
                    std::copy(row.begin(), row.end(), writer.row());
                    writer.put();
                }
            }
            EXPECT_TRUE(writer.finish());
            std::fclose(fp);
            std::vector<Picture> want = pages;
            if (bits == 1)
                for (Picture& p : want) p = as_bits(p);
            EXPECT_TRUE(read_pages(out, bits) == want);
        }
}

// A page that is not whole cannot be ended, nor a page of no pixels begun,
// nor a cloud-optimized map given a second page.
TEST_F(TiffMap, APageEndsOnlyWhole) {
    ImageInfo first;
    first.width = 4;
    first.height = 3;
    ImageInfo next;
    next.width = 5;
    next.height = 5;
    ImageInfo empty = next;
    empty.height = 0;
    struct Case {
        const char* name;
        int rows;  // rows put before the next page
        const ImageInfo& page;
        bool overviews;
    };
    const Case cases[] = {
        {"a page not whole", 2, next, false},
        {"an empty page", 3, empty, false},
        {"a cloud-optimized map", 3, next, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "pages.tif";
        std::FILE* fp = std::fopen(out.string().c_str(), "w+b");
        ASSERT_NE(fp, nullptr);
        FileSink sink(fp);
        MapRequest request;
        request.overviews = c.overviews;
        TiffWriter writer(first, request);
        ASSERT_TRUE(writer.start(sink));
        for (int r = 0; r < c.rows; ++r) {
            std::fill(writer.row(), writer.row() + 4, 255);
            writer.put();
        }
        EXPECT_FALSE(writer.next_page(c.page));
        EXPECT_FALSE(writer.ok());
        std::fclose(fp);
    }
}

}  // namespace
}  // namespace veldr::test
