// The table of which labels meet, written by the program as CSV: to a file,
// a pipe or standard output alike, refused where an option makes no sense for
// a table, and whole or not at all.
#include <string>

#include "e2e_harness.hpp"

namespace veldr::test {
namespace {

// Three labels around a fourth: every pair of 1 to 4 meets, 1 and 3 along two
// edges, 3 and 4 in two blocks; the counts worked out by hand.
const Picture four_labels = {{1, 1, 2}, {1, 3, 2}, {4, 4, 2}};
const std::string four_labels_table = "a,b,edges,corners\n1,2,1,1\n1,3,2,3\n1,4,1,1\n2,3,1,2\n2,4,1,1\n3,4,1,2\n";

std::string text_of(const fs::path& p) {
    const Bytes b = slurp(p);
    return std::string(b.begin(), b.end());
}

TEST_F(Program, TheTableGoesToAFileAPipeOrStandardOutputAlike) {
    const fs::path in = dir / "four.bmp";
    save(in, plain_bmp(four_labels));
    const Ran to_file = veldr(in.string(), (dir / "pairs.CSV").string());
    EXPECT_EQ(to_file.status, 0) << to_file.out;
    EXPECT_EQ(text_of(dir / "pairs.CSV"), four_labels_table);
    const Ran named = shell("VELDR --format csv " + quote(in.string()) + " " + quote((dir / "pairs.txt").string()));
    EXPECT_EQ(named.status, 0) << named.out;
    EXPECT_EQ(text_of(dir / "pairs.txt"), four_labels_table);
    const Ran to_stdout = shell("VELDR -f csv " + quote(in.string()) + " -");
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.out, four_labels_table);
    const Ran to_pipe = shell("VELDR " + quote(in.string()) + " - --format=csv | cat");
    EXPECT_EQ(to_pipe.out, four_labels_table);
}

TEST_F(Program, NodataMeetsNothingAndAOnePixelImageHasAnEmptyTable) {
    const fs::path in = dir / "four.bmp", one = dir / "one.bmp";
    save(in, plain_bmp(four_labels));
    save(one, plain_bmp({{7}}));
    EXPECT_EQ(shell("VELDR --nodata 3 -f csv " + quote(in.string()) + " -").out,
              "a,b,edges,corners\n1,2,1,1\n1,4,1,1\n2,4,1,1\n");
    const Ran r = shell("VELDR -f csv " + quote(one.string()) + " -");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a,b,edges,corners\n");
}

// What a table has no use for is refused as for any format without it, before any output exists.
TEST_F(Program, OptionsOfAMapAreRefusedForATable) {
    const std::string bilevel = program_handles("NIfTI") ? "PNG, TIFF or NIfTI" : "PNG or TIFF";
    const struct {
        const char* option;
        std::string message;
    } cases[] = {
        {"--bits 1",
         "Cannot write a map of that many bits a pixel: maps have 8 bits a pixel, or 1 bit as " + bilevel + "\n"},
        {"--tiles 16",
         "Cannot write tiles of that side: tiled maps are written as TIFF, in square tiles a multiple of 16 pixels a "
         "side\n"},
        {"--bigtiff", "Cannot write a BigTIFF in that format: 64-bit offsets are written in TIFF only\n"},
        {"--cog", "Cannot write a cloud-optimized map in that format: cloud-optimized maps are written as TIFF only\n"},
    };
    if (!program_handles("TIFF") || !program_handles("PNG")) GTEST_SKIP() << "the messages name TIFF and PNG";
    const fs::path in = dir / "four.bmp", out = dir / "pairs.csv";
    save(in, plain_bmp(four_labels));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const Ran r = shell("VELDR " + std::string(c.option) + " " + quote(in.string()) + " " + quote(out.string()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.message);
        EXPECT_FALSE(fs::exists(out));
    }
}

// A table of every pair of 256 labels: larger than a file size limit of 64 KiB.
TEST_F(ProgramPosix, AFailedWriteOfATableKeepsTheOldOneAndLeavesNothingBeside) {
    const fs::path in = dir / "many.bmp";
    Picture p(600, Bytes(600));
    for (std::size_t r = 0; r < p.size(); ++r)
        for (std::size_t c = 0; c < p[r].size(); ++c)
            p[r][c] = static_cast<std::uint8_t>((r * 7 + c * 13 + r * c) % 256);
    save(in, plain_bmp(p));
    const fs::path out = dir / "pairs.csv";
    save(out, Bytes{'k', 'e', 'e', 'p'});
    const std::vector<std::string> before = names_in(dir);
    const Ran r = shell("trap '' XFSZ; ulimit -f 64; VELDR " + quote(in.string()) + " " + quote(out.string()));
    EXPECT_EQ(r.out, "Error writing output file\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(out), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(names_in(dir), before);
    // The same table whole, where it fits.
    const Ran whole = veldr(in.string(), out.string());
    EXPECT_EQ(whole.status, 0);
    EXPECT_GT(fs::file_size(out), 64u * 1024);
    const Ran full = shell("VELDR -f csv " + quote(in.string()) + " /dev/full");
    EXPECT_EQ(full.out, "Error writing output file\n");
    EXPECT_EQ(full.status, 1);
}

}  // namespace
}  // namespace veldr::test
