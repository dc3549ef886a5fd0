// Whole conversions in memory: the output file byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "bmp/header.hpp"
#include "pass/pass.hpp"
#include "support.hpp"

namespace veldr::test {
namespace {

// The 1078 bytes in front of a map's rows as the bitmap rules give them, field
// by field: a height below 0 is a top-down map.
Bytes rules_header(std::uint32_t width, std::int32_t height) {
    const std::uint32_t stride = (width + 3) / 4 * 4;
    const std::uint32_t rows = static_cast<std::uint32_t>(height < 0 ? -height : height);
    Bytes h(54, 0);
    h[0] = 'B';
    h[1] = 'M';
    put_le32(&h[2], 1078 + stride * rows);  // the file's size; 6 to 9 reserved, 0
    put_le32(&h[10], 1078);                 // the rows' offset
    put_le32(&h[14], 40);                   // the info header's size
    put_le32(&h[18], width);
    put_le32(&h[22], static_cast<std::uint32_t>(height));
    put_le16(&h[26], 1);  // planes
    put_le16(&h[28], 8);  // bits a pixel; compression, image size, resolutions and colour counts 0
    for (int i = 0; i < 256; ++i) {
        const auto grey = static_cast<std::uint8_t>(255 - i);
        h.insert(h.end(), {grey, grey, grey, 0});
    }
    return h;
}

// The complete output file the picture must give.
Bytes expected_file(const Picture& in) {
    const auto width = static_cast<std::uint32_t>(in.at(0).size() - 1);
    Bytes f = rules_header(width, static_cast<std::int32_t>(in.size() - 1));
    for (const Bytes& row : expected_map(in)) {
        f.insert(f.end(), row.begin(), row.end());
        f.insert(f.end(), (4 - width % 4) % 4, 0);
    }
    return f;
}

// A failed ASSERT_EQ returns from this helper alone: the calling test goes on, which lets the loop
// in GeometryEdgeCases try its remaining sizes.
void expect_converts(const Bytes& file, const Picture& picture) {
    const Result r = convert_bytes(file);
    ASSERT_EQ(r.outcome, Outcome::converted);
    EXPECT_EQ(r.out, expected_file(picture));
}

TEST(Convert, OverviewFiveByFour) {
    Picture p = flat(5, 4, 1);
    p[1][2] = 2;
    const Result r = convert_bytes(plain_bmp(p));
    ASSERT_EQ(r.outcome, Outcome::converted);
    ASSERT_EQ(r.out.size(), 1078u + 12u);
    // The file length, little-endian from byte 2: 1078 + 12 = 1090 = 0x0442, stored as 42 04 00
    // 00.
    EXPECT_EQ(Bytes(r.out.begin() + 2, r.out.begin() + 6), (Bytes{0x42, 0x04, 0, 0}));
    // Map pixel (r, j) looks at input rows r and r + 1, columns j and j + 1. The odd pixel at row
    // 1, column 2 is thus seen from map rows 0 and 1, columns 1 and 2, and map row 2 stays 0.
    EXPECT_EQ(output_rows(r.out, 4, 3), (Picture{{0, 255, 255, 0}, {0, 255, 255, 0}, {0, 0, 0, 0}}));
}

// The input's pixels per metre stay behind: a bitmap map's header is that of its size alone.
TEST(Convert, ABitmapMapHoldsNoResolution) {
    Picture p = flat(7, 5, 1);
    p[2][3] = 2;
    Bytes bmp = plain_bmp(p);
    put_le32(&bmp[38], 3780);  // 96 dots per inch across, 150 down
    put_le32(&bmp[42], 5906);
    expect_converts(bmp, p);
}

TEST(Convert, OneIndexThroughoutIsAllWhite) {
    const Result r = convert_bytes(plain_bmp(flat(9, 6, 200)));
    ASSERT_EQ(r.outcome, Outcome::converted);
    EXPECT_EQ(output_rows(r.out, 8, 5), flat(8, 5, 0));
}

TEST(Convert, OnePixelTurnsFourOutputPixelsBlack) {
    Picture p = flat(7, 6, 4);
    p[3][2] = 5;  // row 3, column 2
    const Result r = convert_bytes(plain_bmp(p));
    Picture want = flat(6, 5, 0);
    // The blocks that contain input pixel (3, 2) start at row 2 or 3 and column 1 or 2.
    for (std::size_t row : {2u, 3u})
        for (std::size_t col : {1u, 2u}) want[row][col] = 255;
    EXPECT_EQ(output_rows(r.out, 6, 5), want);
}

TEST(Convert, BordersBetweenColumnsAndRows) {
    Picture vertical(5, Bytes{1, 1, 1, 2, 2, 2});  // border between columns 2 and 3
    // Six columns give five blocks across, and only the one starting at column 2 holds both
    // labels, so a border is one map pixel thick.
    Picture want_v(4, Bytes{0, 0, 255, 0, 0});
    EXPECT_EQ(output_rows(convert_bytes(plain_bmp(vertical)).out, 5, 4), want_v);

    Picture horizontal = flat(6, 5, 1);
    horizontal[3] = horizontal[4] = Bytes(6, 2);  // border between rows 2 and 3
    Picture want_h = flat(5, 4, 0);
    want_h[2] = Bytes(5, 255);
    EXPECT_EQ(output_rows(convert_bytes(plain_bmp(horizontal)).out, 5, 4), want_h);
}

TEST(Convert, IndicesOfTheSameColourStillDrawABorder) {
    Bmp s;  // every palette entry black: only the indices differ
    s.width = 4;
    s.height = 2;
    s.rows = {{7, 7, 8, 8}, {7, 7, 8, 8}};
    Bytes f = build(s);
    // The 256 palette entries of four bytes lie between the 54 bytes of headers and the pixels at
    // 1078.
    std::fill(f.begin() + 54, f.begin() + 1078, 0);
    EXPECT_EQ(output_rows(convert_bytes(f).out, 3, 1), (Picture{{0, 255, 0}}));
}

TEST(Convert, GeometryEdgeCases) {
    // Widths 1 to 9 take input and map rows through every remainder of division by four, and so
    // every padding length. Width 1 or height 1 leaves an empty map.
    for (std::size_t w : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
        for (std::size_t h : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            Picture p = flat(w, h, 3);
            p[h / 2][w / 2] = 4;
            expect_converts(plain_bmp(p), p);
        }
    }
}

TEST(Convert, WidthOneAndHeightOneGiveHeaderOnly) {
    for (const Picture& p : {flat(1, 5, 2), flat(6, 1, 2)}) {
        const Result r = convert_bytes(plain_bmp(p));
        ASSERT_EQ(r.outcome, Outcome::converted);
        EXPECT_EQ(r.out.size(), 1078u);
    }
}

TEST(Convert, SixteenEntryPaletteIsReadFromItsOwnOffset) {
    Picture p = flat(6, 4, 1);
    p[2][3] = 2;
    Bmp s;
    s.width = 6;
    s.height = 4;
    s.palette_entries = 16;
    s.rows = p;
    const Bytes f = build(s);
    // 14 + 40 bytes of headers and 16 entries of 4 bytes make 118, which fits the low byte of the
    // offset field.
    ASSERT_EQ(f[10], 118);
    expect_converts(f, p);
}

TEST(Convert, PaddingBytesAreNeverCompared) {
    Picture p = flat(5, 3, 6);
    Bmp a, b;
    a.width = b.width = 5;
    a.height = b.height = 3;
    a.rows = b.rows = p;
    a.pad_byte = 0;
    b.pad_byte = 0xff;
    EXPECT_EQ(convert_bytes(build(a)).out, convert_bytes(build(b)).out);
}

TEST(Convert, ManyBlocksOfRows) {
    // Enough rows for several read blocks, so pairs across block edges are checked.
    const std::size_t w = 3001, h = 1500;
    Picture p = flat(w, h, 1);
    // The mark moves 7 columns a row and wraps at the row's end. Its label wraps at 256, so in
    // rows 1, 257 and so on it equals the background and leaves no mark.
    for (std::size_t r = 0; r < h; ++r) p[r][(r * 7) % w] = static_cast<std::uint8_t>(r);
    expect_converts(plain_bmp(p), p);
}

TEST(Convert, RowsWiderThanABlock) {
    // One and a half blocks a row: blocks and rows never line up.
    const std::size_t w = block_bytes * 3 / 2 + 1, h = 6;
    Picture p = flat(w, h, 1);
    for (std::size_t r = 0; r < h; ++r) p[r][(r * 99991) % w] = 2;
    expect_converts(plain_bmp(p), p);
}

TEST(Convert, AStreamThatEndsEarlyIsFinishedWithIndex255) {
    // The rows to be cut off already hold 255 here, so the same picture describes both the input
    // and the map expected after filling in.
    Picture p = flat(4, 5, 255);
    p[0] = Bytes{1, 1, 1, 1};
    Bytes f = plain_bmp(p);
    f.resize(f.size() - 4 * 3);  // three rows missing
    const Result r = convert_bytes(f, false);
    EXPECT_EQ(r.outcome, Outcome::short_input);
    EXPECT_EQ(r.out, expected_file(p));

    const Result header_only = convert_bytes(Bytes(f.begin(), f.begin() + 1078), false);
    EXPECT_EQ(header_only.outcome, Outcome::short_input);
    // Even with no pixel row present the map has its full size: 4 rows of 3 pixels and 1 padding
    // byte.
    EXPECT_EQ(header_only.out.size(), 1078u + 4 * 4);
}

TEST(Convert, AFailingSinkStopsThePass) {
    struct FailingSink : ByteSink {
        int writes = 0;
        // The comma counts the call before false is returned, so the count of 1 below shows that
        // nothing is written after the first refusal.
        bool write(const std::uint8_t*, std::size_t) override { return ++writes, false; }
        std::uint64_t extent() const override { return 0; }
    } sink;
    const Bytes f = plain_bmp(flat(4000, 1000, 1));
    MemorySource source(f.data(), f.size());
    Reader reader(source);
    const Outcome o = convert(reader, f.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; });
    EXPECT_EQ(o, Outcome::write_failed);
    EXPECT_EQ(sink.writes, 1);
}

// A nodata label through a whole conversion: its blocks with one other label
// are white, and a value no sample can hold is refused before the output.
TEST(Convert, ANodataLabelThroughAWholeRun) {
    Picture p = flat(6, 5, 3);
    p[1][1] = 9;  // nodata beside label 3: no border
    p[3][2] = 9;
    p[3][3] = 4;  // nodata beside labels 3 and 4: a border where both are in a block
    Picture stored = p;
    std::reverse(stored.begin(), stored.end());
    const Bytes file = plain_bmp(stored);
    MemorySource source(file.data(), file.size());
    Reader reader(source);
    MemorySink sink;
    ConvertOptions settings;
    settings.nodata = 9;
    ASSERT_EQ(convert(
                  reader, file.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; }, bmp_format,
                  &source, settings),
              Outcome::converted);
    // The blocks that hold 4 and a 3, nodata or not, are borders.
    const Picture want = expected_map(p, 9);
    Picture got = output_rows(sink.bytes, 5, 4);
    std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(want[0][0], 0);  // the block of 9 and 3 alone
    for (const std::int64_t outside : {std::int64_t{256}, std::int64_t{-1}}) {
        MemorySource again(file.data(), file.size());
        Reader r(again);
        bool opened = false;
        settings.nodata = outside;
        EXPECT_EQ(convert(
                      r, file.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return opened = true, &sink; },
                      bmp_format, &again, settings),
                  Outcome::nodata_out_of_range);
        EXPECT_FALSE(opened);
    }
}

// The bits of a nodata label, in the samples' range and byte order.
TEST(Convert, NodataBitsFollowTheSamples) {
    ImageInfo u16;
    u16.bits = 16;
    ImageInfo s16 = u16;
    s16.is_signed = true;
    ImageInfo s32;
    s32.bits = 32;
    s32.is_signed = true;
    EXPECT_EQ(nodata_bits(0x0102, u16, false), 0x0102u);
    // With the last argument true the bytes are swapped within the sample's own width, here two
    // bytes.
    EXPECT_EQ(nodata_bits(0x0102, u16, true), 0x0201u);
    EXPECT_EQ(nodata_bits(65535, u16, false), 65535u);
    EXPECT_FALSE(nodata_bits(65536, u16, false));
    EXPECT_FALSE(nodata_bits(-1, u16, false));
    // A negative label becomes two's complement in the sample's width, with the bits above it
    // zero: 0xFFFF for 16 bits, not 0xFFFFFFFF.
    EXPECT_EQ(nodata_bits(-1, s16, false), 0xFFFFu);
    EXPECT_EQ(nodata_bits(-32768, s16, false), 0x8000u);
    EXPECT_FALSE(nodata_bits(32768, s16, false));
    // -2 is 0xFFFFFFFE in 32 bits, and its four bytes reversed give 0xFEFFFFFF.
    EXPECT_EQ(nodata_bits(-2, s32, true), 0xFEFFFFFFu);
    // 2^31 is one more than the largest signed 32-bit value, so there are no bits to give.
    EXPECT_FALSE(nodata_bits(std::int64_t{1} << 31, s32, false));
}

}  // namespace
}  // namespace veldr::test
