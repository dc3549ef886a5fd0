// A TIFF's rows decoded ahead in bands on several threads and streamed to
// the pass: against the rows of the one-thread stream, the plain 2 x 2
// comparison of the labels written, and the maps the one-thread run writes;
// and the threads of a run, all the one pool's, counted while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "checks.hpp"
#include "core/cpu.hpp"
#include "driver/convert.hpp"
#include "pass/parallel_rows.hpp"
#include "tiff/tiff.hpp"
#include "tiff_support.hpp"

#ifdef VELDR_PNG
#include "png/format.hpp"
#include "png_support.hpp"
#endif

namespace veldr::test {
namespace {

namespace fs = std::filesystem;

// The maps a file can be converted to, by their names.
std::vector<std::string> map_names() {
#ifdef VELDR_PNG
    return {"map.tif", "map.png"};
#else
    return {"map.tif"};
#endif
}

class ParallelTiff : public FolderTest {};

// Opened: a TIFF held in memory and opened.
struct OpenTiff {
    explicit OpenTiff(const Bytes& tiff) : bytes(tiff), source(bytes.data(), bytes.size()), reader(source) {
        image = tiff_format.open(Input{reader, &source, bytes.size()}, Limits{});
    }
    Bytes bytes;
    MemorySource source;
    Reader reader;
    Opened image;
};

TiffKind strips(int bits, int compression, std::uint32_t rows, bool bottom_up = false) {
    TiffKind k;
    k.bits = bits;
    k.photometric = PHOTOMETRIC_MINISBLACK;
    k.compression = compression;
    k.rows_per_strip = rows;
    k.bottom_up = bottom_up;
    return k;
}

// Uncompressed strips written last first: decoded through libtiff, as strips
// that lie one after another in order are not.
TiffKind backwards(TiffKind k) {
    k.strips_backwards = true;
    return k;
}

TiffKind tiles(int bits, int compression, std::uint32_t side, std::uint32_t length) {
    TiffKind k = strips(bits, compression, 0);
    k.tile = side;
    k.tile_length = length;
    return k;
}

struct Layout {
    const char* name;
    TiffKind tiff;
};

const Layout layouts[] = {
    {"8-bit Deflate tiles of 16 x 16", tiles(8, COMPRESSION_ADOBE_DEFLATE, 16, 16)},
    {"8-bit LZW tiles of 32 x 48, past the image", tiles(8, COMPRESSION_LZW, 32, 48)},
    {"16-bit Deflate tiles of 16 x 32", tiles(16, COMPRESSION_ADOBE_DEFLATE, 16, 32)},
    {"8-bit Deflate strips of 3 rows", strips(8, COMPRESSION_ADOBE_DEFLATE, 3)},
    {"8-bit uncompressed strips of 1 row, written last first", backwards(strips(8, COMPRESSION_NONE, 1))},
    {"8-bit Deflate strips of 7 rows, bottom-left", strips(8, COMPRESSION_ADOBE_DEFLATE, 7, true)},
    {"16-bit Deflate strips of 5 rows", strips(16, COMPRESSION_ADOBE_DEFLATE, 5)},
    {"16-bit LZW strips of 6 rows, bottom-left", strips(16, COMPRESSION_LZW, 6, true)},
};

// Every row, and two past the last, from source, fill after fill of count rows.
Bytes all_rows(RowSource& source, std::uint64_t height, std::size_t count) {
    const std::size_t stride = source.stride();
    Bytes rows(static_cast<std::size_t>(height + 2) * stride, 0xee);
    for (std::uint64_t r = 0; r < height + 2; r += count) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, height + 2 - r));
        source.fill(rows.data() + r * stride, n);
    }
    source.finish();
    return rows;
}

// The bytes two slots of one strip each take with their decoders, beside the image's own decoder.
std::uint64_t two_slots(const Opened& image) {
    const std::uint64_t decoder = image.bands->decoder_bytes();
    return 2 * (std::uint64_t{image.bands->band_rows()} * image.rows->stride() + decoder) + decoder;
}

// The rows in the description's order, bottom-left files too, whatever the
// threads and the fills, are those of the one-thread stream, and 0 past the last.
TEST_F(ParallelTiff, TheRowsOfTheOneThreadStream) {
    for (const Layout& l : layouts) {
        const Picture p = random_picture(70, 101, 1u << std::min(l.tiff.bits, 8), 3);
        write_tiff(dir / "in.tif", p, l.tiff);
        const Bytes tiff = file_bytes(dir / "in.tif");
        OpenTiff plain(tiff);
        ASSERT_NE(plain.image.rows, nullptr) << l.name;
        const std::uint64_t height = plain.image.info.height;
        const Bytes want = all_rows(*plain.image.rows, height, 1);
        ASSERT_EQ(plain.image.rows->status(), Outcome::converted);
        const std::size_t stride = plain.image.rows->stride();
        EXPECT_EQ(Bytes(want.end() - static_cast<std::ptrdiff_t>(2 * stride), want.end()), Bytes(2 * stride, 0));
        for (const unsigned threads : {2u, 3u, 8u})
            for (const std::size_t count : {std::size_t{1}, std::size_t{4}, std::size_t{13}, std::size_t{200}}) {
                SCOPED_TRACE(std::string(l.name) + ", " + std::to_string(threads) + " threads, fills of " +
                             std::to_string(count));
                OpenTiff t(tiff);
                ASSERT_NE(t.image.bands, nullptr);
                // Room for just two slots of a strip each, or for every thread.
                const std::uint64_t room = threads == 3 ? two_slots(t.image) : Limits{}.max_band_bytes;
                std::unique_ptr<ParallelRows> ahead =
                    ParallelRows::make(*t.image.bands, stride, height, threads, room, threads == 3 ? 1 : 1u << 20);
                ASSERT_NE(ahead, nullptr);
                EXPECT_EQ(ahead->stride(), stride);
                EXPECT_TRUE(all_rows(*ahead, height, count) == want);
                EXPECT_EQ(ahead->status(), Outcome::converted);
            }
    }
}

// Bands that two slots cannot hold, or one thread, or a single band, are not
// decoded ahead; the run streams them as before, to the same map.
TEST_F(ParallelTiff, BandsTooLargeForTwoSlotsStream) {
    const Picture p = random_picture(90, 80, 4, 8);
    write_tiff(dir / "in.tif", p, strips(8, COMPRESSION_ADOBE_DEFLATE, 20));
    const Bytes tiff = file_bytes(dir / "in.tif");
    OpenTiff t(tiff);
    ASSERT_NE(t.image.bands, nullptr);
    const std::size_t stride = t.image.rows->stride();
    const std::uint64_t two = two_slots(t.image);
    EXPECT_EQ(ParallelRows::make(*t.image.bands, stride, 80, 4, two - 1, 1), nullptr);
    EXPECT_NE(ParallelRows::make(*t.image.bands, stride, 80, 4, two, 1), nullptr);
    EXPECT_EQ(ParallelRows::make(*t.image.bands, stride, 80, 1, two, 1), nullptr);
    EXPECT_EQ(ParallelRows::make(*t.image.bands, stride, 20, 4, two, 1), nullptr);  // the first strip alone

    Limits tight;
    tight.threads = 4;
    tight.max_band_bytes = two - 1;  // a band fits, two slots do not
    const Result r = convert_bytes(tiff, true, tight, tiff_format);
    ASSERT_EQ(r.outcome, Outcome::converted);
    save_all(dir / "map.tif", r.out);
    EXPECT_TRUE(read_tiff(dir / "map.tif").rows == expected_map(p));
}

// Strips: rows of an image in strips of strip_rows, the first one first_rows
// (a bottom-left file's short last strip), each row's bytes made from its
// number; every decode() asked of its decoders is recorded.
class Strips final : public BandedRows {
public:
    Strips(std::uint32_t strip_rows, std::uint32_t first_rows, std::uint64_t height, std::size_t stride)
        : strip_rows_(strip_rows), first_rows_(first_rows), height_(height), stride_(stride) {}
    std::uint32_t band_rows() const override { return strip_rows_; }
    std::uint32_t first_band_rows() const override { return first_rows_; }
    std::uint64_t decoder_bytes() const override { return 0; }
    std::unique_ptr<BandDecoder> decoder() override { return std::make_unique<Decoder>(*this); }
    // The bytes of row r.
    std::uint8_t byte(std::uint64_t r, std::size_t i) const { return static_cast<std::uint8_t>(r * 7 + i * 3 + 1); }
    // Whether row r begins a strip, or is the end of the image.
    bool strip_edge(std::uint64_t r) const {
        return r == 0 || r == height_ || (r >= first_rows_ && (r - first_rows_) % strip_rows_ == 0);
    }
    std::atomic<std::uint64_t> calls{0};    // calls: decode() calls so far
    std::atomic<bool> off_edge{false};      // off_edge: a decode() began or ended inside a strip
    std::atomic<std::uint64_t> decoded{0};  // decoded: rows decoded so far

private:
    struct Decoder final : BandDecoder {
        explicit Decoder(Strips& image) : s(image) {}
        Outcome decode(std::uint64_t first, std::size_t count, std::uint8_t* dst, std::size_t stride) override {
            ++s.calls;
            s.decoded += count;
            if (!s.strip_edge(first) || !s.strip_edge(first + count)) s.off_edge = true;
            for (std::size_t r = 0; r < count; ++r)
                for (std::size_t i = 0; i < s.stride_; ++i) dst[r * stride + i] = s.byte(first + r, i);
            return Outcome::converted;
        }
        Strips& s;
    };
    std::uint32_t strip_rows_, first_rows_;
    std::uint64_t height_;
    std::size_t stride_;
};

// Many small strips are handed between threads in bands of about
// ParallelRows::default_band_bytes of whole strips, not a strip at a time, which
// cost a handover for every strip: 2,000,000 strips of one row took 17 s
// on 15 threads against 0.2 s on one. Small images still give every thread bands.
TEST(ParallelBands, ManySmallStripsAreDecodedInBandsOfWholeStrips) {
    struct Case {
        std::uint32_t strip_rows, first_rows;
        std::uint64_t height;
        std::size_t stride;
        unsigned threads;
    };
    for (const Case& c : {Case{1, 1, 200000, 16, 4}, Case{3, 2, 300001, 10, 8}, Case{5, 5, 333, 7, 3}}) {
        SCOPED_TRACE(std::to_string(c.height) + " rows in strips of " + std::to_string(c.strip_rows));
        Strips image(c.strip_rows, c.first_rows, c.height, c.stride);
        std::unique_ptr<ParallelRows> ahead =
            ParallelRows::make(image, c.stride, c.height, c.threads, Limits{}.max_band_bytes);
        ASSERT_NE(ahead, nullptr);
        const Bytes rows = all_rows(*ahead, c.height, 1000);
        bool same = true;
        for (std::uint64_t r = 0; r < c.height && same; ++r)
            for (std::size_t i = 0; i < c.stride; ++i) same = same && rows[r * c.stride + i] == image.byte(r, i);
        EXPECT_TRUE(same);
        EXPECT_EQ(image.decoded.load(), c.height);
        EXPECT_FALSE(image.off_edge.load());
        const std::uint64_t strips = (c.height - c.first_rows + c.strip_rows - 1) / c.strip_rows + 1;
        const std::uint64_t bands = (c.height * c.stride + ParallelRows::default_band_bytes - 1) / ParallelRows::default_band_bytes;
        // About band_bytes a band, yet two at least for each thread while there are strips enough.
        EXPECT_LE(image.calls.load(), std::max<std::uint64_t>(bands, 2 * c.threads) + 2);
        EXPECT_GE(image.calls.load(), std::min<std::uint64_t>(strips, 2 * c.threads));
    }
}

// Counted: an image's bands whose decoders are counted as they are made.
struct Counted final : BandedRows {
    explicit Counted(BandedRows& image) : of(image) {}
    std::uint32_t band_rows() const override { return of.band_rows(); }
    std::uint32_t first_band_rows() const override { return of.first_band_rows(); }
    std::uint64_t decoder_bytes() const override { return of.decoder_bytes(); }
    std::unique_ptr<BandDecoder> decoder() override {
        ++made;
        return of.decoder();
    }
    BandedRows& of;
    unsigned made = 0;  // made: decoders made so far
};

// Each libtiff handle loads the offset and byte count of every strip: the
// threads' decoders are bounded with them, the image's own handle among
// them, so a file of many small strips gets only the decoders whose arrays
// fit (nine handles of 2,000,000 strips took 302 MB).
TEST_F(ParallelTiff, EachDecodersStripArraysCountAgainstTheBound) {
    const std::uint32_t height = 20000;
    const Picture p = random_picture(8, height, 4, 5);
    write_tiff(dir / "in.tif", p, backwards(strips(8, COMPRESSION_NONE, 1)));
    const Bytes tiff = file_bytes(dir / "in.tif");
    OpenTiff t(tiff);
    ASSERT_NE(t.image.bands, nullptr);
    const std::uint64_t arrays = std::uint64_t{height} * 2 * sizeof(std::uint64_t);
    EXPECT_GE(t.image.bands->decoder_bytes(), arrays);
    for (const std::uint64_t room : {std::uint64_t{3} << 20, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(std::to_string(room) + " bytes for the bands");
        Counted counted(*t.image.bands);
        std::unique_ptr<ParallelRows> ahead = ParallelRows::make(counted, 8, height, 8, room);
        EXPECT_LE((counted.made + 1) * arrays, room);
        if (ahead) {
            EXPECT_TRUE(all_rows(*ahead, height, 500) == all_rows(*OpenTiff(tiff).image.rows, height, 500));
        }
    }
}

// The rows a TIFF of picture's labels, samples of bits (8 or 16), delivers:
// each label as it was written, in the machine's order, and 0 for two rows past the last.
Bytes delivered_rows(const Picture& picture, int bits) {
    Bytes rows;
    for (const Bytes& row : picture)
        for (const std::uint8_t label : row) {
            const std::uint16_t v = label;
            rows.insert(rows.end(), reinterpret_cast<const std::uint8_t*>(&v),
                        reinterpret_cast<const std::uint8_t*>(&v) + bits / 8);
        }
    rows.resize(rows.size() + 2 * picture.at(0).size() * static_cast<std::size_t>(bits / 8), 0);
    return rows;
}

// Strips handed over in bands of several whole strips, a band's bytes chosen
// so that its strips do not divide the image: every row is the label
// written, whatever the threads and the fills.
TEST_F(ParallelTiff, BandsOfWholeStripsDeliverTheLabels) {
    struct Case {
        const char* name;
        TiffKind tiff;
        std::uint32_t width, height;
        std::uint64_t strips_a_band;  // strips_a_band: the band's bytes, in strips
    };
    const Case cases[] = {
        {"8-bit Deflate strips of 3 rows, a short last strip, bands of 4", strips(8, COMPRESSION_ADOBE_DEFLATE, 3), 37,
         100, 4},
        {"8-bit uncompressed strips of 1 row written last first, bands of 7", backwards(strips(8, COMPRESSION_NONE, 1)),
         33, 101, 7},
        {"8-bit LZW strips of 7 rows, bottom-left, bands of 3", strips(8, COMPRESSION_LZW, 7, true), 29, 96, 3},
        {"16-bit Deflate strips of 1 row, bands of 5", strips(16, COMPRESSION_ADOBE_DEFLATE, 1), 21, 63, 5},
        {"16-bit uncompressed strips of 5 rows written last first, bottom-left, bands of 2",
         backwards(strips(16, COMPRESSION_NONE, 5, true)), 19, 98, 2},
    };
    for (const Case& c : cases) {
        const Picture p = random_picture(c.width, c.height, 200, 12);
        write_tiff(dir / "in.tif", p, c.tiff);
        const Bytes tiff = file_bytes(dir / "in.tif");
        const Bytes want = delivered_rows(p, c.tiff.bits);
        for (const unsigned threads : {2u, 5u})
            for (const std::size_t count : {std::size_t{1}, std::size_t{9}, std::size_t{64}}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, fills of " +
                             std::to_string(count));
                OpenTiff t(tiff);
                ASSERT_NE(t.image.bands, nullptr);
                const std::size_t stride = t.image.rows->stride();
                const std::uint64_t band_bytes = c.strips_a_band * c.tiff.rows_per_strip * stride;
                std::unique_ptr<ParallelRows> ahead =
                    ParallelRows::make(*t.image.bands, stride, c.height, threads, Limits{}.max_band_bytes, band_bytes);
                ASSERT_NE(ahead, nullptr);
                EXPECT_TRUE(all_rows(*ahead, c.height, count) == want);
                EXPECT_EQ(ahead->status(), Outcome::converted);
            }
    }
}

// Pieces: an image's bands whose decoders record the pieces of rows they are asked for.
struct Pieces final : BandedRows {
    explicit Pieces(BandedRows& image) : of(image) {}
    std::uint32_t band_rows() const override { return of.band_rows(); }
    std::uint32_t first_band_rows() const override { return of.first_band_rows(); }
    std::uint64_t decoder_bytes() const override { return of.decoder_bytes(); }
    std::size_t column_bytes() const override { return of.column_bytes(); }
    std::unique_ptr<BandDecoder> decoder() override {
        std::unique_ptr<BandDecoder> d = of.decoder();
        return d ? std::make_unique<Recording>(*this, std::move(d)) : nullptr;
    }
    struct Recording final : BandDecoder {
        Recording(Pieces& image, std::unique_ptr<BandDecoder> d) : s(image), of(std::move(d)) {}
        Outcome decode(std::uint64_t first, std::size_t count, std::uint8_t* dst, std::size_t stride) override {
            ++s.whole;
            return of->decode(first, count, dst, stride);
        }
        Outcome decode_columns(std::uint64_t first, std::size_t count, std::size_t left, std::size_t bytes,
                               std::uint8_t* dst, std::size_t stride) override {
            {
                std::lock_guard<std::mutex> hold(s.lock);
                s.asked.push_back({first, left, bytes});
            }
            return of->decode_columns(first, count, left, bytes, dst, stride);
        }
        Pieces& s;
        std::unique_ptr<BandDecoder> of;
    };
    // Asked: a piece of rows from row first, bytes [left, left + bytes) of each.
    struct Asked {
        std::uint64_t first;
        std::size_t left, bytes;
        bool operator<(const Asked& o) const { return std::tie(first, left) < std::tie(o.first, o.left); }
    };
    BandedRows& of;
    std::mutex lock;                 // lock: guards asked
    std::vector<Asked> asked;        // asked: every piece asked for
    std::atomic<unsigned> whole{0};  // whole: bands asked for whole
};

TiffKind with_nodata(TiffKind k, const char* nodata) {
    k.nodata = nodata;
    return k;
}

// Room for one whole band and then some, but not for two: where two fit,
// bands are decoded whole.
std::uint64_t under_two_bands(const Opened& image) {
    const std::uint64_t decoder = image.bands->decoder_bytes();
    return 2 * (std::uint64_t{image.bands->band_rows()} * image.rows->stride() + decoder) + decoder - 1;
}

// A row of tiles wider than a thread should hold decodes in pieces of whole
// tiles side by side, each on a thread of its own: every row is the label
// written, tiles left out read as the nodata declared, the last piece is cut
// at the image's edge, and every piece of every band is decoded once.
TEST_F(ParallelTiff, PiecesOfARowOfTilesDeliverTheLabels) {
    struct Case {
        const char* name;
        TiffKind tiff;
        std::uint32_t width, height;
        std::uint32_t tiles_a_piece;        // tiles_a_piece: the band's bytes, in tiles
        std::vector<std::uint32_t> absent;  // absent: tiles left out
        std::uint16_t nodata;               // nodata: what they read as
    };
    const Case cases[] = {
        {"8-bit Deflate tiles of 16 x 16, 101 wide, pieces of 1 tile",
         tiles(8, COMPRESSION_ADOBE_DEFLATE, 16, 16),
         101,
         75,
         1,
         {},
         0},
        {"8-bit LZW tiles of 32 x 48, 205 wide, pieces of 2 tiles",
         tiles(8, COMPRESSION_LZW, 32, 48),
         205,
         100,
         2,
         {},
         0},
        {"16-bit Deflate tiles of 16 x 32, 83 wide, pieces of 3 tiles",
         tiles(16, COMPRESSION_ADOBE_DEFLATE, 16, 32),
         83,
         70,
         3,
         {},
         0},
        {"8-bit sparse tiles of 16 x 16, nodata 7, pieces of 2 tiles",
         with_nodata(tiles(8, COMPRESSION_ADOBE_DEFLATE, 16, 16), "7"),
         150,
         40,
         2,
         {0, 3, 4, 5, 13, 17},
         7},
        {"16-bit sparse tiles of 16 x 16, nodata 513, pieces of 1 tile",
         with_nodata(tiles(16, COMPRESSION_NONE, 16, 16), "513"),
         99,
         50,
         1,
         {1, 2, 7, 12, 23},
         513},
    };
    for (const Case& c : cases) {
        const Picture p = random_picture(c.width, c.height, 200, 21);
        write_tiff(dir / "in.tif", p, c.tiff);
        Bytes tiff = file_bytes(dir / "in.tif");
        make_absent(tiff, c.absent);
        Bytes want = delivered_rows(p, c.tiff.bits);
        const std::uint32_t side = c.tiff.tile, length = c.tiff.tile_length;
        const std::uint32_t across = (c.width + side - 1) / side, sample = static_cast<std::uint32_t>(c.tiff.bits / 8);
        for (const std::uint32_t t : c.absent)
            for (std::uint32_t y = t / across * length; y < std::min(c.height, (t / across + 1) * length); ++y)
                for (std::uint32_t x = t % across * side; x < std::min(c.width, (t % across + 1) * side); ++x)
                    std::memcpy(&want[(std::size_t{y} * c.width + x) * sample], &c.nodata, sample);
        for (const unsigned threads : {2u, 4u, 8u})
            for (const std::size_t count : {std::size_t{1}, std::size_t{13}, std::size_t{200}}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, fills of " +
                             std::to_string(count));
                OpenTiff t(tiff);
                ASSERT_NE(t.image.bands, nullptr);
                const std::size_t stride = t.image.rows->stride();
                Pieces pieces(*t.image.bands);
                const std::uint64_t band_bytes = std::uint64_t{c.tiles_a_piece} * side * sample * length;
                std::unique_ptr<ParallelRows> ahead =
                    ParallelRows::make(pieces, stride, c.height, threads, under_two_bands(t.image), band_bytes);
                ASSERT_NE(ahead, nullptr);
                EXPECT_TRUE(all_rows(*ahead, c.height, count) == want);
                EXPECT_EQ(ahead->status(), Outcome::converted);
                // Pieces of tiles_a_piece tiles, the last cut at the edge, each asked once.
                std::vector<Pieces::Asked> want_asked;
                const std::size_t piece = std::size_t{c.tiles_a_piece} * side * sample;
                for (std::uint64_t first = 0; first < c.height; first += length)
                    for (std::size_t left = 0; left < stride; left += piece)
                        want_asked.push_back({first, left, std::min(piece, stride - left)});
                std::sort(pieces.asked.begin(), pieces.asked.end());
                ASSERT_EQ(pieces.asked.size(), want_asked.size());
                for (std::size_t i = 0; i < want_asked.size(); ++i) {
                    EXPECT_EQ(pieces.asked[i].first, want_asked[i].first);
                    EXPECT_EQ(pieces.asked[i].left, want_asked[i].left);
                    EXPECT_EQ(pieces.asked[i].bytes, want_asked[i].bytes);
                }
                EXPECT_EQ(pieces.whole.load(), 0u);
            }
    }
}

// Room for one band's pieces and one more is room enough: the rows still
// come right; room for fewer than a band's pieces decodes nothing ahead.
TEST_F(ParallelTiff, PiecesWithinTheirRoom) {
    const Picture p = random_picture(160, 64, 50, 22);
    write_tiff(dir / "in.tif", p, tiles(8, COMPRESSION_ADOBE_DEFLATE, 16, 16));
    const Bytes tiff = file_bytes(dir / "in.tif");
    const Bytes want = delivered_rows(p, 8);
    OpenTiff t(tiff);
    ASSERT_NE(t.image.bands, nullptr);
    const std::uint64_t piece = 16 * 16, decoder = t.image.bands->decoder_bytes();
    // Ten pieces a band: two decoders and the image's own, and eleven slots, or nine.
    const std::uint64_t room = 3 * decoder + 11 * piece;
    std::unique_ptr<ParallelRows> ahead = ParallelRows::make(*t.image.bands, 160, 64, 8, room, piece);
    ASSERT_NE(ahead, nullptr);
    EXPECT_TRUE(all_rows(*ahead, 64, 5) == want);
    EXPECT_EQ(ahead->status(), Outcome::converted);
    EXPECT_EQ(ParallelRows::make(*t.image.bands, 160, 64, 8, 3 * decoder + 9 * piece, piece), nullptr);
}

// A damaged tile in a piece in the middle of a row of tiles is damage: the
// rows before its band are the labels, and every row from its band on is 0.
TEST_F(ParallelTiff, ADamagedTileInAPieceIsDamage) {
    const Picture p = random_picture(130, 96, 9, 23);
    write_tiff(dir / "in.tif", p, tiles(8, COMPRESSION_ADOBE_DEFLATE, 16, 16));
    const auto [offset, count] = strile_span(dir / "in.tif", 3 * 9 + 4);  // the fourth row of tiles, the fifth tile
    Bytes tiff = file_bytes(dir / "in.tif");
    for (std::uint64_t i = offset + count / 3; i < offset + count / 3 + 3; ++i) tiff[i] ^= 0x5a;
    const Bytes labels = delivered_rows(p, 8);
    OpenTiff t(tiff);
    ASSERT_NE(t.image.bands, nullptr);
    Pieces pieces(*t.image.bands);
    std::unique_ptr<ParallelRows> ahead = ParallelRows::make(pieces, 130, 96, 4, under_two_bands(t.image), 2 * 256);
    ASSERT_NE(ahead, nullptr);
    const Bytes rows = all_rows(*ahead, 96, 7);
    EXPECT_EQ(ahead->status(), Outcome::tiff_damaged);
    const std::size_t band = 48 * 130;
    EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(band), labels.begin()));
    EXPECT_EQ(Bytes(rows.begin() + static_cast<std::ptrdiff_t>(band), rows.end()), Bytes(rows.size() - band, 0));
    EXPECT_FALSE(pieces.asked.empty());
}

// The map a run writes.
struct Map {
    Outcome outcome;
    Picture rows;
};

Map map_of_run(const fs::path& dir, const Bytes& tiff, const Format& to, unsigned threads,
               std::uint64_t band_bound = Limits{}.max_band_bytes) {
    Limits limits;
    limits.threads = threads;
    limits.max_band_bytes = band_bound;
    const Result r = convert_bytes(tiff, true, limits, to);
    if (r.outcome != Outcome::converted) return {r.outcome, {}};
#ifdef VELDR_PNG
    if (&to == &png_format) return {r.outcome, decode_png(r.out).rows};
#endif
    save_all(dir / "map.tif", r.out);
    const Picture rows = read_tiff(dir / "map.tif").rows;
    fs::remove(dir / "map.tif");
    return {r.outcome, rows};
}

// A row of tiles of more than a MiB of which two do not fit the run's bound
// on bands, as a 16 Gpx raster's 32 MB do not fit 64 MiB, converts through
// its pieces into TIFF and PNG maps of its labels, on every thread count.
TEST_F(ParallelTiff, AWideRowOfTilesIntoMaps) {
    const std::uint64_t room = std::uint64_t{8} << 20;  // a row of tiles here is 4,480,000 bytes
    const Picture p = random_picture(70000, 130, 3, 24);
    write_tiff(dir / "in.tif", p, tiles(8, COMPRESSION_ADOBE_DEFLATE, 256, 64));
    const Bytes tiff = file_bytes(dir / "in.tif");
    {
        OpenTiff t(tiff);
        ASSERT_NE(t.image.bands, nullptr);
        Pieces pieces(*t.image.bands);
        std::unique_ptr<ParallelRows> ahead = ParallelRows::make(pieces, t.image.rows->stride(), 130, 4, room);
        ASSERT_NE(ahead, nullptr);
        EXPECT_TRUE(all_rows(*ahead, 130, 16) == delivered_rows(p, 8));
        EXPECT_GT(pieces.asked.size(), 3u);  // more pieces than bands
    }
    const Picture want = expected_map(p);
    std::vector<std::pair<const char*, const Format*>> tos = {{"TIFF", &tiff_format}};
#ifdef VELDR_PNG
    tos.push_back({"PNG", &png_format});
#endif
    for (const auto& [name, format] : tos)
        for (const unsigned threads : {1u, 2u, 8u}) {
            const Map got = map_of_run(dir, tiff, *format, threads, room);
            EXPECT_EQ(got.outcome, Outcome::converted) << name << ", " << threads << " threads";
            EXPECT_TRUE(got.rows == want) << name << ", " << threads << " threads";
        }
}

// Tiled and stripped inputs into TIFF and PNG maps: the map of their labels,
// as the one-thread run writes it, whatever the threads.
TEST_F(ParallelTiff, TheMapsOfTheOneThreadRun) {
    struct To {
        const char* name;
        const Format& format;
    };
    std::vector<To> tos = {{"TIFF", tiff_format}};
#ifdef VELDR_PNG
    tos.push_back({"PNG", png_format});
#endif
    for (const Layout& l : layouts)
        for (const To& to : tos) {
            SCOPED_TRACE(std::string(l.name) + " into a " + to.name + " map");
            const Picture p = random_picture(70, 101, 1u << std::min(l.tiff.bits, 8), 4);
            write_tiff(dir / "in.tif", p, l.tiff);
            const Bytes tiff = file_bytes(dir / "in.tif");
            const Map one = map_of_run(dir, tiff, to.format, 1);
            ASSERT_EQ(one.outcome, Outcome::converted);
            // A TIFF map keeps a bottom-left input's order; every other map is top first.
            if (!l.tiff.bottom_up || &to.format != &tiff_format) {
                EXPECT_TRUE(one.rows == expected_map(p));
            }
            for (const unsigned threads : {2u, 4u, 8u}) {
                const Map many = map_of_run(dir, tiff, to.format, threads);
                EXPECT_EQ(many.outcome, Outcome::converted) << threads << " threads";
                EXPECT_TRUE(many.rows == one.rows) << threads << " threads";
            }
        }
}

// Each page of a stack decodes ahead on threads of its own, opened with the
// page: the pages of the map are the pages the one-thread run writes.
TEST_F(ParallelTiff, EveryPageOfAStack) {
    std::vector<Page> pages;
    for (unsigned seed = 0; seed < 3; ++seed) {
        const Picture p = random_picture(40 + seed * 9, 60 - seed * 7, 5, seed);
        Page page;
        for (const Bytes& row : p) page.labels.emplace_back(row.begin(), row.end());
        pages.push_back(page);
    }
    write_stack(dir / "in.tif", pages);
    const Result one = convert_bytes(file_bytes(dir / "in.tif"), true, Limits{}, tiff_format);
    ASSERT_EQ(one.outcome, Outcome::converted);
    save_all(dir / "one.tif", one.out);
    const std::vector<DecodedTiff> want = read_tiff_pages(dir / "one.tif");
    ASSERT_EQ(want.size(), 3u);
    ASSERT_EQ(convert_file(dir / "in.tif", dir / "map.tif"), Outcome::converted);
    const std::vector<DecodedTiff> got = read_tiff_pages(dir / "map.tif");
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i].rows == want[i].rows) << "page " << i;
}

// A damaged tile or strip in the middle is damage, and leaves no map, however
// many bands were decoded ahead of it or behind it.
TEST_F(ParallelTiff, ADamagedBandInTheMiddleLeavesNoMap) {
    const Layout damaged[] = {
        {"Deflate strips of 4 rows", strips(8, COMPRESSION_ADOBE_DEFLATE, 4)},
        {"Deflate tiles of 16 x 16", tiles(8, COMPRESSION_ADOBE_DEFLATE, 16, 16)},
    };
    for (const Layout& l : damaged) {
        write_tiff(dir / "in.tif", random_picture(64, 400, 4, 9), l.tiff);
        const auto [offset, count] = strile_span(dir / "in.tif", 40);
        Bytes bytes = file_bytes(dir / "in.tif");
        for (std::uint64_t i = offset + count / 3; i < offset + count / 3 + 3; ++i) bytes[i] ^= 0x5a;
        save_all(dir / "in.tif", bytes);
        {
            SCOPED_TRACE(std::string(l.name) + ", the rows");
            OpenTiff t(bytes);
            ASSERT_NE(t.image.bands, nullptr);
            std::unique_ptr<ParallelRows> ahead =
                ParallelRows::make(*t.image.bands, t.image.rows->stride(), 400, 4, Limits{}.max_band_bytes);
            ASSERT_NE(ahead, nullptr);
            const Bytes rows = all_rows(*ahead, 400, 7);
            EXPECT_EQ(ahead->status(), Outcome::tiff_damaged);
            // Past the damaged band, rows 160 to 163 or 175, every row is 0.
            const std::size_t from = 176 * ahead->stride();
            EXPECT_EQ(Bytes(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end()),
                      Bytes(rows.size() - from, 0));
        }
        for (const std::string& name : map_names()) {
            SCOPED_TRACE(std::string(l.name) + " into " + name);
            EXPECT_EQ(convert_file(dir / "in.tif", dir / name), Outcome::tiff_damaged);
            std::vector<std::string> left;
            for (const fs::directory_entry& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
            EXPECT_EQ(left, std::vector<std::string>{"in.tif"});
        }
    }
}

// Stopped by its progress at the first block, or midway, a run ends
// interrupted, its decoding threads joined while they wait for slots to
// come back, and leaves no map; rows left unread are no matter.
TEST_F(ParallelTiff, StoppedMidwayTheRunEnds) {
    write_tiff(dir / "in.tif", random_picture(1000, 3000, 4, 6), tiles(8, COMPRESSION_ADOBE_DEFLATE, 32, 32));
    for (const int after : {1, 2}) {
        for (const std::string& name : map_names()) {
            SCOPED_TRACE(name + ", stopped after " + std::to_string(after) + " blocks");
            int calls = 0;
            ConvertOptions options;
            options.progress = [&](std::uint64_t, std::uint64_t) { return ++calls < after; };
            EXPECT_EQ(convert_file(dir / "in.tif", dir / name, options), Outcome::interrupted);
            EXPECT_EQ(calls, after);
            EXPECT_FALSE(fs::exists(dir / name));
        }
    }
    const Bytes tiff = file_bytes(dir / "in.tif");
    OpenTiff t(tiff);
    ASSERT_NE(t.image.bands, nullptr);
    for (const std::size_t read : {std::size_t{0}, std::size_t{1}, std::size_t{500}}) {
        SCOPED_TRACE(std::to_string(read) + " rows read, then dropped");
        std::unique_ptr<ParallelRows> ahead =
            ParallelRows::make(*t.image.bands, t.image.rows->stride(), 3000, 4, Limits{}.max_band_bytes);
        ASSERT_NE(ahead, nullptr);
        Bytes rows(std::max<std::size_t>(read, 1) * ahead->stride());
        if (read > 0) ahead->fill(rows.data(), read);
        ahead.reset();  // must not wait for rows nobody reads
    }
}

#ifdef __linux__

// The threads of this process now.
unsigned threads_now() {
    unsigned n = 0;
    for ([[maybe_unused]] const fs::directory_entry& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Labels large enough for every route's threads (the banded route's
// smallest input is 32 MiB), as a BMP and as Deflate strips and tiles, each
// converted to every map format on every usable CPU: at every report of its
// progress, the process has no more threads than those CPUs and the
// caller's. Deflate strips into a PNG map had 17 on 15 CPUs: decoding
// threads, compressing threads and the caller, each with threads of their own.
TEST_F(ParallelTiff, ARunHasNoMoreThreadsThanItsCpusAndTheCallers) {
    const Picture labels = random_picture(6000, 6000, 3, 7);
    save_all(dir / "labels.bmp", plain_bmp(labels));
    write_tiff(dir / "strips.tif", labels, strips(8, COMPRESSION_ADOBE_DEFLATE, 16));
    write_tiff(dir / "tiles.tif", labels, tiles(8, COMPRESSION_ADOBE_DEFLATE, 256, 256));
    std::vector<std::string> outs = map_names();
    outs.push_back("map.bmp");
    const unsigned most = usable_cpus() + 1;
    for (const char* in : {"labels.bmp", "strips.tif", "tiles.tif"})
        for (const std::string& out : outs) {
            SCOPED_TRACE(std::string(in) + " into " + out);
            unsigned seen = 0, reports = 0;
            ConvertOptions options;
            options.progress = [&](std::uint64_t, std::uint64_t) {
                seen = std::max(seen, threads_now());
                ++reports;
                return true;
            };
            EXPECT_EQ(convert_file(dir / in, dir / out, options), Outcome::converted);
            EXPECT_GT(reports, 1u);
            EXPECT_LE(seen, most);
            fs::remove(dir / out);
        }
}

#endif

}  // namespace
}  // namespace veldr::test
