// PNG inputs of every kind read, PNG maps written, and every refusal and
// damage found: against the border-map oracle, fixtures made by libspng.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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
            // zlib checks the stream's own checksum; every row has the same
            // filter type, none or up (the row above subtracted).
            const auto [stream, chunks] = image_data(r.out);
            EXPECT_GT(chunks, w * h > 300000 ? 2 : 1);
            uLongf size = static_cast<uLongf>(w * (h - 1));  // a filter byte and w - 1 pixels a row
            Bytes raw(size);
            ASSERT_EQ(uncompress(raw.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
            ASSERT_EQ(size, raw.size());
            const Picture want = expected_map(p);
            const std::uint8_t filter = raw[0];
            EXPECT_TRUE(filter == 0 || filter == 2);
            for (std::size_t y = 0; y + 1 < h; ++y) {
                EXPECT_EQ(raw[y * w], filter);
                Bytes row(raw.begin() + static_cast<std::ptrdiff_t>(y * w + 1),
                          raw.begin() + static_cast<std::ptrdiff_t>((y + 1) * w));
                for (std::size_t x = 0; filter == 2 && y > 0 && x < row.size(); ++x)
                    row[x] = static_cast<std::uint8_t>(row[x] + want[y - 1][x]);
                EXPECT_EQ(row, want[y]);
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

// A compressed image of 8-bit samples may declare the pixel bound or
// pixels_per_input_byte pixels for every byte of its file, whichever is more:
// at the edge of the second, the output is asked for; one byte less of file,
// the image is refused first.
TEST(Png, TheBoundOnDeclaredPixelsGrowsWithTheFile) {
    // 1025 x 262144 counts 1025 pixels a row (its output row has 1024 bytes):
    // 268697600 pixels, above 2^28.
    const std::uint64_t counted = std::uint64_t{1025} * 262144;
    const std::size_t edge =
        static_cast<std::size_t>((counted + bounds::pixels_per_input_byte - 1) / bounds::pixels_per_input_byte);
    Bytes png = declaring(1025, 262144);
    ASSERT_LT(png.size(), edge);
    png.resize(edge);  // whatever lies behind IEND counts as the file's size
    for (std::size_t size : {edge, edge - 1}) {
        SCOPED_TRACE(size);
        MemorySource source(png.data(), size);
        Reader reader(source);
        bool asked = false;
        const Outcome o = convert(reader, size, Limits{}, [&](const ImageInfo&) -> ByteSink* {
            asked = true;
            return nullptr;  // no output: the checks are what is tested
        });
        EXPECT_EQ(asked, size == edge);
        EXPECT_EQ(o, size == edge ? Outcome::output_refused : Outcome::too_large_compressed);
    }
}

// A greyscale PNG declaring w x h samples of the bits given, holding the
// zlib stream of a blank image of w x rows as zlib packs it best (1029:1).
Bytes blank_at_zlibs_best(std::uint32_t w, std::uint32_t h, int bits, std::uint32_t rows) {
    Bytes png = declaring(w, h);
    png[chunk_at(png, "IHDR") + 16] = static_cast<std::uint8_t>(bits);
    reseal_chunk(png, chunk_at(png, "IHDR"));
    const Bytes scanlines(std::size_t{rows} * (1 + (std::size_t{w} * static_cast<unsigned>(bits) + 7) / 8), 0);
    Bytes stream(compressBound(static_cast<uLong>(scanlines.size())));
    uLongf n = static_cast<uLongf>(stream.size());
    if (compress2(stream.data(), &n, scanlines.data(), static_cast<uLong>(scanlines.size()), Z_BEST_COMPRESSION) !=
        Z_OK)
        throw std::runtime_error("not deflated");
    stream.resize(n);
    return rebuilt_png(png, {}, {}, &stream);
}

// Deflate packs a byte of samples at most 1032:1, and a byte of 1-bit
// samples holds eight pixels: blank images as zlib packs them best convert,
// 8-bit and 1-bit alike, where the file's size and not the fixed pixel bound
// decides; the 1-bit one declaring 64 times its rows is refused unread.
TEST(Png, BlankImagesConvertAtDeflatesBest) {
    Limits file_decides;
    file_decides.max_pixels = std::uint64_t{1} << 16;
    for (int bits : {8, 1}) {
        SCOPED_TRACE(bits);
        const Bytes blank = blank_at_zlibs_best(8192, 4096, bits, 4096);
        ASSERT_GT(8192.0 * 4096 / static_cast<double>(blank.size()), 1024);
        const Result r = convert_bytes(blank, true, file_decides);
        ASSERT_EQ(r.outcome, Outcome::converted);
        EXPECT_TRUE(std::all_of(r.out.begin() + 1078, r.out.end(), [](std::uint8_t b) { return b == 0; }));
    }
    const Bytes taller = blank_at_zlibs_best(8192, 4096 * 64, 1, 4096);
    const Result r = convert_bytes(taller, true, file_decides);
    EXPECT_EQ(r.outcome, Outcome::too_large_packed);
    EXPECT_FALSE(r.opened);
}

struct EndlessCase {
    const char* name;
    Bytes head;     // head: the start of a PNG
    Bytes pattern;  // pattern: what follows it for ever
};

// A stream that goes on past what its image could need ends at its bound,
// having read no more than the bound and one read-ahead block: endless empty
// image data chunks, empty stored blocks in one, chunks of no known kind
// before the image data or after it.
TEST(Png, EndlessStreamsEndAtTheirBound) {
    Limits limits;
    limits.max_png_side_bytes = std::uint64_t{1} << 20;
    const Bytes png = encode_png(flat(2, 2, 1), kinds[7].png);
    const Bytes head(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(chunk_at(png, "IDAT")));
    const Bytes image(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(chunk_at(png, "IEND")));
    Bytes stored_blocks = head;  // an image data chunk as long as a chunk may be, a zlib header, then the blocks
    stored_blocks.insert(stored_blocks.end(), {0x7f, 0xff, 0xff, 0xff, 'I', 'D', 'A', 'T', 0x78, 0x01});
    const Bytes unknown = png_chunk("ruSt", Bytes(20, 7));
    const EndlessCase cases[] = {
        {"empty image data chunks", head, png_chunk("IDAT", Bytes{})},
        {"empty stored blocks", stored_blocks, {0, 0, 0, 0xff, 0xff}},
        {"chunks of no known kind before the image data", head, unknown},
        {"chunks of no known kind after the image", image, unknown},
    };
    const std::uint64_t scanlines = 2 * (1 + 2);  // two rows of two samples, each behind its filter byte
    const std::uint64_t bound = limits.max_png_side_bytes + 2 * scanlines;
    for (const EndlessCase& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessSource source(c.head, c.pattern);
        Reader reader(source);
        MemorySink sink;
        const Outcome o = convert(reader, std::nullopt, limits, [&](const ImageInfo&) -> ByteSink* { return &sink; });
        EXPECT_EQ(o, Outcome::png_too_long);
        EXPECT_GT(source.served, bound);
        EXPECT_LE(source.served, bound + (1u << 16) + c.pattern.size());
    }
}

TEST(Png, RefusalsComeBeforeTheOutputIsOpened) {
    const Picture p = random_picture(6, 5, 2, 9);
    Bytes bad_header = encode_png(p, kinds[3].png);
    bad_header[chunk_at(bad_header, "IHDR") + 16] = 3;  // bit depth 3, checksum resealed
    reseal_chunk(bad_header, chunk_at(bad_header, "IHDR"));
    const Refusal cases[] = {
        {"RGB of 16 bits", encode_png(p, {SPNG_COLOR_TYPE_TRUECOLOR, 16, false}), Outcome::png_unsupported_colour},
        {"grey and alpha", encode_png(p, {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false}), Outcome::png_unsupported_colour},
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

// The filter byte of every scanline of a PNG, pass after pass when it is
// interlaced: what the file really stores.
std::vector<int> scanline_filters(const Bytes& png) {
    const std::size_t at = chunk_at(png, "IHDR") + 8;
    const std::uint32_t w = flip_be(&png[at]), h = flip_be(&png[at + 4]);
    const unsigned bits = png[at + 8];
    struct Pass {
        std::uint32_t x0, y0, dx, dy;
    };
    std::vector<Pass> passes = {{0, 0, 1, 1}};
    if (png[at + 12] != 0)
        passes = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::vector<std::pair<std::size_t, std::size_t>> shapes;  // bytes a scanline, scanlines
    std::size_t total = 0;
    for (const Pass& p : passes) {
        const std::size_t pw = w > p.x0 ? (w - p.x0 + p.dx - 1) / p.dx : 0,
                          ph = h > p.y0 ? (h - p.y0 + p.dy - 1) / p.dy : 0;
        if (pw == 0 || ph == 0) continue;
        shapes.emplace_back(1 + (pw * bits + 7) / 8, ph);
        total += shapes.back().first * ph;
    }
    const Bytes stream = zlib_stream(png);
    Bytes raw(total);
    uLongf size = static_cast<uLongf>(total);
    EXPECT_EQ(uncompress(raw.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    std::vector<int> filters;
    std::size_t from = 0;
    for (const auto& [bytes, lines] : shapes)
        for (std::size_t i = 0; i < lines; ++i, from += bytes) filters.push_back(raw[from]);
    return filters;
}

// A picture of ramps across, rows repeated, ramps down and noise, which the
// encoder's own choice of filters stores with several filters.
Picture textured(std::size_t w, std::size_t h, unsigned levels, unsigned seed) {
    const Picture noise = random_picture(w, h, levels, seed);
    Picture p(h, Bytes(w));
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t j = 0; j < w; ++j) {
            const std::size_t ramp[] = {j, r > 0 ? p[r - 1][j] : j, r * 3 + j / 8, noise[r][j]};
            p[r][j] = static_cast<std::uint8_t>(ramp[r % 4] % levels);
        }
    return p;
}

// The image data's checksum is made again from the rows: with every filter,
// on packed and whole-byte rows, interlaced or not, rows wider than the slices
// it is made in, a file that is whole still converts to the oracle's map.
TEST(Png, EveryFilterMakesTheChecksumTheFileHolds) {
    const std::pair<int, int> choices[] = {
        {SPNG_FILTER_CHOICE_NONE, SPNG_FILTER_NONE},   {SPNG_FILTER_CHOICE_SUB, SPNG_FILTER_SUB},
        {SPNG_FILTER_CHOICE_UP, SPNG_FILTER_UP},       {SPNG_FILTER_CHOICE_AVG, SPNG_FILTER_AVERAGE},
        {SPNG_FILTER_CHOICE_PAETH, SPNG_FILTER_PAETH}, {SPNG_FILTER_CHOICE_ALL, -1}};
    const std::pair<std::size_t, std::size_t> shapes[] = {{37, 11}, {40000, 3}};
    for (const Kind& k : kinds)
        for (const auto& [choice, filter] : choices)
            for (const auto& [w, h] : shapes) {
                SCOPED_TRACE(::testing::Message() << k.name << ", filters " << choice << ", " << w << " x " << h);
                PngKind kind = k.png;
                kind.filters = choice;
                const Picture p = textured(w, h, 1u << kind.bits, static_cast<unsigned>(choice + kind.bits));
                const Bytes png = encode_png(p, kind);
                const std::vector<int> stored = scanline_filters(png);
                if (filter >= 0) {
                    ASSERT_EQ(std::count(stored.begin(), stored.end(), filter),
                              static_cast<std::ptrdiff_t>(stored.size()));
                } else if (h > 10) {  // the encoder's choice: filters change from scanline to scanline
                    ASSERT_GE(std::set<int>(stored.begin(), stored.end()).size(), 3u);
                }
                for (bool size_known : {true, false}) {
                    const Result r = convert_bytes(png, size_known);
                    ASSERT_EQ(r.outcome, Outcome::converted);
                    EXPECT_EQ(top_down_rows(r.out, w - 1, h - 1), expected_map(p));
                }
            }
}

// An interlaced image is put together from its passes: every small shape,
// every packed size, where some passes are empty and others one pixel.
TEST(Png, InterlacedImagesOfEveryShapeReadAsTheirRows) {
    for (int bits : {1, 2, 4, 8})
        for (std::size_t w = 2; w <= 10; ++w)
            for (std::size_t h = 2; h <= 10; ++h) {
                SCOPED_TRACE(::testing::Message() << bits << " bits, " << w << " x " << h);
                const Picture p = random_picture(w, h, 1u << bits, static_cast<unsigned>(w * 16 + h));
                const Result r = convert_bytes(encode_png(p, {SPNG_COLOR_TYPE_INDEXED, bits, true}));
                ASSERT_EQ(r.outcome, Outcome::converted);
                EXPECT_EQ(top_down_rows(r.out, w - 1, h - 1), expected_map(p));
            }
}

// n kept chunks of every kind that is kept: text of the three kinds, sPLT,
// and one eXIf where n allows.
Bytes kept_chunks(std::size_t n, std::size_t first) {
    std::vector<Bytes> chunks;
    for (std::size_t i = first; i < first + n; ++i) {
        const std::string name = "n" + std::to_string(i);
        switch (i % 5) {
            case 0: chunks.push_back(png_chunk("tEXt", name + std::string(1, '\0') + "text")); break;
            case 1: chunks.push_back(png_chunk("iTXt", name + std::string(5, '\0') + "text")); break;
            case 2:
                chunks.push_back(png_chunk("sPLT", name + std::string(1, '\0') + "\x08" + std::string(6, 'p')));
                break;
            case 3: chunks.push_back(png_chunk("tEXt", name + std::string(1, '\0'))); break;
            default: {
                Bytes z(name.begin(), name.end());
                z.insert(z.end(), {0, 0});
                const Bytes text = {'h', 'i'};
                Bytes packed(64);
                uLongf size = static_cast<uLongf>(packed.size());
                compress(packed.data(), &size, text.data(), static_cast<uLong>(text.size()));
                z.insert(z.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
                chunks.push_back(png_chunk("zTXt", z));
            }
        }
    }
    return joined(chunks);
}

// A PNG of the picture as the kind says, for the cases below.
struct Base {
    const char* name;
    Picture picture;
    Bytes png;
};

std::vector<Base> bases() {
    const Picture p = random_picture(29, 17, 16, 11);
    return {{"plain", p, encode_png(p, kinds[2].png)}, {"interlaced", p, encode_png(p, kinds[8].png)}};
}

// Chunks of every kind around the image, and image data in chunks of any
// size, the zlib checksum in a chunk of its own: a whole file converts, as
// a file and as a stream.
TEST(Png, AWholeFileConvertsWhateverItsChunks) {
    const Bytes before = joined({png_chunk("tEXt", std::string("Title\0a map", 11)), kept_chunks(7, 0),
                                 png_chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9)),
                                 png_chunk("prVt", std::string("private"))});
    const Bytes after =
        joined({kept_chunks(5, 100), png_chunk("tIME", std::string("\x07\xe9\x01\x02\x03\x04\x05", 7))});
    for (const Base& b : bases()) {
        const Bytes stream = zlib_stream(b.png);
        const struct {
            const char* name;
            Bytes png;
        } cases[] = {
            {"chunks around the image", rebuilt_png(b.png, before, after)},
            {"image data a byte a chunk", rebuilt_png(b.png, before, after, &stream, 1)},
            {"the checksum in a chunk of its own", rebuilt_png(b.png, before, after, &stream, stream.size() - 4)},
            {"999 kept chunks and one", rebuilt_png(b.png, kept_chunks(999, 0), kept_chunks(1, 999))},
            {"5000 chunks of a kind not kept",
             rebuilt_png(b.png, joined(std::vector<Bytes>(5000, png_chunk("prVt", std::string("x")))), {})},
        };
        for (const auto& c : cases)
            for (bool size_known : {true, false}) {
                SCOPED_TRACE(::testing::Message() << b.name << ", " << c.name << (size_known ? "" : ", a stream"));
                const Result r = convert_bytes(c.png, size_known);
                ASSERT_EQ(r.outcome, Outcome::converted);
                EXPECT_EQ(top_down_rows(r.out, 28, 16), expected_map(b.picture));
            }
    }
}

// Damage anywhere is damage, a file cut short is cut short: in the chunks in
// front of the image, behind it, at its end mark, in its zlib checksum; in a
// plain image, whose rows are decoded as the pass asks, and in an interlaced
// one, decoded whole when it is opened. Found in front of the image, the
// output is never opened; found later, none is kept.
TEST(Png, DamageAnywhereIsDamage) {
    Bytes bad_text = png_chunk("tEXt", std::string("Comment\0hello", 13));
    bad_text.back() ^= 1;
    Bytes bad_ztxt = kept_chunks(1, 4);
    bad_ztxt[bad_ztxt.size() - 2] ^= 0x40;
    Bytes bad_phys = png_chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9));
    bad_phys.back() ^= 0x80;
    for (const Base& b : bases()) {
        const Bytes stream = zlib_stream(b.png);
        const Bytes no_checksum(stream.begin(), stream.end() - 4);
        Bytes wrong_checksum = stream;
        wrong_checksum.back() ^= 1;
        struct Case {
            std::string name;
            Bytes png;
            Outcome want;
            bool in_front;  // found in front of the image data
        };
        std::vector<Case> cases = {
            {"text in front, its checksum wrong", rebuilt_png(b.png, bad_text, {}), Outcome::png_bad_checksum, true},
            {"pHYs in front, its checksum wrong", rebuilt_png(b.png, bad_phys, {}), Outcome::png_bad_checksum, true},
            {"text behind, its checksum wrong", rebuilt_png(b.png, {}, bad_text), Outcome::png_bad_checksum, false},
            {"zTXt behind, its checksum wrong", rebuilt_png(b.png, {}, bad_ztxt), Outcome::png_bad_checksum, false},
            {"no end mark", Bytes(b.png.begin(), b.png.end() - 12), Outcome::png_cut_short, false},
            {"no zlib checksum", rebuilt_png(b.png, {}, {}, &no_checksum), Outcome::png_bad_checksum, false},
            {"no zlib checksum, a byte a chunk", rebuilt_png(b.png, {}, {}, &no_checksum, 1), Outcome::png_bad_checksum,
             false},
            {"zlib checksum wrong", rebuilt_png(b.png, {}, {}, &wrong_checksum), Outcome::png_bad_checksum, false},
            {"zlib checksum wrong, in a chunk of its own",
             rebuilt_png(b.png, {}, {}, &wrong_checksum, stream.size() - 4), Outcome::png_bad_checksum, false},
        };
        for (std::size_t cut = 1; cut <= 4; ++cut)
            cases.push_back({"end mark's checksum " + std::to_string(cut) + " bytes short",
                             Bytes(b.png.begin(), b.png.end() - static_cast<std::ptrdiff_t>(cut)),
                             Outcome::png_cut_short, false});
        for (const Case& c : cases)
            for (bool size_known : {true, false}) {
                SCOPED_TRACE(::testing::Message() << b.name << ", " << c.name << (size_known ? "" : ", a stream"));
                const Result r = convert_bytes(c.png, size_known);
                EXPECT_EQ(r.outcome, c.want);
                EXPECT_EQ(r.opened, !c.in_front);
                EXPECT_FALSE(output_complete(r.outcome));
            }
    }
}

// What libspng keeps is bounded: a compressed text that expands past its
// bound, texts each within it that together pass what is kept, more kept
// chunks than the bound; each said for what it is, in front of the image
// (refused before the output is opened) or behind it (no output kept).
TEST(Png, KeptChunksAreBoundedInSizeAndNumber) {
    const Bytes bomb = ztxt_of_zeros(std::uint64_t{2} * bounds::max_text_chunk);
    ASSERT_LT(bomb.size(), 64u << 10);  // a few KB for a text of tens of MB
    const Bytes at_bound = ztxt_of_zeros(bounds::max_text_chunk),
                past_bound = ztxt_of_zeros(bounds::max_text_chunk + 1);
    const std::size_t within = bounds::max_text_chunk - (1u << 20);
    const Bytes large = ztxt_of_zeros(within);
    const std::size_t fit = bounds::max_chunk / within;  // as many as fit, with room for their bookkeeping
    std::vector<Bytes> one_too_many(fit + 1, large);
    const Bytes many_small = joined(std::vector<Bytes>(100000, png_chunk("tEXt", std::string("key\0v", 5))));
    ASSERT_EQ(many_small.size(), 1700000u);
    for (const Base& b : bases()) {
        const struct {
            const char* name;
            Bytes png;
            Outcome want;
            bool in_front;
        } cases[] = {
            {"a zTXt of just its bound", rebuilt_png(b.png, at_bound, {}), Outcome::converted, false},
            {"a zTXt one byte past its bound", rebuilt_png(b.png, past_bound, {}), Outcome::png_text_too_large, true},
            {"a zTXt far past its bound in front", rebuilt_png(b.png, bomb, {}), Outcome::png_text_too_large, true},
            {"a zTXt far past its bound behind", rebuilt_png(b.png, {}, bomb), Outcome::png_text_too_large, false},
            {"as many large texts as are kept", rebuilt_png(b.png, joined(std::vector<Bytes>(fit, large)), {}),
             Outcome::converted, false},
            {"one large text more", rebuilt_png(b.png, joined(one_too_many), {}), Outcome::png_text_too_large, true},
            {"1001 kept chunks in front", rebuilt_png(b.png, kept_chunks(1001, 0), {}), Outcome::png_too_many_chunks,
             true},
            {"1001 kept chunks, the last behind", rebuilt_png(b.png, kept_chunks(1000, 0), kept_chunks(1, 1000)),
             Outcome::png_too_many_chunks, false},
            {"100,000 text chunks in front", rebuilt_png(b.png, many_small, {}), Outcome::png_too_many_chunks, true},
            {"100,000 text chunks behind", rebuilt_png(b.png, {}, many_small), Outcome::png_too_many_chunks, false},
        };
        for (const auto& c : cases)
            for (bool size_known : {true, false}) {
                SCOPED_TRACE(::testing::Message() << b.name << ", " << c.name << (size_known ? "" : ", a stream"));
                const Result r = convert_bytes(c.png, size_known);
                EXPECT_EQ(r.outcome, c.want);
                EXPECT_EQ(r.opened, !c.in_front);
                if (c.want == Outcome::converted) {
                    EXPECT_EQ(top_down_rows(r.out, 28, 16), expected_map(b.picture));
                }
            }
    }
}

// 16-bit greyscale, plain and interlaced, compared as whole labels: values
// whose bytes are each other's reversed differ, labels at both ends of the
// range sit side by side, and a nodata label is read in the file's order.
TEST(Png, SixteenBitLabelsAreWholeValues) {
    const std::uint16_t pool[] = {0x0102, 0x0201, 0, 65535, 0x0101, 300};
    std::mt19937 rng(21);
    std::vector<std::vector<std::uint16_t>> labels(23, std::vector<std::uint16_t>(37));
    for (auto& row : labels)
        for (auto& v : row) v = pool[rng() % 6];
    for (bool interlaced : {false, true})
        for (const std::optional<std::int64_t>& nodata :
             {std::optional<std::int64_t>(), std::optional<std::int64_t>(0x0201)}) {
            SCOPED_TRACE(::testing::Message() << (interlaced ? "interlaced" : "plain") << (nodata ? ", nodata" : ""));
            const Bytes png = encode_png16(labels, interlaced);
            MemorySource source(png.data(), png.size());
            Reader reader(source);
            MemorySink sink;
            ConvertOptions settings;
            settings.nodata = nodata;
            ASSERT_EQ(convert(
                          reader, png.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; },
                          bmp_format, &source, settings),
                      Outcome::converted);
            // Top row first: a top-down bitmap.
            ASSERT_EQ(output_rows(sink.bytes, 36, 22), expected_map(labels, nodata));
            // More labels that draw no border, read in the file's order as nodata is: 0x0102 is not 0x0201.
            MemorySource again(png.data(), png.size());
            Reader second(again);
            MemorySink more;
            settings.more_nodata = {0x0102, 65535};
            ASSERT_EQ(convert(
                          second, png.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return &more; },
                          bmp_format, &again, settings),
                      Outcome::converted);
            std::vector<std::uint16_t> ignored = {0x0102, 65535};
            if (nodata) ignored.push_back(static_cast<std::uint16_t>(*nodata));
            ASSERT_EQ(output_rows(more.bytes, 36, 22), expected_map(labels, ignored));
        }
    // Its rows count twice an 8-bit row's bytes against the bound on a compressed input's rows.
    const Bytes wide = encode_png16(std::vector<std::vector<std::uint16_t>>(2, std::vector<std::uint16_t>(600)), false);
    Limits tight;
    tight.max_row_width = 2 * 1199;  // rows of compressed input: 1199 bytes
    EXPECT_EQ(convert_bytes(wide, true, tight).outcome, Outcome::too_wide);
    tight.max_row_width = 2 * 1200;
    EXPECT_EQ(convert_bytes(wide, true, tight).outcome, Outcome::converted);
}

}  // namespace
}  // namespace veldr::test
