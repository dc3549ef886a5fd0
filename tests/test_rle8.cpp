// Header kinds, top-down rows and RLE8 data: each must draw the picture its pixels hold.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.hpp"

namespace veldr::test {
namespace {

Bmp rle(std::int32_t w, std::int32_t h, Bytes codes) {
    Bmp s;
    s.width = w;
    s.height = h;
    s.compression = 1;
    s.data = std::move(codes);
    return s;
}

// Encodes each row as runs, then end of line; end of bitmap after the last row.
Bytes encode_runs(const Picture& p) {
    Bytes codes;
    for (const Bytes& row : p) {
        for (std::size_t j = 0; j < row.size();) {
            std::size_t n = 1;
            while (j + n < row.size() && row[j + n] == row[j] && n < 255) ++n;
            codes.push_back(static_cast<std::uint8_t>(n));
            codes.push_back(row[j]);
            j += n;
        }
        codes.insert(codes.end(), {0, 0});
    }
    codes.insert(codes.end(), {0, 1});
    return codes;
}

Picture map_of(const Bytes& file, Outcome want = Outcome::converted) {
    const Result r = convert_bytes(file);
    EXPECT_EQ(r.outcome, want);
    const std::size_t w = r.out[18] | r.out[19] << 8;
    const std::int32_t h = static_cast<std::int32_t>(flip(&r.out[22]));
    EXPECT_EQ(r.out.size(), 1078 + (w + 3) / 4 * 4 * static_cast<std::size_t>(std::abs(h)));
    return output_rows(r.out, w, static_cast<std::size_t>(std::abs(h)));
}

// A picture with a border of each kind, odd width so that rows are padded.
Picture sample() {
    Picture p = flat(7, 5, 3);
    for (std::size_t r = 0; r < 5; ++r) p[r][5] = p[r][6] = 9;
    p[1][2] = 200;
    p[4] = Bytes(7, 0);
    return p;
}

TEST(Kinds, OnePictureInEveryKindGivesOneMap) {
    const Picture p = sample();
    const Picture want = expected_map(p);
    for (std::uint32_t info : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u}) {
        SCOPED_TRACE(info);
        Bmp s;
        s.width = 7;
        s.height = 5;
        s.info_size = info;
        s.rows = p;
        EXPECT_EQ(map_of(build(s)), want);
        if (info >= 40) {  // the kinds with a compression field
            Bmp r = rle(7, 5, encode_runs(p));
            r.info_size = info;
            EXPECT_EQ(map_of(build(r)), want);
        }
    }
}

TEST(Kinds, CoreHeaderReadsSixteenBitFieldsAndThreeBytePalette) {
    Bmp s;
    s.info_size = 12;
    s.width = 7;
    s.height = 5;
    s.rows = sample();
    const Bytes f = build(s);
    ASSERT_EQ(flip(&f[10]), 14u + 12u + 3u * 256u);
    const Result r = convert_bytes(f);
    ASSERT_EQ(r.outcome, Outcome::converted);
    EXPECT_EQ(flip(&r.out[18]), 6u);
    EXPECT_EQ(flip(&r.out[22]), 4u);
}

TEST(TopDown, RowsKeepFileOrderAndTheHeightStaysNegative) {
    const Picture p = sample();
    Bmp s;
    s.width = 7;
    s.height = -5;
    s.rows = p;
    const Result r = convert_bytes(build(s));
    ASSERT_EQ(r.outcome, Outcome::converted);
    EXPECT_EQ(static_cast<std::int32_t>(flip(&r.out[22])), -4);
    EXPECT_EQ(flip(&r.out[2]), 1078u + 4u * 8u);
    EXPECT_EQ(output_rows(r.out, 6, 4), expected_map(p));

    s.height = -1;
    s.rows = {p[0]};
    const Result one = convert_bytes(build(s));
    EXPECT_EQ(one.outcome, Outcome::converted);
    EXPECT_EQ(flip(&one.out[22]), 0u);
    EXPECT_EQ(one.out.size(), 1078u);
}

TEST(Rle8, EveryCode) {
    // 6 x 4: a run, an odd literal with its pad byte, an even literal,
    // end of line, a delta right and down, end of bitmap before the last row.
    const Bytes codes = {3, 7, 0, 3, 1, 2, 3, 0,  // row 0: 7 7 7 1 2 3 (literal of 3, pad byte 0)
                         0, 0,                    // end of line
                         0, 4, 5, 5, 6, 6,        // row 1: 5 5 6 6, then 0 0
                         0, 2, 1, 1,              // delta: right 1, down 1 -> row 2, column 5
                         1, 9,                    // row 2: column 5 is 9
                         0, 1};                   // end of bitmap: row 3 stays 0
    const Picture pixels = {{7, 7, 7, 1, 2, 3}, {5, 5, 6, 6, 0, 0}, {0, 0, 0, 0, 0, 9}, {0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(map_of(build(rle(6, 4, codes))), expected_map(pixels));
}

TEST(Rle8, DeltaAcrossSeveralRowsKeepsTheColumn) {
    const Bytes codes = {2, 4, 0, 2, 0, 3, 1, 8, 0, 0, 0, 1};
    const Picture pixels = {{4, 4, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 8, 0}, {0, 0, 0, 0}};
    EXPECT_EQ(map_of(build(rle(4, 5, codes))), expected_map(pixels));
}

TEST(Rle8, EndOfLineCodesBehindTheLastRowAreAccepted) {
    const Bytes codes = {2, 1, 0, 0, 2, 1, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(map_of(build(rle(2, 2, codes))), (Picture{{0}}));
}

struct DamageCase {
    const char* name;
    Bytes codes;
    Picture pixels;  // what the 4 x 3 picture holds once the damage is set aside
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class Damaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, FinishesWithIndexZeroAndSaysSo) {
    EXPECT_EQ(map_of(build(rle(4, 3, GetParam().codes)), Outcome::damaged_rle), expected_map(GetParam().pixels));
}

INSTANTIATE_TEST_SUITE_P(
    Rle8, Damaged,
    ::testing::Values(
        DamageCase{"RunAcrossRowEnd", {3, 5, 3, 6, 0, 0, 4, 1, 0, 1}, {{5, 5, 5, 6}, {1, 1, 1, 1}, {0, 0, 0, 0}}},
        DamageCase{
            "LiteralAcrossRowEnd", {0, 5, 1, 2, 3, 4, 9, 0, 0, 0, 0, 1}, {{1, 2, 3, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        DamageCase{"DeltaPastRowEnd", {0, 2, 9, 0, 1, 7, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        DamageCase{"RunPastLastRow",
                   {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 0, 0, 4, 4, 0, 1},
                   {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}}},
        DamageCase{
            "DeltaPastLastRowThenRun", {4, 1, 0, 2, 0, 9, 1, 1, 0, 1}, {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        DamageCase{"NoEndOfBitmap", {4, 1, 0, 0, 4, 2}, {{1, 1, 1, 1}, {2, 2, 2, 2}, {0, 0, 0, 0}}},
        DamageCase{"EndsInsideLiteral", {4, 1, 0, 0, 0, 4, 2, 2}, {{1, 1, 1, 1}, {2, 2, 0, 0}, {0, 0, 0, 0}}},
        DamageCase{"EndsInsideDelta", {4, 1, 0, 2, 1}, {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        DamageCase{"EndsAfterOneByte", {4}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        DamageCase{"NoData", {}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ImageMagick and GraphicsMagick compress the padded row: with a width of 6,
// every row's last run reaches two pixels into the padding.
TEST(Rle8, RunsEndingInTheRowPaddingAreClippedSilently) {
    const Bytes row = {3, 1, 5, 0, 0, 0};
    Bytes codes;
    for (int r = 0; r < 3; ++r) codes.insert(codes.end(), row.begin(), row.end());
    codes.insert(codes.end(), {0, 1});
    EXPECT_EQ(map_of(build(rle(6, 3, codes))), expected_map(Picture(3, Bytes{1, 1, 1, 0, 0, 0})));
}

struct PaddingCase {
    const char* name;
    Bytes codes;  // one row of a 6-pixel-wide image (padded width 8), then end of bitmap
    Outcome want;
    Bytes pixels;
};

TEST(Rle8, ThePaddedWidthIsTheLimit) {
    const PaddingCase cases[] = {
        {"run to 8", {6, 4, 2, 5, 0, 1}, Outcome::converted, {4, 4, 4, 4, 4, 4}},
        {"run to 9", {6, 4, 3, 5, 0, 1}, Outcome::damaged_rle, {4, 4, 4, 4, 4, 4}},
        {"literal to 8", {0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1}, Outcome::converted, {1, 2, 3, 4, 5, 6}},
        {"literal to 9", {0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1}, Outcome::damaged_rle, {1, 2, 3, 4, 5, 6}},
        {"delta into the padding, run to 8", {0, 2, 7, 0, 1, 9, 0, 1}, Outcome::converted, {0, 0, 0, 0, 0, 0}},
        {"two runs in the padding", {6, 4, 1, 5, 1, 5, 0, 1}, Outcome::converted, {4, 4, 4, 4, 4, 4}},
        {"a run after an overrun", {6, 4, 3, 5, 1, 7, 0, 1}, Outcome::damaged_rle, {4, 4, 4, 4, 4, 4}},
    };
    for (const PaddingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture pixels = {c.pixels, Bytes(6, 0)};
        EXPECT_EQ(map_of(build(rle(6, 2, c.codes)), c.want), expected_map(pixels));
    }
}

struct EndlessCase {
    const char* name;
    Bytes pattern;
};

// However long the data, decoding ends once the declared picture is drawn:
// the run ends with the damage warning, having read no more than the
// picture's worth of codes and one read-ahead block.
TEST(Rle8, EndlessDataEnds) {
    const EndlessCase cases[] = {
        {"end of line for ever", {0, 0}},
        {"runs that no longer fit", {1, 5}},
        {"literals that no longer fit", {0, 3, 1, 2, 3, 0}},
        {"deltas that move nowhere", {0, 2, 0, 0}},
        {"deltas to the right", {0, 2, 1, 0}},
    };
    for (const EndlessCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes head = build(rle(4, 3, {}));
        EndlessSource source(head, c.pattern);
        Reader reader(source);
        MemorySink sink;
        const Outcome o = convert(reader, std::nullopt, Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; });
        EXPECT_EQ(o, Outcome::damaged_rle);
        EXPECT_EQ(sink.bytes.size(), 1078u + 4u * 2u);
        EXPECT_LE(source.served, head.size() + 2 * (1u << 16));
    }
}

// A stream may pause, or never end, behind the last row: the rows are
// written before anything behind them is read.
TEST(Rle8, TheRowsAreWrittenBeforeTheEndMarkIsRead) {
    const Bytes file = build(rle(4, 3, {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 0, 0, 0, 1}));
    struct WatchedSource final : ByteSource {
        const Bytes& file;
        const MemorySink& sink;
        std::size_t at = 0;
        std::size_t written_when_end_read = 0;
        WatchedSource(const Bytes& f, const MemorySink& s) : file(f), sink(s) {}
        std::size_t read(std::uint8_t* dst, std::size_t n) override {
            if (at == file.size() - 2) written_when_end_read = sink.bytes.size();
            const std::size_t k =
                std::min<std::size_t>({n, 1, file.size() - at});  // a byte at a time, like a slow pipe
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), k, dst);
            at += k;
            return k;
        }
    };
    MemorySink sink;
    WatchedSource source(file, sink);
    Reader reader(source);
    EXPECT_EQ(convert(reader, std::nullopt, Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; }),
              Outcome::converted);
    EXPECT_EQ(source.written_when_end_read, 1078u + 4u * 2u);
}

TEST(Rle8, TheBoundIsOnTheDeclaredPicture) {
    const Bytes file = build(rle(100, 100, {0, 1}));
    EXPECT_EQ(convert_bytes(file, true, Limits{10000}).outcome, Outcome::converted);
    const Result over = convert_bytes(file, true, Limits{9999});
    EXPECT_EQ(over.outcome, Outcome::too_large);
    EXPECT_FALSE(over.opened);
}

}  // namespace
}  // namespace veldr::test
