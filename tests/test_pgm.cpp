// Netpbm greymaps in and out: built and read back here byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "pgm/format.hpp"
#include "support.hpp"

namespace veldr::test {
namespace {

// A P5 greymap of the picture, its header written as given.
Bytes pgm_of(const Picture& p, const std::string& header) {
    Bytes f(header.begin(), header.end());
    for (const Bytes& row : p) f.insert(f.end(), row.begin(), row.end());
    return f;
}
Bytes pgm_of(const Picture& p) {
    return pgm_of(p, "P5\n" + std::to_string(p.at(0).size()) + " " + std::to_string(p.size()) + "\n255\n");
}

// A PGM map read back: its header must be exactly netpbm's, its values the
// picture's greys (255 white where the block is one label, 0 black on a
// border), turned here into the map's values for comparing.
Picture map_of_pgm(const Bytes& f, std::size_t w, std::size_t h) {
    const std::string header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    EXPECT_EQ(std::string(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(std::min(header.size(), f.size()))),
              header);
    EXPECT_EQ(f.size(), header.size() + w * h);
    Picture map;
    for (std::size_t r = 0; r < h && header.size() + (r + 1) * w <= f.size(); ++r) {
        const auto first = f.begin() + static_cast<std::ptrdiff_t>(header.size() + r * w);
        Bytes row(first, first + static_cast<std::ptrdiff_t>(w));
        for (auto& px : row) {
            EXPECT_TRUE(px == 0 || px == 255);
            px = static_cast<std::uint8_t>(255 - px);
        }
        map.push_back(row);
    }
    return map;
}

// Header spellings netpbm allows: any white space, comments anywhere before
// the last number, one white-space byte before the pixels (a pixel may then
// itself be a white-space or '#' byte).
TEST(Pgm, EveryHeaderSpellingReadsTheSamePixels) {
    Picture p = random_picture(13, 6, 5, 4);
    p[0][0] = '\n';
    p[0][1] = '#';
    const std::string headers[] = {
        "P5\n13 6\n255\n",      "P5 13 6 255 ",
        "P5\r\n13\t6\r\n255\r", "P5\n# made by hand\n13 # width\n  6\n#maxval next\n255\n",
        "P5\n13 6\n7\n",
    };
    for (const std::string& header : headers) {
        SCOPED_TRACE(header);
        for (bool size_known : {true, false}) {
            const Result r = convert_bytes(pgm_of(p, header), size_known);
            ASSERT_EQ(r.outcome, Outcome::converted);
            // Top row first, as a PGM stores it: a top-down bitmap.
            EXPECT_EQ(static_cast<std::int32_t>(flip(&r.out[22])), -5);
            EXPECT_EQ(output_rows(r.out, 12, 5), expected_map(p));
        }
    }
}

TEST(Pgm, MapsFromEveryFormatTheRightWayUp) {
    const Picture p = random_picture(21, 9, 3, 8);
    // A PGM, and a bottom-up bitmap read backwards or turned over (a stream).
    for (bool size_known : {true, false}) {
        const Result from_pgm = convert_bytes(pgm_of(p), size_known, {}, pgm_format);
        ASSERT_EQ(from_pgm.outcome, Outcome::converted);
        EXPECT_EQ(map_of_pgm(from_pgm.out, 20, 8), expected_map(p));
        Picture stored = p;
        std::reverse(stored.begin(), stored.end());  // bottom row first
        const Result from_bmp = convert_bytes(plain_bmp(stored), size_known, {}, pgm_format);
        ASSERT_EQ(from_bmp.outcome, Outcome::converted);
        EXPECT_EQ(map_of_pgm(from_bmp.out, 20, 8), expected_map(p));
    }
}

TEST(Pgm, RefusalsComeBeforeTheOutputIsOpened) {
    const Picture p = flat(4, 3, 1);
    struct Case {
        const char* name;
        Bytes file;
        bool size_known;
        Outcome want;
    };
    const Bytes whole = pgm_of(p);
    const Case cases[] = {
        {"a letter for the width", pgm_of(p, "P5\nx 3\n255\n"), true, Outcome::pgm_bad_header},
        {"no maxval", pgm_of(p, "P5\n4 3\n\n"), true, Outcome::pgm_bad_header},
        {"maxval 0", pgm_of(p, "P5\n4 3\n0\n"), true, Outcome::pgm_bad_header},
        {"maxval 65536", pgm_of(p, "P5\n4 3\n65536\n"), true, Outcome::pgm_bad_header},
        {"a number past 32 bits", pgm_of(p, "P5\n4294967296 3\n255\n"), true, Outcome::pgm_bad_header},
        {"no white space behind maxval", pgm_of(p, "P5\n4 3\n255"), true, Outcome::pgm_bad_header},
        {"a comment longer than a header may be", pgm_of(p, "P5\n#" + std::string(70000, 'c') + "\n4 3\n255\n"), false,
         Outcome::pgm_bad_header},
        {"width 0", pgm_of(p, "P5\n0 3\n255\n"), true, Outcome::zero_width},
        {"height 0", pgm_of(p, "P5\n4 0\n255\n"), true, Outcome::zero_height},
        {"cut in the header", Bytes(whole.begin(), whole.begin() + 6), false, Outcome::truncated},
        {"a file without its last row", Bytes(whole.begin(), whole.end() - 4), true, Outcome::truncated},
        {"a stream wider than the bound", pgm_of(p, "P5\n16777217 2\n255\n"), false, Outcome::too_wide},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = convert_bytes(c.file, c.size_known);
        EXPECT_EQ(r.outcome, c.want);
        EXPECT_FALSE(r.opened);
    }
    // A greymap of width or height 0 is no valid file: the map of a thin image is refused.
    const Result thin = convert_bytes(plain_bmp(flat(1, 5, 1)), true, {}, pgm_format);
    EXPECT_EQ(thin.outcome, Outcome::empty_map);
    EXPECT_FALSE(thin.opened);
}

// Two-byte samples, high byte first, compared as whole values: labels whose
// bytes are each other's reversed differ, and a nodata label is read in the
// file's byte order, from a file and from a stream alike.
TEST(Pgm, TwoByteSamplesAreWholeLabels) {
    const std::uint16_t pool[] = {0x0102, 0x0201, 0, 65535, 0x0101, 7};
    std::mt19937 rng(4);
    std::vector<std::vector<std::uint16_t>> labels(9, std::vector<std::uint16_t>(13));
    for (auto& row : labels)
        for (auto& v : row) v = pool[rng() % 6];
    std::string header = "P5\n13 9\n65535\n";
    Bytes file(header.begin(), header.end());
    for (const auto& row : labels)
        for (std::uint16_t v : row) {
            file.push_back(static_cast<std::uint8_t>(v >> 8));
            file.push_back(static_cast<std::uint8_t>(v));
        }
    for (const std::optional<std::int64_t>& nodata :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(0x0102)})
        for (bool size_known : {true, false}) {
            SCOPED_TRACE(nodata ? "nodata 0x0102" : "no nodata");
            MemorySource source(file.data(), file.size());
            Reader reader(source);
            MemorySink sink;
            ConvertOptions settings;
            settings.nodata = nodata;
            ASSERT_EQ(convert(
                          reader, size_known ? std::optional<std::uint64_t>(file.size()) : std::nullopt, Limits{},
                          [&](const ImageInfo&) -> ByteSink* { return &sink; }, bmp_format,
                          size_known ? &source : nullptr, settings),
                      Outcome::converted);
            ASSERT_EQ(output_rows(sink.bytes, 12, 8), expected_map(labels, nodata));
        }
    // A maxval below 256 keeps one byte a sample, where 65536 is no maxval at all.
    ConvertOptions outside;
    outside.nodata = 256;
    const Bytes narrow = pgm_of(flat(3, 3, 1));
    MemorySource source(narrow.data(), narrow.size());
    Reader reader(source);
    MemorySink sink;
    EXPECT_EQ(convert(
                  reader, narrow.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; }, bmp_format,
                  &source, outside),
              Outcome::nodata_out_of_range);
}

// A stream that ends inside the pixels: the rows are finished with 255, as
// for a bitmap, and the run warns.
TEST(Pgm, AStreamEndingEarlyIsFinishedWithTheLastValue) {
    Picture p = random_picture(6, 4, 3, 2);
    Bytes cut = pgm_of(p);
    cut.resize(cut.size() - 8);
    const Result r = convert_bytes(cut, false);
    EXPECT_EQ(r.outcome, Outcome::short_input);
    std::fill(p[2].begin() + 4, p[2].end(), 255);
    std::fill(p[3].begin(), p[3].end(), 255);
    EXPECT_EQ(output_rows(r.out, 5, 3), expected_map(p));
}

}  // namespace
}  // namespace veldr::test
