// The program's face: its arguments, what it prints and where, the exit status
// of every refusal and warning, the names it takes and the streams it reads and writes.
#include <unistd.h>

#include "e2e_harness.hpp"

namespace veldr::test {
namespace {

TEST_F(Program, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    const std::string out = quote((dir / "out.bmp").string());
    for (const std::string& args : {std::string(), quote(good.string()), quote(good.string()) + " " + out + " extra"}) {
        const Ran r = shell("VELDR " + args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, usage);
    }
    EXPECT_FALSE(fs::exists(dir / "out.bmp"));
}

TEST_F(Program, HelpAndVersionPrintTheUsageAndSucceed) {
    struct Call {
        const char* arg;
        int status;
    };
    for (const Call c :
         {Call{"--help", 0}, Call{"-h", 0}, Call{"--version", 0}, Call{"--helps", 2}, Call{"-v", 2}, Call{"-", 2}}) {
        SCOPED_TRACE(c.arg);
        const Ran r = shell(std::string("VELDR ") + c.arg);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 2) {
            EXPECT_EQ(r.out, usage);
        } else {  // and which formats the build reads and writes
            EXPECT_TRUE(r.out == usage + "Reads and writes BMP, PNG, TIFF and PGM\n" ||
                        r.out == usage + "Reads and writes BMP, PNG and PGM\n" ||
                        r.out == usage + "Reads and writes BMP, TIFF and PGM\n" ||
                        r.out == usage + "Reads and writes BMP and PGM\n")
                << r.out;
        }
    }
}

TEST_F(Program, ASuccessfulRunPrintsNothingAndWritesTheMap) {
    const Ran r = veldr(good.string(), (dir / "out.bmp").string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir / "out.bmp"), convert_bytes(plain_bmp(picture)).out);
}

TEST_F(Program, NamesWithSpacesAndOtherLetters) {
    const fs::path in = dir / "map of Ærø.bmp", out = dir / "borders – Ærø.bmp";
    fs::copy_file(good, in);
    EXPECT_EQ(veldr(in.string(), out.string()).status, 0);
    EXPECT_EQ(slurp(out), convert_bytes(plain_bmp(picture)).out);
}

// A 56-byte RLE8 file: a 40-byte info header without palette, then end of bitmap.
Bytes rle_header(std::int32_t width, std::int32_t height) {
    Bmp s;
    s.width = width;
    s.height = height;
    s.compression = 1;
    s.palette_entries = 0;
    s.data = {0, 1};
    return build(s);
}

TEST_F(Program, EveryRefusalHasItsMessageStatusOneAndLeavesTheOutputAlone) {
    Bmp deep;
    deep.width = 3;
    deep.height = 2;
    deep.bit_count = 24;
    Bmp os2;
    os2.info_size = 20;
    Bmp jpeg;
    jpeg.width = jpeg.height = 2;
    jpeg.compression = 4;
    Bmp rle_top;
    rle_top.width = 2;
    rle_top.height = -2;
    rle_top.compression = 1;
    rle_top.data = {0, 1};
    Bmp bomb;
    bomb.width = bomb.height = 30000;
    bomb.compression = 1;
    bomb.data = {0, 1};
    // A small valid bitmap with one 32-bit header field set to v.
    const auto with_field = [](std::size_t offset, std::uint32_t v) {
        Bytes f = plain_bmp(flat(2, 2, 1));
        put_le32(f.data() + offset, v);
        return f;
    };
    Bytes cut = plain_bmp(flat(8, 8, 1));
    cut.resize(cut.size() - 9);
    const RefusedInput cases[] = {
        {"text", Bytes{'h', 'i', '\n'}, "Not a BMP File\n"},
        {"empty", Bytes{}, "Not a BMP File\n"},
        {"one byte", Bytes{'B'}, "Not a BMP File\n"},
        {"24-bit", build(deep), "\nFile must be 256 color BMP\n"},
        {"info header size 20", build(os2), "Unsupported BMP header size\n"},
        {"JPEG", build(jpeg), "Unsupported BMP compression\n"},
        {"RLE8 top-down", build(rle_top), "RLE8 BMP cannot be top-down\n"},
        {"offset 20", with_field(10, 20), "Bad pixel data offset\n"},
        {"width 0", with_field(18, 0), "Image width is zero\n"},
        {"width 2^31", with_field(18, 0x80000000u), "Image width is too large\n"},
        {"height 0", with_field(22, 0), "Image height is zero\n"},
        {"truncated", cut, "Input file is truncated\n"},
        {"RLE8 bomb", build(bomb), "Image too large: compressed or streamed input is limited to 268435456 pixels\n"},
        {"RLE8 bomb, padding counted", rle_header(2, 134217728),
         "Image too large: compressed or streamed input is limited to 268435456 pixels\n"},
        {"RLE8 row too wide", rle_header(268435456, 1),
         "Image too wide: compressed or streamed input is limited to 16777216 pixels per row (8388608 for PNG and "
         "TIFF)\n"},
    };
    for (const RefusedInput& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& bytes = c.bytes;
        const fs::path in = dir / "in.bmp";
        save(in, bytes);
        const fs::path out = existing_output();
        const auto when = fs::last_write_time(out);
        const Ran r = veldr(in.string(), out.string());
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(r.status, 1);
        expect_untouched(out, when);
        EXPECT_EQ(slurp(in), bytes);
    }
}

// Images of formats that are known but not read keep the first line and
// name themselves on the second; a map named for a format that is not written
// is refused before its input is read (a text file is no image at all).
TEST_F(Program, FormatsThatAreKnownButNotReadOrWrittenAreNamed) {
    const fs::path gif = dir / "in.gif", text = dir / "in.txt";
    save(gif, Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0});
    save(text, Bytes{'h', 'i', '\n'});
    const fs::path out = existing_output();
    const auto when = fs::last_write_time(out);
    const Ran named = veldr(gif.string(), out.string());
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out.rfind("Not a BMP File\nThe input is a GIF image; BMP", 0), 0u) << named.out;
    expect_untouched(out, when);
    for (const char* name : {"map.jpg", "map.JPEG", "map.gif", "map.webp", "map.jp2", "map.exr"}) {
        SCOPED_TRACE(name);
        const Ran refused = veldr(text.string(), (dir / name).string());
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out.rfind("Cannot write that format: the map is written as BMP", 0), 0u) << refused.out;
        EXPECT_FALSE(fs::exists(dir / name));
    }
}

TEST_F(Program, InputThatCannotBeOpened) {
    for (const fs::path& in : {dir / "missing.bmp", dir}) {
        const Ran r = veldr(in.string(), (dir / "out.bmp").string());
        EXPECT_EQ(r.out, "Unable to open file.\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(dir / "out.bmp"));
        const fs::path out = existing_output();
        const auto when = fs::last_write_time(out);
        EXPECT_EQ(veldr(in.string(), out.string()).out, "Unable to open file.\n");
        expect_untouched(out, when);
    }
}

TEST_F(ProgramPosix, InputThatCannotBeRead) {
    const fs::path out = dir / "out.bmp";
    if (geteuid() == 0) {
        // Root reads any file whatever its mode; this one opens, and its first read fails.
        const Ran r = veldr("/proc/self/mem", out.string());
        EXPECT_EQ(r.out, "Error reading input file\n");
        EXPECT_EQ(r.status, 1);
    } else {
        const fs::path locked = dir / "locked.bmp";
        fs::copy_file(good, locked);
        fs::permissions(locked, fs::perms::none);
        const Ran r = veldr(locked.string(), out.string());
        EXPECT_EQ(r.out, "Unable to open file.\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ProgramPosix, WritesToStandardOutput) {
    const fs::path out = dir / "piped.bmp";
    const Ran r = shell("VELDR " + quote(good.string()) + " /dev/stdout > " + quote(out.string()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(out), convert_bytes(plain_bmp(picture)).out);
}

TEST_F(ProgramPosix, ReadsAStreamAndWarnsWhenItEndsEarly) {
    const fs::path out = dir / "out.bmp";
    const Ran whole = shell("cat " + quote(good.string()) + " | VELDR /dev/stdin " + quote(out.string()));
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.out, "");
    EXPECT_EQ(slurp(out), convert_bytes(plain_bmp(picture)).out);

    const Ran cut = shell("head -c 1100 " + quote(good.string()) + " | VELDR /dev/stdin " + quote(out.string()));
    EXPECT_EQ(cut.out, "Warning: input ended early, missing pixels read as index 255\n");
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(slurp(out).size(), 1078u + 8u * 6u);

    // A stream can declare any size: past the bound it is refused before anything is written.
    Bmp huge;
    huge.width = huge.height = 20000;
    save(dir / "huge-header.bmp", build(huge));
    const fs::path kept = existing_output();
    const auto when = fs::last_write_time(kept);
    const Ran bound =
        shell("cat " + quote((dir / "huge-header.bmp").string()) + " | VELDR /dev/stdin " + quote(kept.string()));
    EXPECT_EQ(bound.out, "Image too large: compressed or streamed input is limited to 268435456 pixels\n");
    EXPECT_EQ(bound.status, 1);
    expect_untouched(kept, when);
}

TEST_F(Program, DamagedRleWarnsAndKeepsTheFinishedOutput) {
    Bmp s;
    s.width = 4;
    s.height = 3;
    s.compression = 1;
    s.data = {4, 1, 0, 0};  // no end of bitmap
    save(dir / "rle.bmp", build(s));
    const Ran r = veldr((dir / "rle.bmp").string(), (dir / "out.bmp").string());
    EXPECT_EQ(r.out, "Warning: damaged RLE8 data, missing pixels set to index 0\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(dir / "out.bmp").size(), 1078u + 4u * 2u);
}

// Standard output is the output, or the input: the messages go to standard
// error, and the file holds the bitmap alone.
TEST_F(ProgramPosix, MessagesNeverLandInTheOutputOrTheInput) {
    const std::string in = quote(good.string()), err = quote((dir / "err").string());
    const std::string cut = "{ head -c 54 " + in + "; head -c 10 /dev/zero; } | ";
    const std::string warning = "Warning: input ended early, missing pixels read as index 255\n";
    const std::size_t whole = 1078 + 8 * 6;
    const Ran direct = shell(cut + "VELDR /dev/stdin /dev/stdout > " + quote((dir / "s.bmp").string()) + " 2> " + err);
    EXPECT_EQ(direct.status, 1);
    EXPECT_EQ(slurp(dir / "s.bmp").size(), whole);
    EXPECT_EQ(slurp(dir / "err"), Bytes(warning.begin(), warning.end()));

    const Ran piped = shell(cut + "VELDR /dev/stdin /dev/stdout 2> " + err + " | cat > " + quote((dir / "f").string()));
    EXPECT_EQ(slurp(dir / "f").size(), whole);
    EXPECT_EQ(slurp(dir / "err"), Bytes(warning.begin(), warning.end()));

    const Bytes original = slurp(good);
    const Ran refused = shell("VELDR " + in + " /dev/stdout >> " + in + " 2> " + err);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(slurp(good), original);
    const std::string same = "Input and output are the same file\n";
    EXPECT_EQ(slurp(dir / "err"), Bytes(same.begin(), same.end()));

    // Any other standard output keeps taking the messages.
    const Ran plain = shell(cut + "VELDR /dev/stdin " + quote((dir / "o.bmp").string()) + " 2> " + err);
    EXPECT_EQ(plain.out, warning);
    EXPECT_TRUE(slurp(dir / "err").empty());
}

// As ImageMagick and GraphicsMagick write RLE8: the padded row compressed.
TEST_F(Program, RleRowsCompressedWithTheirPaddingConvertCleanly) {
    Bmp s;
    s.width = 6;
    s.height = 3;
    s.compression = 1;
    for (int r = 0; r < 3; ++r) s.data.insert(s.data.end(), {3, 1, 5, 0, 0, 0});
    s.data.insert(s.data.end(), {0, 1});
    save(dir / "magick.bmp", build(s));
    const Ran r = veldr((dir / "magick.bmp").string(), (dir / "out.bmp").string());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(dir / "out.bmp"), convert_bytes(plain_bmp(Picture(3, Bytes{1, 1, 1, 0, 0, 0}))).out);
}

}  // namespace
}  // namespace veldr::test
