// The built program, run as a user runs it: its stdout, its exit status, the files it leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support.hpp"

namespace veldr::test {
namespace {

namespace fs = std::filesystem;

struct Ran {
    int status;
    std::string out;
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The command that runs the program: the one built beside these tests, or
// VELDR_COMMAND from the environment (a Windows build under wine, say).
std::string program() {
    const char* command = std::getenv("VELDR_COMMAND");
    return command != nullptr && *command != '\0' ? command : quote(VELDR_BIN);
}

// Runs a shell command line in which VELDR stands for the program.
Ran shell(std::string line) {
    for (std::size_t at; (at = line.find("VELDR")) != std::string::npos;) line.replace(at, 5, program());
    std::FILE* p = popen(line.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) out.append(buf, n);
    const int status = pclose(p);
    return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

Ran veldr(const std::string& in, const std::string& out) {
    return shell("VELDR " + quote(in) + " " + quote(out));
}

Bytes slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void save(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "veldr-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        Picture p = flat(9, 7, 2);
        p[3][4] = 8;
        picture = p;
        good = dir / "good.bmp";
        save(good, plain_bmp(p));
    }
    void TearDown() override { fs::remove_all(dir); }

    // An existing output, dated in the past so that any rewrite shows.
    fs::path existing_output() {
        const fs::path out = dir / "existing.bmp";
        save(out, Bytes{'k', 'e', 'e', 'p'});
        fs::last_write_time(out, fs::file_time_type::clock::now() - std::chrono::hours(24));
        return out;
    }
    void expect_untouched(const fs::path& out, fs::file_time_type when) {
        EXPECT_EQ(slurp(out), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(fs::last_write_time(out), when);
    }

    fs::path dir, good;
    Picture picture;
};

// ProgramPosix: cases that need what only POSIX systems have (devices, pipes, links, limits).
class ProgramPosix : public Program {};

const std::string usage = std::string("Usage: veldr filename1 filename2\nVELDR version ") + VELDR_VERSION + "\n";

TEST_F(Program, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    const std::string out = quote((dir / "out.bmp").string());
    for (const std::string& args : {std::string(), quote(good.string()), quote(good.string()) + " " + out + " extra"}) {
        const Ran r = shell("VELDR " + args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, usage);
    }
    EXPECT_FALSE(fs::exists(dir / "out.bmp"));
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

struct RefusedInput {
    const char* name;
    Bytes bytes;
    const char* message;
};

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
        {"RLE8 bomb", build(bomb),
         "Image too large: compressed or streamed input is limited to 268435456 bytes of output\n"},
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

TEST_F(Program, OutputThatCannotBeOpenedIsReportedAfterTheInputPasses) {
    fs::create_directory(dir / "sub");
    for (const fs::path& out : {dir / "no" / "such" / "dir.bmp", dir / "sub"}) {
        const Ran r = veldr(good.string(), out.string());
        EXPECT_EQ(r.out, "Error opening output file\n");
        EXPECT_EQ(r.status, 1);
    }
    // A refused input is reported first, however unwritable the output.
    save(dir / "text.bmp", Bytes{'x'});
    EXPECT_EQ(veldr((dir / "text.bmp").string(), (dir / "no" / "x.bmp").string()).out, "Not a BMP File\n");
}

TEST_F(Program, OutputNamingTheInputIsRefused) {
    const Bytes original = slurp(good);
    fs::last_write_time(good, fs::file_time_type::clock::now() - std::chrono::hours(24));
    const auto when = fs::last_write_time(good);
    fs::create_hard_link(good, dir / "hard.bmp");
    fs::create_symlink(good, dir / "soft.bmp");
    fs::create_directory(dir / "d");
    for (const fs::path& out : {good, dir / "hard.bmp", dir / "soft.bmp", dir / "d" / ".." / "good.bmp"}) {
        SCOPED_TRACE(out);
        const Ran r = veldr(good.string(), out.string());
        EXPECT_EQ(r.out, "Input and output are the same file\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(good), original);
        EXPECT_EQ(fs::last_write_time(good), when);
    }
    EXPECT_TRUE(fs::is_symlink(dir / "soft.bmp"));
}

TEST_F(ProgramPosix, FullDiskIsAWriteErrorAndNothingUnderDevIsRemoved) {
    const Ran r = veldr(good.string(), "/dev/full");
    EXPECT_EQ(r.out, "Error writing output file\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_F(ProgramPosix, AFailedWriteRemovesTheIncompleteRegularFile) {
    const fs::path big = dir / "big.bmp";
    save(big, plain_bmp(flat(3000, 400, 1)));
    const fs::path out = dir / "out.bmp";
    // A file size limit of 64 KiB, with the signal ignored so that writes fail instead.
    const Ran r = shell("trap '' XFSZ; ulimit -f 64; VELDR " + quote(big.string()) + " " + quote(out.string()));
    EXPECT_EQ(r.out, "Error writing output file\n");
    EXPECT_EQ(r.status, 1);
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
    EXPECT_EQ(bound.out, "Image too large: compressed or streamed input is limited to 268435456 bytes of output\n");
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

}  // namespace
}  // namespace veldr::test
