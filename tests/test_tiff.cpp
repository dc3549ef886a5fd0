// TIFF inputs of every kind read, TIFF maps written, and every refusal and
// damage found: against the border-map oracle, fixtures made by libtiff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "bmp/writer.hpp"
#include "checks.hpp"
#include "driver/files.hpp"
#include "driver/mapped_file.hpp"
#include "pass/bands.hpp"
#include "tiff/tiff.hpp"
#include "tiff_support.hpp"

namespace veldr::test {
namespace {

namespace fs = std::filesystem;

class Tiff : public FolderTest {
protected:
    Bytes tiff_of(const Picture& p, const TiffKind& k) {
        const fs::path f = dir / "fixture.tif";
        write_tiff(f, p, k);
        return file_bytes(f);
    }
};

struct Kind {
    const char* name;
    TiffKind tiff;
};

TiffKind kind(int bits, int photometric, int compression) {
    TiffKind k;
    k.bits = bits;
    k.photometric = photometric;
    k.compression = compression;
    return k;
}

bool configured(int compression) {
    return TIFFIsCODECConfigured(static_cast<std::uint16_t>(compression)) != 0;
}

// Opens a TIFF held in memory under limits: whether it opened, and why not.
bool opens(const Bytes& tiff, const Limits& limits, Outcome& refusal) {
    MemorySource source(tiff.data(), tiff.size());
    Reader reader(source);
    const Opened opened = tiff_format.open(Input{reader, &source, tiff.size()}, limits);
    refusal = opened.refusal;
    return opened.rows != nullptr;
}

// One zlib stream of data, at zlib's best compression.
Bytes deflated(const Bytes& data) {
    Bytes out(compressBound(static_cast<uLong>(data.size())));
    uLongf n = static_cast<uLongf>(out.size());
    if (compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("not deflated");
    out.resize(n);
    return out;
}

// The rows of an 8-bit strip image as libtiff decodes them, a strip at a time.
Picture strips_as_decoded(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    TIFF* tif = TIFFOpen(path.string().c_str(), "r");
    if (tif == nullptr) throw std::runtime_error("not read");
    Bytes all(std::size_t{width} * height);
    const tmsize_t strip = TIFFStripSize(tif);
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
        if (TIFFReadEncodedStrip(tif, s, all.data() + s * static_cast<std::size_t>(strip), -1) < 0)
            throw std::runtime_error("strip not decoded");
    TIFFClose(tif);
    Picture p;
    for (std::uint32_t r = 0; r < height; ++r)
        p.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(r * width),
                       all.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
    return p;
}

// An 8-bit image of tiles that all point at one Deflate stream, blob.
Bytes shared_tiles(std::uint32_t width, std::uint32_t height, std::uint32_t tile_width, std::uint32_t tile_length,
                   std::uint32_t tiles, const Bytes& blob) {
    return hand_made_tiff({{TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width}},
                           {TIFFTAG_IMAGELENGTH, TIFF_LONG, {height}},
                           {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}},
                           {TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_ADOBE_DEFLATE}},
                           {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK}},
                           {TIFFTAG_TILEWIDTH, TIFF_LONG, {tile_width}},
                           {TIFFTAG_TILELENGTH, TIFF_LONG, {tile_length}},
                           {TIFFTAG_TILEOFFSETS, TIFF_LONG, std::vector<std::uint32_t>(tiles, 0)},
                           {TIFFTAG_TILEBYTECOUNTS, TIFF_LONG,
                            std::vector<std::uint32_t>(tiles, static_cast<std::uint32_t>(blob.size()))}},
                          blob);
}

// The tile bomb: a 16-pixel-wide image of 4000 rows in tiles of 2^26 x 1,
// every one the same 65 KB Deflate stream of a tile of zeros, 97 KB in all;
// read, each tile is inflated whole for 16 of its pixels.
Bytes tile_bomb() {
    static const Bytes bomb = [] {
        const std::uint32_t side = 1u << 26;
        return shared_tiles(16, 4000, side, 1, 4000, deflated(Bytes(side, 0)));
    }();
    return bomb;
}

std::vector<Kind> kinds() {
    std::vector<Kind> v = {
        {"palette 8-bit", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE)},
        {"palette 4-bit LZW", kind(4, PHOTOMETRIC_PALETTE, COMPRESSION_LZW)},
        {"min-is-black 1-bit Deflate", kind(1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE)},
        {"min-is-white 2-bit PackBits", kind(2, PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS)},
    };
    Kind tiled{"tiles, palette 8-bit LZW", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_LZW)};
    tiled.tiff.tile = 16;
    Kind tiled4{"tiles, min-is-black 4-bit", kind(4, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE)};
    tiled4.tiff.tile = 16;
    Kind bottom{"bottom-left strips", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_LZW)};
    bottom.tiff.bottom_up = true;
    Kind bottom_tiles{"bottom-left tiles", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE)};
    bottom_tiles.tiff.bottom_up = true;
    bottom_tiles.tiff.tile = 16;
    Kind big{"BigTIFF", kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW)};
    big.tiff.big = true;
    Kind untagged{"no Orientation tag: top-left", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE)};
    untagged.tiff.orientation_tag = false;
    Kind reversed{"min-is-black 4-bit Deflate, bits stored in fill order 2", kind(4, PHOTOMETRIC_MINISBLACK, 0)};
    reversed.tiff.compression = COMPRESSION_ADOBE_DEFLATE;
    reversed.tiff.fill_order = FILLORDER_LSB2MSB;
    Kind predicted{"palette 8-bit Deflate (32946), horizontal predictor", kind(8, PHOTOMETRIC_PALETTE, 0)};
    predicted.tiff.compression = COMPRESSION_DEFLATE;
    predicted.tiff.predictor = PREDICTOR_HORIZONTAL;
    Kind deflate_tiles{"tiles, min-is-black 8-bit Deflate", kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE)};
    deflate_tiles.tiff.tile = 16;
    v.insert(v.end(), {tiled, tiled4, bottom, bottom_tiles, big, untagged, reversed, predicted, deflate_tiles});
    // The lossless codecs of the installed libtiff that it also writes.
    const Kind codecs[] = {
        {"min-is-white 1-bit CCITT modified Huffman", kind(1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTRLE)},
        {"min-is-white 1-bit CCITT G3", kind(1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3)},
        {"min-is-black 1-bit CCITT G4", kind(1, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4)},
        {"min-is-black 8-bit ZSTD", kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_ZSTD)},
        {"palette 8-bit LERC", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_LERC)},
    };
    for (const Kind& k : codecs)
        if (configured(k.tiff.compression)) v.push_back(k);
    return v;
}

// Every kind, to a BMP map: top-down, the picture's top row first, raw
// values (a min-is-white image is not inverted: only equality matters, and
// it is kept).
TEST_F(Tiff, EveryKindReadsItsRawValues) {
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        const Picture p = random_picture(37, 23, 1u << k.tiff.bits, static_cast<unsigned>(k.tiff.bits));
        const Result r = convert_bytes(tiff_of(p, k.tiff));
        ASSERT_EQ(r.outcome, Outcome::converted);
        EXPECT_EQ(static_cast<std::int32_t>(flip(&r.out[22])), -22);
        EXPECT_EQ(output_rows(r.out, 36, 22), expected_map(p));
    }
}

// TIFF maps, from BMP (bottom-up, turned over), PNG-free TIFF and top-down
// BMP inputs: an 8-bit palette image with the grey colour map, Deflate.
TEST_F(Tiff, MapsAreEightBitPaletteImagesTheRightWayUp) {
    const Picture p = random_picture(29, 17, 16, 3);
    Picture file_rows = p;  // a bottom-up bitmap stores the picture's last row first
    std::reverse(file_rows.begin(), file_rows.end());
    save_all(dir / "in.bmp", plain_bmp(file_rows));
    write_tiff(dir / "in.tif", p, kind(4, PHOTOMETRIC_PALETTE, COMPRESSION_LZW));
    for (const char* in : {"in.bmp", "in.tif"})
        for (const char* out : {"map.tif", "map.TIFF"}) {
            SCOPED_TRACE(std::string(in) + " to " + out);
            ASSERT_EQ(convert_file(dir / in, dir / out), Outcome::converted);
            const DecodedTiff d = read_tiff(dir / out);
            EXPECT_EQ(d.bits, 8);
            EXPECT_EQ(d.samples, 1);
            EXPECT_EQ(d.photometric, PHOTOMETRIC_PALETTE);
            EXPECT_EQ(d.compression, COMPRESSION_ADOBE_DEFLATE);
            ASSERT_EQ(d.colours.size(), 256u);
            for (int i = 0; i < 256; ++i) EXPECT_EQ(d.colours[static_cast<std::size_t>(i)], (255 - i) * 257);
            EXPECT_EQ(d.rows, expected_map(p));
        }
}

// A map of many strips, compressed on one thread and on several: every strip
// in its place, as libtiff reads it back.
TEST_F(Tiff, MapsOfManyStripsOnAnyNumberOfThreads) {
    const std::pair<std::uint32_t, std::uint32_t> shapes[] = {{300, 2047}, {2047, 300}, {1, 1}};
    for (const auto& [w, h] : shapes)
        for (unsigned threads : {1u, 2u, 5u}) {
            SCOPED_TRACE(::testing::Message() << w << " x " << h << ", " << threads << " threads");
            const Picture map = expected_map(random_picture(w + 1, h + 1, 3, w + threads));
            const fs::path out = dir / "map.tif";
            std::FILE* fp = std::fopen(out.string().c_str(), "w+b");
            ASSERT_NE(fp, nullptr);
            FileSink sink(fp);
            TiffWriter writer(w, h, threads);
            ASSERT_TRUE(writer.start(sink));
            for (const Bytes& row : map) {
                std::copy(row.begin(), row.end(), writer.row());
                writer.put();
            }
            EXPECT_TRUE(writer.finish());
            std::fclose(fp);
            EXPECT_EQ(read_tiff(out).rows, map);
            TIFF* tif = TIFFOpen(out.string().c_str(), "r");
            ASSERT_NE(tif, nullptr);
            EXPECT_EQ(TIFFNumberOfStrips(tif) > 2, std::uint64_t{w} * h > 300000);  // strips of about 256 KiB
            TIFFClose(tif);
        }
}

TEST_F(Tiff, RefusalsComeBeforeTheOutputIsOpened) {
    const Picture p = random_picture(20, 10, 4, 8);
    TiffKind rgb = kind(16, PHOTOMETRIC_RGB, COMPRESSION_NONE);  // 8-bit colours are read as labels
    rgb.samples = 3;
    TiffKind turned = kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE);
    turned.orientation = ORIENTATION_BOTRIGHT;
    const Bytes good = tiff_of(p, kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE));
    Bytes garbage = good;
    std::fill(garbage.begin() + 4, garbage.begin() + 8, 0xff);  // the first directory's offset
    // Values that libtiff refuses to write, and drops when it reads them.
    Bytes orientation_0 = good, orientation_9 = good;
    set_tag(orientation_0, TIFFTAG_ORIENTATION, 0);
    set_tag(orientation_9, TIFFTAG_ORIENTATION, 9);
    // Compressions refused by their tag, whatever their data.
    Bytes lzma = good, old_jpeg = good;
    set_tag(lzma, TIFFTAG_COMPRESSION, COMPRESSION_LZMA);
    set_tag(old_jpeg, TIFFTAG_COMPRESSION, COMPRESSION_OJPEG);
    struct Case {
        const char* name;
        Bytes tiff;
        bool size_known;
        Outcome want;
    };
    const Case cases[] = {
        {"RGB of 16 bits", tiff_of(p, rgb), true, Outcome::tiff_unsupported_pixels},
        {"bottom-right", tiff_of(p, turned), true, Outcome::tiff_unsupported_orientation},
        {"no directory", garbage, true, Outcome::tiff_bad_header},
        {"through a pipe", good, false, Outcome::tiff_needs_file},
        {"orientation 0", orientation_0, true, Outcome::tiff_unsupported_orientation},
        {"orientation 9", orientation_9, true, Outcome::tiff_unsupported_orientation},
        {"JBIG whose header declares 65536 x 65536", lying_jbig_tiff(dir / "jbig.tif"), true,
         Outcome::tiff_compression_not_read},
        {"LZMA", lzma, true, Outcome::tiff_compression_not_read},
        {"old-style JPEG", old_jpeg, true, Outcome::tiff_compression_not_read},
        {"tiles of 2^26 x 1 on a 16-pixel-wide image", tile_bomb(), true, Outcome::tiff_bands_too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = convert_bytes(c.tiff, c.size_known);
        EXPECT_EQ(r.outcome, c.want);
        EXPECT_FALSE(r.opened);
    }
    // One strip is held at a time, within its bound: here one strip of 100
    // rows of 200 pixels, in a small file.
    TiffKind one_strip = kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_LZW);
    one_strip.rows_per_strip = 100;
    const Bytes whole = tiff_of(flat(200, 100, 3), one_strip);
    ASSERT_LT(whole.size(), 19999u);
    expect_bound_edge(20000, Outcome::tiff_bands_too_large, [&](std::uint64_t bound, Outcome& refusal) {
        Limits limits;
        limits.max_band_bytes = bound;
        return opens(whole, limits, refusal);
    });
}

// Whatever the file's size: two uncompressed strips of 10000 bytes, in a
// file larger than the bound, are held within it all the same.
TEST_F(Tiff, ALargeFileHoldsItsStripsWithinTheSameBound) {
    TiffKind two_strips = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
    two_strips.rows_per_strip = 50;
    const Bytes whole = tiff_of(random_picture(200, 100, 256, 4), two_strips);
    ASSERT_GT(whole.size(), 20000u);
    expect_bound_edge(10000, Outcome::tiff_bands_too_large, [&](std::uint64_t bound, Outcome& refusal) {
        Limits limits;
        limits.max_band_bytes = bound;
        return opens(whole, limits, refusal);
    });
}

// Tiles may reach past the image as writers' fixed tile sizes do (tiffcp
// and GDAL tile any image in 256 x 256), up to 1024 pixels a side or the
// image's side rounded up to 16; no further.
TEST_F(Tiff, TilesMayReachPastTheImageOnlyAsFarAsWritersTileSizes) {
    struct Case {
        std::uint32_t width, height, tile, tile_length;
        bool read;
    };
    const Case cases[] = {
        {10, 10, 256, 256, true},   {16, 16, 1024, 16, true},    {16, 16, 1040, 16, false},
        {1030, 20, 1040, 16, true}, {20, 2000, 16, 2000, true},  {20, 2000, 16, 2016, false},
        {20, 1000, 16, 1024, true}, {20, 1000, 16, 1040, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << " x " << c.height << " in tiles of " << c.tile << " x " << c.tile_length);
        TiffKind k = kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_ADOBE_DEFLATE);
        k.tile = c.tile;
        k.tile_length = c.tile_length;
        const Picture p = random_picture(c.width, c.height, 4, c.tile + c.tile_length);
        const Result r = convert_bytes(tiff_of(p, k));
        if (c.read) {
            ASSERT_EQ(r.outcome, Outcome::converted);
            EXPECT_EQ(output_rows(r.out, c.width - 1, c.height - 1), expected_map(p));
        } else {
            EXPECT_EQ(r.outcome, Outcome::tiff_bands_too_large);
            EXPECT_FALSE(r.opened);
        }
    }
}

// What is decoded is bounded as what is declared: tiles of 1024 x 64 on a
// 16 x 65536 image, all one Deflate stream of a few bytes, declare 2^20
// pixels but decode 2^26 bytes, in a file of about 8 KB.
TEST_F(Tiff, DecodedBytesAreBoundedAsDeclaredPixelsAre) {
    const std::uint32_t tiles = 1024;
    const Bytes blob = deflated(Bytes(std::size_t{1024} * 64, 0));
    const Bytes whole = shared_tiles(16, 65536, 1024, 64, tiles, blob);
    ASSERT_LT(whole.size() * bounds::pixels_per_input_byte, std::uint64_t{1} << 26);
    expect_bound_edge(std::uint64_t{1} << 26, Outcome::too_large_compressed,
                      [&](std::uint64_t bound, Outcome& refusal) {
                          Limits limits;
                          limits.max_pixels = bound;
                          return opens(whole, limits, refusal);
                      });
}

// libtiff reads a strip's compressed bytes whole before decoding them: their
// count is bounded, whatever the file's size (a sparse file's strip may point
// into its hole), and a strip that passes the bound is refused up front.
TEST_F(Tiff, AStripsCompressedBytesAreBounded) {
    TiffKind one_strip = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS);
    one_strip.rows_per_strip = 256;
    std::mt19937 rng(6);
    Picture noise(256, Bytes(256));
    for (Bytes& row : noise)
        for (auto& px : row) px = static_cast<std::uint8_t>(rng());
    const Bytes whole = tiff_of(noise, one_strip);
    const std::uint64_t packed = strile_span(dir / "fixture.tif", 0).second;
    ASSERT_GT(packed, 65536u);  // noise packs into more bytes than it holds
    expect_bound_edge(packed, Outcome::tiff_bands_too_large, [&](std::uint64_t bound, Outcome& refusal) {
        Limits limits;
        limits.max_tiff_allocation = bound;
        return opens(whole, limits, refusal);
    });
    const Result r = convert_bytes(whole);
    ASSERT_EQ(r.outcome, Outcome::converted);
    EXPECT_EQ(output_rows(r.out, 255, 255), expected_map(noise));
}

// Lossy codecs (JPEG, PixarLog) do not keep the values written: the map is
// that of the values libtiff itself decodes, strip by strip (PixarLog's
// values differ by a few pixels when libtiff decodes it row by row).
TEST_F(Tiff, LossyCodecsGiveTheMapOfWhatLibtiffDecodes) {
    for (int compression : {COMPRESSION_JPEG, COMPRESSION_PIXARLOG}) {
        if (!configured(compression)) continue;
        SCOPED_TRACE(compression);
        TiffKind k = kind(8, PHOTOMETRIC_MINISBLACK, compression);
        k.rows_per_strip = 16;
        write_tiff(dir / "lossy.tif", random_picture(37, 40, 256, 9), k);
        const Picture decoded = strips_as_decoded(dir / "lossy.tif", 37, 40);
        const Result r = convert_bytes(file_bytes(dir / "lossy.tif"));
        ASSERT_EQ(r.outcome, Outcome::converted);
        EXPECT_EQ(output_rows(r.out, 36, 39), expected_map(decoded));
    }
}

// Strips cut short or with bytes flipped, in the codecs that report such
// damage only as a warning (CCITT, JPEG) or not at all (Deflate behind a
// full strip): each is damage, and no output is complete. LZW, which has no
// check that a flip must fail, is cut short only.
TEST_F(Tiff, DamagedStripsOfEveryCodecAreDamage) {
    struct Codec {
        const char* name;
        TiffKind kind;
        bool flips_show;  // flips_show: the codec has a check that flipped bytes fail
    };
    const Codec codecs[] = {
        {"CCITT G3", kind(1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3), true},
        {"CCITT G4", kind(1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4), true},
        {"JPEG", kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_JPEG), true},
        {"Deflate", kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE), true},
        {"LZW", kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW), false},
    };
    for (const Codec& c : codecs) {
        if (!configured(c.kind.compression)) continue;
        TiffKind k = c.kind;
        k.rows_per_strip = 60;  // one strip, whose byte count is held in its directory entry
        const Picture p = random_picture(200, 60, 1u << k.bits, 7);
        const Bytes good = tiff_of(p, k);
        const auto [offset, count] = strile_span(dir / "fixture.tif", 0);
        Bytes cut = good, flipped = good;
        set_tag(cut, TIFFTAG_STRIPBYTECOUNTS, static_cast<std::uint32_t>(count / 2));
        for (std::uint64_t i = offset + count / 3; i < offset + count / 3 + 3; ++i) flipped[i] ^= 0x5a;
        const std::pair<const char*, Bytes> damaged[] = {{"cut short", cut}, {"flipped", flipped}};
        for (const auto& [damage, bytes] : damaged) {
            if (!c.flips_show && bytes == flipped) continue;
            SCOPED_TRACE(std::string(c.name) + ", " + damage);
            ASSERT_EQ(convert_bytes(good).outcome, Outcome::converted);
            const Result r = convert_bytes(bytes);
            EXPECT_EQ(r.outcome, Outcome::tiff_damaged);
            EXPECT_FALSE(output_complete(r.outcome));
        }
    }
}

// Every byte of a Deflate stream flipped, one bit at a time, with and without
// a predictor: libtiff stops once a strip is full and never reads the
// checksum, so it decodes some of these as if whole. The oracle is zlib's
// own inflate of the flipped stream: unless it gives the stream's bytes,
// checksum and all, the strip is damage.
TEST_F(Tiff, EveryFlipInsideADeflateStreamIsDamage) {
    for (int predictor : {PREDICTOR_NONE, PREDICTOR_HORIZONTAL}) {
        TiffKind k = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE);
        k.rows_per_strip = 16;
        k.predictor = predictor;
        const Picture p = random_picture(64, 48, 4, 3);
        const Bytes good = tiff_of(p, k);
        const auto [offset, count] = strile_span(dir / "fixture.tif", 0);
        const auto inflated = [&, offset = offset, count = count](const Bytes& file, Bytes& out) {
            out.assign(64 * 16, 0);
            uLongf length = static_cast<uLongf>(out.size());
            const bool ok = uncompress(out.data(), &length, &file[offset], static_cast<uLong>(count)) == Z_OK;
            return ok && length == out.size();
        };
        Bytes stream, flipped_stream;
        ASSERT_TRUE(inflated(good, stream));
        int accepted_by_libtiff = 0;
        for (std::uint64_t i = offset; i < offset + count; ++i)
            for (std::uint8_t bit : {0x01, 0x08, 0x80}) {
                Bytes bad = good;
                bad[i] ^= bit;
                SCOPED_TRACE(::testing::Message()
                             << "predictor " << predictor << ", byte " << i - offset << " ^ " << int(bit));
                const bool whole = inflated(bad, flipped_stream) && flipped_stream == stream;
                save_all(dir / "bad.tif", bad);
                TIFF* tif = TIFFOpen((dir / "bad.tif").string().c_str(), "r");
                ASSERT_NE(tif, nullptr);
                accepted_by_libtiff += TIFFReadEncodedStrip(tif, 0, flipped_stream.data(),
                                                            static_cast<tmsize_t>(flipped_stream.size())) >= 0;
                TIFFClose(tif);
                EXPECT_EQ(convert_bytes(bad).outcome, whole ? Outcome::converted : Outcome::tiff_damaged);
            }
        EXPECT_GT(accepted_by_libtiff, 0);
    }
}

// A strip's zlib stream must hold exactly its strip: a last strip that holds
// a whole strip's rows (libtiff reads these, but through libdeflate leaves
// their end unwritten), one that holds more, or one without its end, is
// damage; bytes behind a stream's end are left alone, as libtiff leaves them.
TEST_F(Tiff, AStripsZlibStreamHoldsExactlyItsStrip) {
    const Picture p = random_picture(64, 10, 4, 8);  // strips of 4 rows: the last holds 2
    Picture more = p;
    for (int extra = 0; extra < 3; ++extra) more.push_back(Bytes(64, static_cast<std::uint8_t>(extra)));
    const auto rows = [&](std::size_t from, std::size_t n) {
        Bytes b;
        for (std::size_t r = from; r < from + n; ++r) b.insert(b.end(), more[r].begin(), more[r].end());
        return b;
    };
    Bytes unended = deflated(rows(8, 2)), padded = deflated(rows(8, 2));
    unended.resize(unended.size() - 4);  // its checksum lost
    padded.insert(padded.end(), {0, 0, 0, 0});
    struct Case {
        const char* name;
        Bytes last;
        Outcome want;
    };
    const Case cases[] = {
        {"its own 2 rows", deflated(rows(8, 2)), Outcome::converted},
        {"its own 2 rows, then padding", padded, Outcome::converted},
        {"a whole strip of 4 rows", deflated(rows(8, 4)), Outcome::tiff_damaged},
        {"5 rows", deflated(rows(8, 5)), Outcome::tiff_damaged},
        {"its own 2 rows without the checksum", unended, Outcome::tiff_damaged},
        {"1 row, ending early", deflated(rows(8, 1)), Outcome::tiff_damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path f = dir / "raw.tif";
        TIFF* tif = TIFFOpen(f.string().c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 64);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 10);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
        for (std::uint32_t s = 0; s < 3; ++s) {
            Bytes data = s < 2 ? deflated(rows(4 * s, 4)) : c.last;
            ASSERT_EQ(TIFFWriteRawStrip(tif, s, data.data(), static_cast<tmsize_t>(data.size())),
                      static_cast<tmsize_t>(data.size()));
        }
        TIFFClose(tif);
        const Result r = convert_bytes(file_bytes(f));
        EXPECT_EQ(r.outcome, c.want);
        if (c.want == Outcome::converted) {
            EXPECT_EQ(output_rows(r.out, 63, 9), expected_map(p));
        }
    }
}

TEST_F(Tiff, DamageIsFoundAndNamed) {
    const Picture p = random_picture(64, 40, 256, 5);
    Bytes lzw = tiff_of(p, kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_LZW));
    Bytes bad = lzw;
    for (std::size_t i = 16; i < 200; ++i) bad[i] ^= 0xa5;  // the first strips' codes, behind the header
    Bytes cut = lzw;
    cut.resize(lzw.size() / 3);  // strips that point past the end
    for (const Bytes& t : {bad, cut}) {
        const Result r = convert_bytes(t);
        EXPECT_TRUE(r.outcome == Outcome::tiff_damaged || r.outcome == Outcome::tiff_bad_header) << int(r.outcome);
        EXPECT_FALSE(output_complete(r.outcome));
    }
    const Result damaged = convert_bytes(bad);
    EXPECT_EQ(damaged.outcome, Outcome::tiff_damaged);
}

TEST_F(Tiff, StripOrTileArraysShorterThanTheImageNeedsAreDamage) {
    // libtiff reads the entries an array lacks as offset 0, 0 bytes: the
    // header's bytes, or nothing at all, would be taken for pixels (a file of
    // 154 bytes, 2 of its 1000 strips' entries, converted). Offsets counted
    // from the data, which starts behind the 8-byte header.
    const auto image = [](std::vector<TiffEntry> layout, std::uint16_t compression, const Bytes& data) {
        std::vector<TiffEntry> entries = {{TIFFTAG_IMAGEWIDTH, TIFF_LONG, {4}},
                                          {TIFFTAG_IMAGELENGTH, TIFF_LONG, {1000}},
                                          {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}},
                                          {TIFFTAG_COMPRESSION, TIFF_SHORT, {compression}},
                                          {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK}}};
        entries.insert(entries.end(), layout.begin(), layout.end());
        return hand_made_tiff(entries, data);
    };
    const auto counting = [](std::size_t n, std::uint32_t step) {
        std::vector<std::uint32_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i) * step;
        return v;
    };
    const Bytes rows(4000, 7);  // 1000 rows of 4 pixels, each strip its own row
    const Bytes one_row = deflated(Bytes(4, 7));
    Bytes packed;  // 1000 strips of that one Deflate stream
    for (int i = 0; i < 1000; ++i) packed.insert(packed.end(), one_row.begin(), one_row.end());
    const auto row_bytes = static_cast<std::uint32_t>(one_row.size());
    const Bytes tile(16 * 16, 7);
    Bytes tiles;  // 63 tiles of 16 x 16 down a column, 4 pixels wide
    for (int i = 0; i < 63; ++i) tiles.insert(tiles.end(), tile.begin(), tile.end());
    const auto strips = [&](std::size_t offsets, std::size_t counts, std::uint32_t step) {
        return std::vector<TiffEntry>{{TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {1}},
                                      {TIFFTAG_STRIPOFFSETS, TIFF_LONG, counting(offsets, step)},
                                      {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, std::vector<std::uint32_t>(counts, step)}};
    };
    const auto tiled = [&](std::size_t offsets, std::size_t counts) {
        return std::vector<TiffEntry>{{TIFFTAG_TILEWIDTH, TIFF_LONG, {16}},
                                      {TIFFTAG_TILELENGTH, TIFF_LONG, {16}},
                                      {TIFFTAG_TILEOFFSETS, TIFF_LONG, counting(offsets, 256)},
                                      {TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, std::vector<std::uint32_t>(counts, 256)}};
    };
    const struct {
        const char* name;
        Bytes tiff;
        Outcome outcome;
    } cases[] = {
        {"2 of 1000 strips in both arrays",
         image(strips(2, 2, 4), COMPRESSION_NONE, Bytes(rows.begin(), rows.begin() + 8)), Outcome::tiff_bad_header},
        {"999 offsets of 1000 strips", image(strips(999, 1000, 4), COMPRESSION_NONE, rows), Outcome::tiff_bad_header},
        {"999 byte counts of 1000 strips", image(strips(1000, 999, 4), COMPRESSION_NONE, rows),
         Outcome::tiff_bad_header},
        {"Deflate, 500 of 1000 strips", image(strips(500, 500, row_bytes), COMPRESSION_ADOBE_DEFLATE, packed),
         Outcome::tiff_bad_header},
        {"62 offsets of 63 tiles", image(tiled(62, 63), COMPRESSION_NONE, tiles), Outcome::tiff_bad_header},
        {"62 byte counts of 63 tiles", image(tiled(63, 62), COMPRESSION_NONE, tiles), Outcome::tiff_bad_header},
        {"every strip", image(strips(1000, 1000, 4), COMPRESSION_NONE, rows), Outcome::converted},
        {"every strip, Deflate", image(strips(1000, 1000, row_bytes), COMPRESSION_ADOBE_DEFLATE, packed),
         Outcome::converted},
        {"every tile", image(tiled(63, 63), COMPRESSION_NONE, tiles), Outcome::converted},
        {"every strip and one more", image(strips(1001, 1001, 4), COMPRESSION_NONE, rows), Outcome::converted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = convert_bytes(c.tiff);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.opened, c.outcome == Outcome::converted);
        if (c.outcome == Outcome::converted) {
            EXPECT_EQ(output_rows(r.out, 3, 999), Picture(999, Bytes(3, 0)));
        }
        Outcome refusal = Outcome::converted;
        EXPECT_EQ(opens(c.tiff, Limits{}, refusal), c.outcome == Outcome::converted);
    }
}

// The strips or tiles of an image of w x h pixels laid out as k says.
std::uint32_t striles_of(const TiffKind& k, std::uint32_t w, std::uint32_t h) {
    if (k.tile == 0) return (h + k.rows_per_strip - 1) / k.rows_per_strip;
    const std::uint32_t length = k.tile_length != 0 ? k.tile_length : k.tile;
    return (w + k.tile - 1) / k.tile * ((h + length - 1) / length);
}

// The rows (top first) with the pixels of strips or tiles `absent` (in the
// file's order) set to fill, the file's rows laid out as k says.
template <class Rows>
Rows with_absent(Rows p, const TiffKind& k, const std::set<std::uint32_t>& absent,
                 typename Rows::value_type::value_type fill) {
    const auto w = static_cast<std::uint32_t>(p[0].size()), h = static_cast<std::uint32_t>(p.size());
    const std::uint32_t length = k.tile == 0 ? k.rows_per_strip : k.tile_length != 0 ? k.tile_length : k.tile;
    const std::uint32_t side = k.tile == 0 ? w : k.tile, across = (w + side - 1) / side;
    for (std::uint32_t f = 0; f < h; ++f)
        for (std::uint32_t x = 0; x < w; ++x)
            if (absent.count(f / length * across + x / side) != 0) p[k.bottom_up ? h - 1 - f : f][x] = fill;
    return p;
}

// A TIFF of the picture stored as k says, with every third strip or tile
// absent, the first among them, as a sparse file leaves blocks that hold
// nodata alone; `absent` says which.
Bytes sparse_tiff(const fs::path& path, const Picture& p, const TiffKind& k, std::set<std::uint32_t>& absent) {
    write_tiff(path, p, k);
    Bytes tiff = file_bytes(path);
    const std::uint32_t striles =
        striles_of(k, static_cast<std::uint32_t>(p[0].size()), static_cast<std::uint32_t>(p.size()));
    for (std::uint32_t s = 0; s < striles; s += 3) absent.insert(s);
    make_absent(tiff, std::vector<std::uint32_t>(absent.begin(), absent.end()));
    return tiff;
}

TEST_F(Tiff, AbsentStripsAndTilesReadAsTheDeclaredNodata) {
    // GDAL reads a block without bytes as its nodata value, rounded and held
    // to the samples' range, and as 0 where none is declared: a packed
    // sample's range is a byte's.
    TiffKind deflate16 = kind(16, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE);
    TiffKind tiles4 = kind(4, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW);
    tiles4.tile = 16;
    TiffKind tiles8 = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE);
    tiles8.tile = 16;
    tiles8.tile_length = 32;
    TiffKind bottom = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS);
    bottom.bottom_up = true;
    std::vector<Kind> layouts = {
        {"8-bit strips", kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE)},
        {"8-bit Deflate strips", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_ADOBE_DEFLATE)},
        {"16-bit Deflate strips", deflate16},
        {"4-bit LZW tiles", tiles4},
        {"8-bit Deflate tiles of 16 x 32", tiles8},
        {"8-bit PackBits strips, bottom-left", bottom},
        {"1-bit strips", kind(1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE)},
    };
    if (configured(COMPRESSION_CCITTFAX4))
        layouts.push_back({"1-bit CCITT G4 strips", kind(1, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4)});
    const struct {
        std::optional<std::string> declared;
        std::uint16_t fill;  // fill: what an absent 8-bit sample reads as
        std::uint16_t wide;  // wide: a 16-bit one
    } declarations[] = {{std::nullopt, 0, 0}, {"7", 7, 7},   {" 300", 255, 300},    {"1.5", 2, 2},
                        {"-9999", 0, 0},      {"nan", 0, 0}, {"70000", 255, 65535}, {"no number", 0, 0}};
    for (const Kind& layout : layouts)
        for (const auto& declared : declarations) {
            SCOPED_TRACE(std::string(layout.name) + ", nodata " + declared.declared.value_or("none"));
            TiffKind k = layout.tiff;
            k.nodata = declared.declared;
            const Picture p = random_picture(37, 41, 1u << std::min(k.bits, 3), 3);
            std::set<std::uint32_t> absent;
            const Bytes tiff = sparse_tiff(dir / "sparse.tif", p, k, absent);
            MemorySource source(tiff.data(), tiff.size());
            Reader reader(source);
            const Opened opened = tiff_format.open(Input{reader, &source, tiff.size()}, Limits{});
            ASSERT_EQ(opened.refusal, Outcome::converted);
            const std::size_t bytes = k.bits == 16 ? 2 : 1;
            Bytes rows(37 * 41 * bytes);
            opened.rows->fill(rows.data(), 41);
            ASSERT_EQ(opened.rows->status(), Outcome::converted);
            std::vector<std::vector<std::uint16_t>> want;
            for (const Bytes& row : p) want.emplace_back(row.begin(), row.end());
            want = with_absent(want, k, absent, bytes == 2 ? declared.wide : declared.fill);
            for (std::size_t r = 0; r < 41; ++r)
                for (std::size_t x = 0; x < 37; ++x) {
                    std::uint16_t got = rows[r * 37 + x];
                    if (bytes == 2) std::memcpy(&got, &rows[(r * 37 + x) * 2], 2);
                    ASSERT_EQ(got, want[r][x]) << "row " << r << ", column " << x;
                }
        }
}

// Writes labels of type T as a one-sample TIFF, in the byte order asked for
// ("b" big-endian, "l" little), in strips or 16 x 16 tiles, compressed as asked.
template <class T>
void write_labels(const fs::path& path, const std::vector<std::vector<T>>& labels, const char* order, bool tiled,
                  int compression, int predictor, int format) {
    const std::string mode = std::string("w") + order;
    TIFF* tif = TIFFOpen(path.string().c_str(), mode.c_str());
    ASSERT_NE(tif, nullptr);
    const auto w = static_cast<std::uint32_t>(labels[0].size()), h = static_cast<std::uint32_t>(labels.size());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(8 * sizeof(T)));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    if (predictor != 0) TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor);
    if (tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
        std::vector<T> tile(16 * 16);
        for (std::uint32_t y = 0; y < h; y += 16)
            for (std::uint32_t x = 0; x < w; x += 16) {
                std::fill(tile.begin(), tile.end(), T(0));
                for (std::uint32_t i = 0; i < 16 && y + i < h; ++i)
                    for (std::uint32_t j = 0; j < 16 && x + j < w; ++j) tile[i * 16 + j] = labels[y + i][x + j];
                TIFFWriteTile(tif, tile.data(), x, y, 0, 0);
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
        for (std::uint32_t r = 0; r < h; ++r) {
            std::vector<T> row = labels[r];
            TIFFWriteScanline(tif, row.data(), r, 0);
        }
    }
    TIFFClose(tif);
}

// 16- and 32-bit labels, signed or not, in either byte order, in strips or
// tiles, stored or compressed with and without a predictor: whole values,
// each block read plainly, its nodata label left out.
template <class T>
void expect_whole_labels(const fs::path& dir, std::mt19937& rng) {
    const T top = std::numeric_limits<T>::max(), bottom = std::numeric_limits<T>::min();
    const T pool[] = {T(0x0102), T(0x0201), T(0), top, bottom, static_cast<T>(top - 1), T(1)};
    std::vector<std::vector<T>> labels(37, std::vector<T>(41));
    for (auto& row : labels)
        for (T& v : row) v = pool[rng() % 7];
    const int format = std::is_signed_v<T> ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT;
    struct Storage {
        int compression;
        int predictor;
    };
    for (const char* order : {"l", "b"})
        for (bool tiled : {false, true})
            for (const Storage st : {Storage{COMPRESSION_NONE, 0}, Storage{COMPRESSION_ADOBE_DEFLATE, 0},
                                     Storage{COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
                                     Storage{COMPRESSION_LZW, PREDICTOR_HORIZONTAL}})
                for (const std::optional<T>& nodata : {std::optional<T>(), std::optional<T>(T(0x0201))}) {
                    SCOPED_TRACE(::testing::Message()
                                 << sizeof(T) * 8 << (std::is_signed_v<T> ? "-bit signed" : "-bit") << ", order "
                                 << order << (tiled ? ", tiles" : ", strips") << ", compression " << st.compression
                                 << ", predictor " << st.predictor << (nodata ? ", nodata" : ""));
                    const fs::path f = dir / "labels.tif";
                    write_labels(f, labels, order, tiled, st.compression, st.predictor, format);
                    const Bytes file = file_bytes(f);
                    MemorySource source(file.data(), file.size());
                    Reader reader(source);
                    MemorySink sink;
                    ConvertOptions settings;
                    if (nodata) settings.nodata = static_cast<std::int64_t>(*nodata);
                    ASSERT_EQ(convert(
                                  reader, file.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; },
                                  bmp_format, &source, settings),
                              Outcome::converted);
                    ASSERT_EQ(output_rows(sink.bytes, 40, 36), expected_map(labels, nodata));
                    if (!nodata) continue;
                    // Both ends of the samples' range draw no border either.
                    MemorySource again(file.data(), file.size());
                    Reader second(again);
                    MemorySink more;
                    settings.more_nodata = {static_cast<std::int64_t>(top), static_cast<std::int64_t>(bottom)};
                    ASSERT_EQ(convert(
                                  second, file.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return &more; },
                                  bmp_format, &again, settings),
                              Outcome::converted);
                    ASSERT_EQ(output_rows(more.bytes, 40, 36),
                              expected_map(labels, std::vector<T>{*nodata, top, bottom}));
                }
}

TEST_F(Tiff, WiderLabelsAreWholeValues) {
    std::mt19937 rng(31);
    expect_whole_labels<std::uint16_t>(dir, rng);
    expect_whole_labels<std::int16_t>(dir, rng);
    expect_whole_labels<std::uint32_t>(dir, rng);
    expect_whole_labels<std::int32_t>(dir, rng);
    expect_whole_labels<std::int8_t>(dir, rng);
    // Floating-point samples are no labels; a signed nodata outside its range is refused.
    std::vector<std::vector<float>> floats(4, std::vector<float>(4, 1.5f));
    write_labels(dir / "float.tif", floats, "l", false, COMPRESSION_NONE, 0, SAMPLEFORMAT_IEEEFP);
    const Result r = convert_bytes(file_bytes(dir / "float.tif"));
    EXPECT_EQ(r.outcome, Outcome::tiff_float_samples);
    EXPECT_FALSE(r.opened);
    // Nor are samples of 64 bits read.
    std::vector<std::vector<std::uint64_t>> wide(4, std::vector<std::uint64_t>(4, 9));
    write_labels(dir / "wide.tif", wide, "l", false, COMPRESSION_NONE, 0, SAMPLEFORMAT_UINT);
    EXPECT_EQ(convert_bytes(file_bytes(dir / "wide.tif")).outcome, Outcome::tiff_unsupported_pixels);
}

// Strips that lie uncompressed one after another in order, each holding
// exactly its rows, are stored rows read where they lie: the first strip's
// offset, a row's bytes as the stride, and the file's order of rows. Any
// other layout, compression or sample is decoded through libtiff.
TEST_F(Tiff, StripsThatLieInOrderAreStoredRows) {
    // 6 rows of 5 pixels of bits bits in strips of rows rows, laid out by hand at offsets from the data.
    const auto image = [](std::uint16_t bits, std::uint32_t rows, std::vector<std::uint32_t> offsets,
                          std::vector<std::uint32_t> counts, std::size_t data_bytes) {
        Bytes data(data_bytes);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 5);
        return hand_made_tiff({{TIFFTAG_IMAGEWIDTH, TIFF_LONG, {5}},
                               {TIFFTAG_IMAGELENGTH, TIFF_LONG, {6}},
                               {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {bits}},
                               {TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_NONE}},
                               {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK}},
                               {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {rows}},
                               {TIFFTAG_STRIPOFFSETS, TIFF_LONG, std::move(offsets)},
                               {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, std::move(counts)}},
                              data);
    };
    const Picture p = random_picture(5, 6, 4, 9);
    TiffKind bottom_left = kind(16, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
    bottom_left.bottom_up = true;
    TiffKind one_row = kind(32, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
    one_row.rows_per_strip = 1;
    TiffKind backwards = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
    backwards.strips_backwards = true;
    TiffKind tiles = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
    tiles.tile = 16;
    TiffKind colour = kind(8, PHOTOMETRIC_RGB, COMPRESSION_NONE);
    colour.samples = 3;
    struct Case {
        const char* name;
        Bytes tiff;
        std::optional<StoredLayout> stored;  // stored: the layout, offset from the file's start; none where decoded
        RowOrder order = RowOrder::top_first;
    };
    const auto written = [&](const TiffKind& k) { return tiff_of(p, k); };
    const auto first_strip = [&](const TiffKind& k) {
        write_tiff(dir / "first.tif", p, k);
        return strile_span(dir / "first.tif", 0).first;
    };
    const Case cases[] = {
        {"8-bit strips of 2 rows one after another", image(8, 2, {0, 10, 20}, {10, 10, 10}, 30),
         StoredLayout{8, 5, 5, 6}},
        {"16-bit strips of 4 rows, the last short", image(16, 4, {0, 40}, {40, 20}, 60), StoredLayout{8, 10, 10, 6}},
        {"32-bit strips behind a gap after the header", image(32, 2, {4, 44, 84}, {40, 40, 40}, 124),
         StoredLayout{12, 20, 20, 6}},
        {"32-bit strips of a row as libtiff writes them", written(one_row),
         StoredLayout{first_strip(one_row), 20, 20, 6}},
        {"16-bit bottom-left strips", written(bottom_left), StoredLayout{first_strip(bottom_left), 10, 10, 6},
         RowOrder::bottom_first},
        {"a gap between two strips", image(8, 2, {0, 12, 22}, {10, 10, 10}, 32), std::nullopt},
        {"strips out of order", image(8, 2, {20, 10, 0}, {10, 10, 10}, 30), std::nullopt},
        {"strips written last first", written(backwards), std::nullopt},
        // (libtiff reckons uncompressed strips' byte counts afresh where the first two differ.)
        {"the last strip a byte short", image(8, 2, {0, 10, 20}, {10, 10, 9}, 30), std::nullopt},
        {"a strip's byte count past its rows", image(8, 2, {0, 10, 20}, {10, 10, 11}, 31), std::nullopt},
        {"strips past the file's end", image(8, 2, {1000, 1010, 1020}, {10, 10, 10}, 30), std::nullopt},
        {"Deflate strips", written(kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE)), std::nullopt},
        {"LZW strips", written(kind(16, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW)), std::nullopt},
        {"4-bit strips", written(kind(4, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE)), std::nullopt},
        {"8-bit colour strips", written(colour), std::nullopt},
        {"uncompressed tiles", written(tiles), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource source(c.tiff.data(), c.tiff.size());
        Reader reader(source);
        const Opened opened = tiff_format.open(Input{reader, &source, c.tiff.size()}, Limits{});
        ASSERT_EQ(opened.refusal, Outcome::converted);
        ASSERT_EQ(opened.stored.has_value(), c.stored.has_value());
        if (!c.stored) {
            EXPECT_NE(opened.bands, nullptr);
            continue;
        }
        EXPECT_EQ(opened.stored->offset, c.stored->offset);
        EXPECT_EQ(opened.stored->stride, c.stored->stride);
        EXPECT_EQ(opened.stored->row_bytes, c.stored->row_bytes);
        EXPECT_EQ(opened.stored->rows, c.stored->rows);
        EXPECT_EQ(opened.info.order, c.order);
        EXPECT_EQ(opened.bands, nullptr);
        EXPECT_FALSE(opened.decodes);
    }
}

// A TIFF's rows in bands on several threads, each decoding its own strips or
// rows of tiles, or decoded in order and handed to the threads: against the
// plain 2 x 2 comparison of the labels written, chunks of one band to a few,
// the first chunk short where a bottom-left image's last strip is.
class TiffBands : public Tiff {
protected:
    static void SetUpTestSuite() { install_bus_error_handler(); }
    // The outcome of a banded run of the TIFF file into a new file, and the map's rows read back.
    std::pair<Outcome, Picture> banded(const fs::path& in, bool each_decodes, unsigned threads,
                                       std::uint64_t chunk_bytes, const Progress* progress = nullptr) {
        const Bytes tiff = file_bytes(in);
        MemorySource source(tiff.data(), tiff.size());
        Reader reader(source);
        const Opened opened = tiff_format.open(Input{reader, &source, tiff.size()}, Limits{});
        EXPECT_NE(opened.bands, nullptr);
        if (opened.bands == nullptr) return {opened.refusal, {}};
        const ImageInfo& info = opened.info;
        const BmpWriter writer(map_of(info, info.order));
        const std::uint64_t stride = opened.rows->stride();
        BandInput input{StoredLayout{0, stride, stride, info.height}, each_decodes ? opened.bands : nullptr,
                        opened.rows.get()};
        BandSizes sizes{0, chunk_bytes};
        sizes.guard_mappings = install_bus_error_handler;
        BandPlan plan(input, writer, threads, sizes, Decision(delivered_sample_bytes(info), false, 0));
        EXPECT_FALSE(plan.empty());
        const fs::path out = dir / "map.bmp";
        std::FILE* fp = std::fopen(out.c_str(), "w+b");
        FileSink sink(fp);
        const Outcome o = plan.run(nullptr, *band_output(sink), progress);
        std::fclose(fp);
        const Bytes map = file_bytes(out);
        fs::remove(out);
        if (o != Outcome::converted) return {o, {}};
        return {o, output_rows(map, info.width - 1, info.height - 1)};
    }
};

TEST_F(TiffBands, EveryLayoutGivesTheMapOfItsLabels) {
    const auto strips = [](int compression, std::uint32_t rows, bool bottom_up = false, int bits = 8) {
        TiffKind k = kind(bits, PHOTOMETRIC_MINISBLACK, compression);
        k.rows_per_strip = rows;
        k.bottom_up = bottom_up;
        return k;
    };
    const auto tiles = [](int compression, std::uint32_t side, std::uint32_t length) {
        TiffKind k = kind(8, PHOTOMETRIC_MINISBLACK, compression);
        k.tile = side;
        k.tile_length = length;
        return k;
    };
    TiffKind predicted = strips(COMPRESSION_ADOBE_DEFLATE, 4);
    predicted.predictor = PREDICTOR_HORIZONTAL;
    // Strips that lie in order are read where they lie; these are decoded.
    TiffKind backwards = strips(COMPRESSION_NONE, 2);
    backwards.strips_backwards = true;
    const Kind kinds[] = {
        {"uncompressed strips of 2 rows, written last first", backwards},
        {"Deflate strips of 1 row", strips(COMPRESSION_ADOBE_DEFLATE, 1)},
        {"Deflate strips of 7 rows, bottom-left", strips(COMPRESSION_ADOBE_DEFLATE, 7, true)},
        {"Deflate strips with a predictor", predicted},
        {"LZW strips of 5 rows", strips(COMPRESSION_LZW, 5)},
        {"LZW strips of 4-bit samples, bottom-left", strips(COMPRESSION_LZW, 3, true, 4)},
        {"16-bit Deflate strips", strips(COMPRESSION_ADOBE_DEFLATE, 3, false, 16)},
        {"Deflate tiles of 16 x 16", tiles(COMPRESSION_ADOBE_DEFLATE, 16, 16)},
        {"LZW tiles of 32 x 48, past the image", tiles(COMPRESSION_LZW, 32, 48)},
    };
    for (const Kind& k : kinds) {
        const Picture p = random_picture(70, 101, 1u << std::min(k.tiff.bits, 8), 5);
        write_tiff(dir / "in.tif", p, k.tiff);
        const Picture want = expected_map(p);
        for (const bool each_decodes : {true, false})
            for (const std::uint64_t chunk_bytes : {std::uint64_t{1}, std::uint64_t{700}, std::uint64_t{3000}}) {
                SCOPED_TRACE(std::string(k.name) + (each_decodes ? ", each thread decoding" : ", decoded in order") +
                             ", chunks of " + std::to_string(chunk_bytes) + " bytes");
                const auto [o, rows] =
                    banded(dir / "in.tif", each_decodes, 2 + static_cast<unsigned>(chunk_bytes % 3), chunk_bytes);
                EXPECT_EQ(o, Outcome::converted);
                EXPECT_TRUE(rows == want);
            }
    }
}

// The calling thread tells how far the bands have come, whether it decodes
// them all or only its own, and stops them when told to.
TEST_F(TiffBands, ProgressIsToldAndMayStopTheBands) {
    TiffKind k = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW);
    k.rows_per_strip = 4;
    write_tiff(dir / "in.tif", random_picture(64, 300, 4, 2), k);
    for (const bool each_decodes : {true, false}) {
        SCOPED_TRACE(each_decodes ? "each thread decoding" : "decoded in order");
        std::vector<std::uint64_t> told;
        const Progress all = [&](std::uint64_t done, std::uint64_t rows) {
            EXPECT_EQ(rows, 299u);
            told.push_back(done);
            return true;
        };
        EXPECT_EQ(banded(dir / "in.tif", each_decodes, 3, 600, &all).first, Outcome::converted);
        ASSERT_FALSE(told.empty());
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
        EXPECT_EQ(told.back(), 299u);
        // How many reports a run makes depends on how its threads meet; the
        // first, whenever it comes, is one the run must stop at.
        const Progress stop = [](std::uint64_t, std::uint64_t) { return false; };
        EXPECT_EQ(banded(dir / "in.tif", each_decodes, 3, 600, &stop).first, Outcome::interrupted);
    }
}

// The threads decoding their own bands read absent strips and tiles as the
// rows decoded in order do: as the nodata declared.
TEST_F(TiffBands, AbsentStripsAndTilesAreTheNodataDeclared) {
    TiffKind tiles = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW);
    tiles.tile = 16;
    tiles.tile_length = 32;
    TiffKind bottom = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE);
    bottom.rows_per_strip = 7;
    bottom.bottom_up = true;
    TiffKind packed = kind(4, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
    packed.rows_per_strip = 2;
    const Kind kinds[] = {
        {"uncompressed strips", kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE)},
        {"Deflate strips of 7 rows, bottom-left", bottom},
        {"4-bit strips of 2 rows", packed},
        {"LZW tiles of 16 x 32", tiles},
    };
    for (const Kind& k : kinds) {
        TiffKind declared = k.tiff;
        declared.nodata = "7";
        const Picture p = random_picture(70, 101, 8, 5);
        std::set<std::uint32_t> absent;
        save_all(dir / "in.tif", sparse_tiff(dir / "in.tif", p, declared, absent));
        const Picture want = expected_map(with_absent(p, declared, absent, 7));
        for (const bool each_decodes : {true, false})
            for (const std::uint64_t chunk_bytes : {std::uint64_t{1}, std::uint64_t{900}}) {
                SCOPED_TRACE(std::string(k.name) + (each_decodes ? ", each thread decoding" : ", decoded in order") +
                             ", chunks of " + std::to_string(chunk_bytes) + " bytes");
                const auto [o, rows] = banded(dir / "in.tif", each_decodes, 3, chunk_bytes);
                EXPECT_EQ(o, Outcome::converted);
                EXPECT_TRUE(rows == want);
            }
    }
}

// A damaged strip in the middle is found by whichever thread decodes it.
TEST_F(TiffBands, ADamagedStripInTheMiddleIsDamage) {
    TiffKind k = kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE);
    k.rows_per_strip = 4;
    write_tiff(dir / "in.tif", random_picture(64, 120, 4, 9), k);
    const auto [offset, count] = strile_span(dir / "in.tif", 15);
    Bytes damaged = file_bytes(dir / "in.tif");
    for (std::uint64_t i = offset + count / 3; i < offset + count / 3 + 3; ++i) damaged[i] ^= 0x5a;
    save_all(dir / "in.tif", damaged);
    for (const bool each_decodes : {true, false}) {
        SCOPED_TRACE(each_decodes ? "each thread decoding" : "decoded in order");
        EXPECT_EQ(banded(dir / "in.tif", each_decodes, 3, 500).first, Outcome::tiff_damaged);
    }
}

}  // namespace
}  // namespace veldr::test
