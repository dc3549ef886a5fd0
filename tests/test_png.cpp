// PNG inputs of every kind read, PNG maps written, and every refusal and
// damage found: against the border-map oracle, fixtures made by libspng.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "checks.hpp"
#include "core/stream.hpp"
#include "png/png.hpp"
#include "png_support.hpp"

namespace veldr::test {
namespace {

// The rows of a top-down BMP map, checked to be top-down.
Picture top_down_rows(const Bytes& out, std::size_t w, std::size_t h) {
    EXPECT_EQ(static_cast<std::int32_t>(flip(&out[22])), -static_cast<std::int32_t>(h));
    return output_rows(out, w, h);
}

struct Kind {
    const char* name;
    PngKind png;
};

const Kind kinds[] = {
    {"palette 1-bit", {SPNG_COLOR_TYPE_INDEXED, 1, false}},
    {"palette 2-bit", {SPNG_COLOR_TYPE_INDEXED, 2, false}},
    {"palette 4-bit", {SPNG_COLOR_TYPE_INDEXED, 4, false}},
    {"palette 8-bit", {SPNG_COLOR_TYPE_INDEXED, 8, false}},
    {"grey 1-bit", {SPNG_COLOR_TYPE_GRAYSCALE, 1, false}},
    {"grey 2-bit", {SPNG_COLOR_TYPE_GRAYSCALE, 2, false}},
    {"grey 4-bit", {SPNG_COLOR_TYPE_GRAYSCALE, 4, false}},
    {"grey 8-bit", {SPNG_COLOR_TYPE_GRAYSCALE, 8, false}},
    {"palette 4-bit interlaced", {SPNG_COLOR_TYPE_INDEXED, 4, true}},
    {"palette 1-bit interlaced", {SPNG_COLOR_TYPE_INDEXED, 1, true}},
    {"grey 8-bit interlaced", {SPNG_COLOR_TYPE_GRAYSCALE, 8, true}},
};

// Every kind, as a file and as a stream, to a BMP map (top-down, the top
// row of the picture first) and to a PNG map.
TEST(Png, EveryKindReadsItsRawIndices) {
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const Picture p = random_picture(13, 9, 1u << k.png.bits, static_cast<unsigned>(k.png.bits));
        const Bytes png = encode_png(p, k.png);
        for (bool size_known : {true, false}) {
            const Result bmp = convert_bytes(png, size_known);
            ASSERT_EQ(bmp.outcome, Outcome::converted);
            EXPECT_EQ(top_down_rows(bmp.out, 12, 8), expected_map(p));
            const Result map = convert_bytes(png, size_known, Limits{}, png_format);
            ASSERT_EQ(map.outcome, Outcome::converted);
            EXPECT_EQ(decode_png(map.out).rows, expected_map(p));
        }
    }
}

TEST(Png, TheMapIsAnEightBitPaletteImageWithTheGreyPalette) {
    const Picture p = random_picture(20, 6, 4, 1);
    const DecodedPng d = decode_png(convert_bytes(encode_png(p, kinds[3].png), true, {}, png_format).out);
    EXPECT_EQ(d.ihdr.width, 19u);
    EXPECT_EQ(d.ihdr.height, 5u);
    EXPECT_EQ(d.ihdr.bit_depth, 8);
    EXPECT_EQ(d.ihdr.color_type, SPNG_COLOR_TYPE_INDEXED);
    EXPECT_EQ(d.ihdr.interlace_method, SPNG_INTERLACE_NONE);
    ASSERT_EQ(d.plte.n_entries, 256u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(d.plte.entries[i].red, 255 - i);
        EXPECT_EQ(d.plte.entries[i].green, 255 - i);
        EXPECT_EQ(d.plte.entries[i].blue, 255 - i);
    }
    for (const Bytes& row : d.rows)
        for (auto px : row) EXPECT_TRUE(px == 0 || px == 255);
}

// The image data of a PNG as one zlib stream, and the number of its chunks;
// every chunk's CRC is checked on the way, and the last chunk must be IEND.
std::pair<Bytes, int> image_data(const Bytes& png) {
    Bytes data;
    int chunks = 0;
    std::string last;
    for (std::size_t at = 8; at + 12 <= png.size(); at += 12 + flip_be(&png[at])) {
        const std::uint32_t n = flip_be(&png[at]);
        const auto type = png.begin() + static_cast<std::ptrdiff_t>(at + 4);
        last.assign(type, type + 4);
        EXPECT_EQ(flip_be(&png[at + 8 + n]), static_cast<std::uint32_t>(crc32(0, &png[at + 4], n + 4)))
            << "the CRC of a " << last << " chunk";
        if (last == "IDAT") {
            data.insert(data.end(), type + 4, type + 4 + n);
            ++chunks;
        }
    }
    EXPECT_EQ(last, "IEND");
    return {data, chunks};
}

// Maps larger than one compressed piece, made on one thread and on several:
// the pieces join into one zlib stream whose checksum holds, and the rows are
// the oracle's.
TEST(Png, MapsOfManyPiecesOnAnyNumberOfThreads) {
    // 3000 x 1000 is several blocks of input rows: they are decoded ahead of the pass.
    const std::pair<std::size_t, std::size_t> shapes[] = {{300, 3000}, {70000, 13}, {3000, 1000}, {3, 2}};
    for (const auto& [w, h] : shapes)
        for (unsigned threads : {1u, 2u, 5u}) {
            SCOPED_TRACE(::testing::Message() << w << " x " << h << ", " << threads << " threads");
            const Picture p = random_picture(w, h, 4, static_cast<unsigned>(w));
            Limits limits;
            limits.threads = threads;
            const Result r = convert_bytes(encode_png(p, kinds[3].png), true, limits, png_format);
            ASSERT_EQ(r.outcome, Outcome::converted);
            EXPECT_EQ(decode_png(r.out).rows, expected_map(p));
            // zlib checks the stream's own checksum; every row has filter type 0.
            const auto [stream, chunks] = image_data(r.out);
            EXPECT_GT(chunks, w * h > 300000 ? 2 : 1);
            uLongf size = static_cast<uLongf>(w * (h - 1));  // a filter byte and w - 1 pixels a row
            Bytes raw(size);
            ASSERT_EQ(uncompress(raw.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
            ASSERT_EQ(size, raw.size());
            const Picture want = expected_map(p);
            for (std::size_t y = 0; y + 1 < h; ++y) {
                EXPECT_EQ(raw[y * w], 0);
                EXPECT_TRUE(
                    std::equal(want[y].begin(), want[y].end(), raw.begin() + static_cast<std::ptrdiff_t>(y * w + 1)));
            }
        }
}

// An output that fails stops the pass, whether the rows are decoded ahead
// of it or not, and whatever writes the map.
TEST(Png, AFailingOutputStopsThePassOnAnyNumberOfThreads) {
    struct FailingSink : ByteSink {
        bool write(const std::uint8_t*, std::size_t) override { return false; }
        std::uint64_t extent() const override { return 0; }
    } sink;
    const Bytes png = encode_png(random_picture(3000, 1000, 4, 9), kinds[3].png);
    for (const Format* format : {&bmp_format, &png_format})
        for (unsigned threads : {1u, 4u}) {
            MemorySource source(png.data(), png.size());
            Reader reader(source);
            Limits limits;
            limits.threads = threads;
            EXPECT_EQ(convert(
                          reader, png.size(), limits, [&](const ImageInfo&) -> ByteSink* { return &sink; }, *format),
                      Outcome::write_failed);
        }
}

// A bottom-up bitmap is turned over, so the PNG map shows the same way up;
// a top-down one is not. RLE8 and streams too.
TEST(Png, BitmapsOfBothOrdersMakeMapsTheRightWayUp) {
    Picture file_rows = random_picture(11, 8, 5, 4);  // as stored: the bottom row first
    Bmp s;
    s.width = 11;
    s.height = 8;
    s.rows = file_rows;
    Picture top_first = file_rows;
    std::reverse(top_first.begin(), top_first.end());
    for (bool size_known : {true, false}) {
        EXPECT_EQ(decode_png(convert_bytes(build(s), size_known, {}, png_format).out).rows, expected_map(top_first));
        Bmp down = s;
        down.height = -8;
        EXPECT_EQ(decode_png(convert_bytes(build(down), size_known, {}, png_format).out).rows, expected_map(file_rows));
    }
    Bmp rle;
    rle.width = 4;
    rle.height = 3;
    rle.compression = 1;
    rle.data = {4, 1, 0, 0, 4, 1, 0, 0, 2, 1, 2, 2, 0, 1};  // the top row differs
    EXPECT_EQ(decode_png(convert_bytes(build(rle), true, {}, png_format).out).rows,
              (Picture{{0, 255, 255}, {0, 0, 0}}));
}

// Stored rows of a bottom-up file are read backwards, a block at a time from
// the end: no bound on turning over applies. A stream is turned over in
// memory, within its bound. Rows of a third of a block make blocks of three
// rows, so block edges fall inside the picture; the last row lacks its padding.
TEST(Png, StoredBottomUpFilesAreReadBackwards) {
    const std::size_t w = block_bytes / 3 + 1;
    Picture file_rows = random_picture(w, 7, 3, 6);
    Bytes file = plain_bmp(file_rows);
    file.resize(file.size() - (4 - w % 4) % 4);
    Picture top_first = file_rows;
    std::reverse(top_first.begin(), top_first.end());
    Limits tight;
    tight.max_turned_pixels = 10;
    const Result backwards = convert_bytes(file, true, tight, png_format);
    ASSERT_EQ(backwards.outcome, Outcome::converted);
    EXPECT_EQ(decode_png(backwards.out).rows, expected_map(top_first));
    EXPECT_EQ(convert_bytes(file, false, tight, png_format).outcome, Outcome::too_large_to_turn);
    Limits roomy;
    roomy.max_pixels = std::uint64_t{1} << 30;
    EXPECT_EQ(decode_png(convert_bytes(file, false, roomy, png_format).out).rows, expected_map(top_first));
}

struct Refusal {
    const char* name;
    Bytes png;
    Outcome want;
};

// A PNG whose header declares w x h, with its checksum right.
Bytes declaring(std::uint32_t w, std::uint32_t h) {
    Bytes png = encode_png(flat(2, 2, 1), kinds[7].png);
    const std::size_t at = chunk_at(png, "IHDR");
    for (int i = 0; i < 4; ++i) {
        png[at + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        png[at + 12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    reseal_chunk(png, at);
    return png;
}

// A compressed image may declare the pixel bound or 1024 pixels for every
// byte of its file, whichever is more: at the edge of the second, the output
// is asked for; one byte less of file, the image is refused first.
TEST(Png, TheBoundOnDeclaredPixelsGrowsWithTheFile) {
    // 1025 x 262144 counts 1025 pixels a row (its output row has 1024 bytes):
    // 268697600 pixels, above 2^28, and 1024 for each of 262400 bytes.
    Bytes png = declaring(1025, 262144);
    ASSERT_LT(png.size(), 262400u);
    png.resize(262400);  // whatever lies behind IEND counts as the file's size
    for (std::size_t size : {std::size_t{262400}, std::size_t{262399}}) {
        SCOPED_TRACE(size);
        MemorySource source(png.data(), size);
        Reader reader(source);
        bool asked = false;
        const Outcome o = convert(reader, size, Limits{}, [&](const ImageInfo&) -> ByteSink* {
            asked = true;
            return nullptr;  // no output: the checks are what is tested
        });
        EXPECT_EQ(asked, size == 262400);
        EXPECT_EQ(o, size == 262400 ? Outcome::output_refused : Outcome::too_large_compressed);
    }
}

TEST(Png, RefusalsComeBeforeTheOutputIsOpened) {
    const Picture p = random_picture(6, 5, 2, 9);
    Bytes bad_header = encode_png(p, kinds[3].png);
    bad_header[chunk_at(bad_header, "IHDR") + 16] = 3;  // bit depth 3, checksum resealed
    reseal_chunk(bad_header, chunk_at(bad_header, "IHDR"));
    const Refusal cases[] = {
        {"RGB", encode_png(p, {SPNG_COLOR_TYPE_TRUECOLOR, 8, false}), Outcome::png_unsupported_colour},
        {"grey and alpha", encode_png(p, {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false}), Outcome::png_unsupported_colour},
        {"16-bit grey", encode_png(p, {SPNG_COLOR_TYPE_GRAYSCALE, 16, false}), Outcome::png_unsupported_depth},
        {"bit depth 3", bad_header, Outcome::png_bad_header},
        {"signature only", Bytes(bad_header.begin(), bad_header.begin() + 8), Outcome::png_cut_short},
        {"wider than the bound", declaring((1u << 23) + 1, 2), Outcome::too_wide},
        {"far more pixels than its file", declaring(16384, 16385), Outcome::too_large_compressed},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Format* f : {&bmp_format, &png_format}) {
            const Result r = convert_bytes(c.png, true, {}, *f);
            EXPECT_EQ(r.outcome, c.want);
            EXPECT_FALSE(r.opened);
        }
    }
    // One pixel wide or one row: a BMP holds the empty map, a PNG cannot.
    for (const Picture& thin : {flat(1, 5, 1), flat(5, 1, 1)}) {
        const Bytes png = encode_png(thin, kinds[3].png);
        EXPECT_EQ(convert_bytes(png).outcome, Outcome::converted);
        const Result r = convert_bytes(png, true, {}, png_format);
        EXPECT_EQ(r.outcome, Outcome::empty_map);
        EXPECT_FALSE(r.opened);
    }
}

TEST(Png, AnInterlacedImageIsHeldWithinItsBound) {
    const Bytes png = encode_png(random_picture(40, 30, 2, 2), kinds[9].png);
    // 30 rows of 5 packed bytes.
    expect_bound_edge(150, Outcome::png_interlaced_too_large, [&](std::uint64_t bound, Outcome& refusal) {
        MemorySource source(png.data(), png.size());
        Reader reader(source);
        Limits limits;
        limits.max_interlaced_bytes = bound;
        const Opened opened = png_format.open(Input{reader, nullptr, png.size()}, limits);
        refusal = opened.refusal;
        return opened.rows != nullptr;
    });
}

// Damage found after the output was opened: the run says what it is, and
// the program keeps no output (the outcome is not a complete one).
TEST(Png, DamageIsFoundAndNamed) {
    const Picture p = random_picture(64, 64, 256, 5);
    const Bytes good = encode_png(p, kinds[3].png);
    const std::size_t idat = chunk_at(good, "IDAT");
    Bytes bad_crc = good;  // the data intact, its checksum wrong
    bad_crc[idat + 8 + flip_be(&good[idat])] ^= 0x55;
    Bytes bad_zlib = good;  // the data wrong, its checksum made to match
    bad_zlib[idat + 8 + 20] ^= 0x55;
    reseal_chunk(bad_zlib, idat);
    Bytes bad_iend_crc = good;
    bad_iend_crc.back() ^= 1;
    const Refusal cases[] = {
        {"IDAT checksum", bad_crc, Outcome::png_bad_checksum},
        {"compressed data", bad_zlib, Outcome::png_damaged},
        {"cut in the pixels", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat + 200)),
         Outcome::png_cut_short},
        {"end mark's checksum", bad_iend_crc, Outcome::png_bad_checksum},
    };
    // An interlaced image is decoded whole when it is opened; what lies behind it is checked all the same.
    const Bytes interlaced = encode_png(p, kinds[10].png);
    Bytes interlaced_bad_iend = interlaced;
    interlaced_bad_iend.back() ^= 1;
    const Refusal late[] = {
        {"interlaced, no end mark", Bytes(interlaced.begin(), interlaced.end() - 12), Outcome::png_cut_short},
        {"interlaced, end mark's checksum", interlaced_bad_iend, Outcome::png_bad_checksum},
    };
    for (const Refusal& c : late) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert_bytes(c.png).outcome, c.want);
    }
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool size_known : {true, false}) {
            const Result r = convert_bytes(c.png, size_known);
            EXPECT_EQ(r.outcome, c.want);
            EXPECT_FALSE(output_complete(r.outcome));
        }
    }
}

}  // namespace
}  // namespace veldr::test
