// The built program, run as a user runs it: its stdout, its exit status, the files it leaves.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support.hpp"
#ifdef VELDR_PNG
#include "png_support.hpp"
#endif
#ifdef VELDR_TIFF
#include "tiff_support.hpp"
#endif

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
            EXPECT_TRUE(r.out == usage + "Reads and writes BMP, PNG and TIFF\n" ||
                        r.out == usage + "Reads and writes BMP and PNG\n" || r.out == usage + "Reads and writes BMP\n")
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

// Nothing lost, whatever happens.

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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

// A failed write leaves an existing output as it was and nothing beside it,
// in a disk-backed folder and in a memory file system alike.
TEST_F(ProgramPosix, AFailedWriteKeepsTheOldOutputAndLeavesNoTemporaryFile) {
    save(dir / "big.bmp", plain_bmp(flat(3000, 400, 1)));
    std::vector<fs::path> places = {dir};
    if (fs::is_directory("/dev/shm")) {
        std::string tmpl = "/dev/shm/veldr-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        places.push_back(tmpl);
    }
    for (const fs::path& place : places) {
        SCOPED_TRACE(place);
        const fs::path out = place / "existing.bmp";
        save(out, Bytes{'k', 'e', 'e', 'p'});
        const std::vector<std::string> before = names_in(place);
        const Ran r = shell("ulimit -f 64; VELDR " + quote((dir / "big.bmp").string()) + " " + quote(out.string()));
        EXPECT_EQ(r.out, "Error writing output file\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(out), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(names_in(place), before);
        if (place != dir) fs::remove_all(place);
    }
}

// The program, its standard input the read end of a pipe that the test writes.
struct Child {
    pid_t pid;
    int feed;  // feed: the pipe's write end
};

Child start_reading_pipe(const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[0], 0);
        close(p[0]);
        close(p[1]);
        std::vector<char*> argv = {const_cast<char*>(VELDR_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VELDR_BIN, argv.data());
        _exit(127);
    }
    close(p[0]);
    return Child{pid, p[1]};
}

bool has_temporary_file(const fs::path& dir) {
    for (const std::string& name : names_in(dir))
        if (name.find(".veldr-") != std::string::npos) return true;
    return false;
}

// Killed in the middle of a run: the old output stays, the temporary file goes.
TEST_F(ProgramPosix, ASignalInTheMiddleRemovesTheTemporaryFile) {
    const Bytes big = plain_bmp(flat(3000, 400, 1));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const fs::path out = existing_output();
        const std::vector<std::string> before = names_in(dir);
        const Child c = start_reading_pipe({"/dev/stdin", out.string()});
        ASSERT_EQ(write(c.feed, big.data(), 200000), 200000);
        for (int i = 0; i < 500 && !has_temporary_file(dir); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(has_temporary_file(dir));
        kill(c.pid, sig);
        int status = 0;
        waitpid(c.pid, &status, 0);
        close(c.feed);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        EXPECT_EQ(slurp(out), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(names_in(dir), before);
    }
}

// The output replaces what a link leads to, keeping the link, and keeps the
// permission bits of the file it replaces; a new one gets the umask's.
TEST_F(ProgramPosix, LinksAndPermissionBitsStay) {
    const Bytes want = convert_bytes(plain_bmp(picture)).out;
    fs::create_directory(dir / "maps");
    const fs::path target = dir / "maps" / "target.bmp", link = dir / "link.bmp";
    save(target, Bytes{'o', 'l', 'd'});
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(fs::path("maps") / "target.bmp", link);
    const Ran r = veldr(good.string(), link.string());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(target), want);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names_in(dir / "maps"), std::vector<std::string>{"target.bmp"});

    const fs::path fresh = dir / "fresh.bmp";
    EXPECT_EQ(shell("umask 027; VELDR " + quote(good.string()) + " " + quote(fresh.string())).status, 0);
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(slurp(fresh), want);
}

// The same file is told by what is open, whatever kind of file it is.
TEST_F(ProgramPosix, OneFifoOrOnePipeNamedTwiceIsRefused) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string f = quote(fifo.string());
    const Ran named_twice =
        shell("cat " + quote(good.string()) + " > " + f + " & VELDR " + f + " " + f + "; s=$?; wait; exit $s");
    EXPECT_EQ(named_twice.out, "Input and output are the same file\n");
    EXPECT_EQ(named_twice.status, 1);

    const Ran pipe_twice = shell("cat " + quote(good.string()) + " | VELDR /dev/stdin /dev/stdin");
    EXPECT_EQ(pipe_twice.out, "Input and output are the same file\n");
    EXPECT_EQ(pipe_twice.status, 1);
}

// Peak resident memory of one run in KiB.
long peak_kib(const std::vector<std::string>& args, const fs::path& input_on_stdin = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!input_on_stdin.empty()) std::freopen(input_on_stdin.c_str(), "rb", stdin);
        std::freopen("/dev/null", "wb", stdout);
        std::vector<char*> argv = {const_cast<char*>(VELDR_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VELDR_BIN, argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    return ru.ru_maxrss;
}

#ifdef VELDR_SANITIZED
constexpr bool sanitized = true;  // the sanitizers' shadow memory blurs every memory figure
#else
constexpr bool sanitized = false;
#endif

// Files whose size does not bound their rows (RLE8, a pipe) cannot make the
// program hold much: a 1 KB file stays under 64 MiB.
TEST_F(ProgramPosix, ASmallFileCannotMakeTheProgramUseMuchMemory) {
    if (sanitized) GTEST_SKIP() << "memory figures mean nothing under the sanitizers";
    Bmp widest;  // the widest row accepted, 16 rows, the most output the bound allows
    widest.width = 1 << 24;
    widest.height = 16;
    widest.compression = 1;
    widest.palette_entries = 0;
    widest.data = Bytes(900, 0);
    for (std::size_t i = 0; i + 1 < widest.data.size(); i += 2) widest.data[i] = 255, widest.data[i + 1] = 7;
    const fs::path small = dir / "small.bmp";
    save(small, build(widest));
    ASSERT_LT(fs::file_size(small), 1024u);
    const fs::path out = dir / "out.bmp";
    EXPECT_LT(peak_kib({small.string(), out.string()}), 64 * 1024);
    EXPECT_LT(peak_kib({"/dev/stdin", out.string()}, small), 64 * 1024);
#if defined(VELDR_PNG) && defined(VELDR_TIFF)
    // PNG and TIFF maps take rows half as wide, turned over in memory here;
    // a PNG input of the widest rows its library is given, to every map.
    widest.width = 1 << 23;
    widest.height = 17;  // 16 map rows of 2^23 - 1: just within the bound on maps turned over
    save(small, build(widest));
    const fs::path png = dir / "wide.png";
    save(png, encode_png(Picture(3, Bytes(std::size_t{1} << 23, 1)), PngKind{SPNG_COLOR_TYPE_GRAYSCALE, 8, false}));
    ASSERT_LT(fs::file_size(png), 64u << 10);
    for (const char* name : {"out.png", "out.tif"}) {
        SCOPED_TRACE(name);
        EXPECT_LT(peak_kib({small.string(), (dir / name).string()}), 64 * 1024);
        EXPECT_LT(peak_kib({"/dev/stdin", (dir / name).string()}, small), 64 * 1024);
    }
    for (const char* name : {"out.bmp", "out.png", "out.tif"}) {
        SCOPED_TRACE(name);
        EXPECT_LT(peak_kib({png.string(), (dir / name).string()}), 64 * 1024);
        EXPECT_TRUE(fs::exists(dir / name));
    }
#endif
}

// A run whose buffers cannot be had says so, before the output is touched.
TEST_F(ProgramPosix, NotEnoughMemoryIsAMessageAndTheOutputIsUntouched) {
    if (sanitized) GTEST_SKIP() << "the sanitizers cannot start under a small address space limit";
    Bmp wide;  // two stored rows of 2^31 - 1 pixels: a sparse file of 4 GB
    wide.width = 0x7fffffff;
    wide.height = 2;
    const fs::path in = dir / "wide.bmp";
    save(in, build(wide));
    fs::resize_file(in, 1078 + 2 * std::uint64_t{0x80000000});
    const fs::path out = existing_output();
    const auto when = fs::last_write_time(out);
    const Ran r = shell("ulimit -v 400000; VELDR " + quote(in.string()) + " " + quote(out.string()));
    EXPECT_EQ(r.out, "Not enough memory to convert this image\n");
    EXPECT_EQ(r.status, 1);
    expect_untouched(out, when);
    EXPECT_FALSE(has_temporary_file(dir));
}

// Endless input ends the run with the damage warning, in bounded time.
TEST_F(ProgramPosix, EndlessRleInputEnds) {
    Bmp s;
    s.width = 4;
    s.height = 3;
    s.compression = 1;
    s.data = {0, 0};  // one end of line, then whatever follows
    const fs::path head = dir / "head.bmp";
    Bytes h = build(s);
    h.resize(h.size() - 2);
    save(head, h);
    const std::string feeds[] = {"cat /dev/zero", "yes \"$(printf '\\001\\005')\" | tr -d '\\n'"};
    for (const std::string& endless : feeds) {
        SCOPED_TRACE(endless);
        const Ran r = shell("{ cat " + quote(head.string()) + "; " + endless + "; } | timeout 60 VELDR /dev/stdin " +
                            quote((dir / "e.bmp").string()));
        EXPECT_EQ(r.out, "Warning: damaged RLE8 data, missing pixels set to index 0\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(dir / "e.bmp").size(), 1078u + 4u * 2u);
    }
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

// Large stored bitmaps from regular files into regular files take bands of
// rows on several threads; everything else streams.

// A w x h bitmap of a few regions, written straight to a file.
fs::path large_bitmap(const fs::path& where, std::size_t w, std::size_t h) {
    Picture p(h, Bytes(w));
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t j = 0; j < w; ++j) p[r][j] = static_cast<std::uint8_t>((j / 97 + r / 89) % 3 + (j == r));
    const fs::path f = where / "large.bmp";
    save(f, plain_bmp(p));
    return f;
}

// Places a test writes large files to: the test folder (a disk here) and a memory file system.
std::vector<fs::path> large_places(const fs::path& dir) {
    std::vector<fs::path> p = {dir};
    std::string tmpl = "/dev/shm/veldr-e2e-XXXXXX";
    if (fs::is_directory("/dev/shm") && mkdtemp(tmpl.data()) != nullptr) p.push_back(tmpl);
    return p;
}

TEST_F(ProgramPosix, BandsWriteTheBytesOfTheStreamingPath) {
    for (const fs::path& place : large_places(dir)) {
        SCOPED_TRACE(place);
        const fs::path in = large_bitmap(place, 4001, 9000);  // 36 MB, rows padded
        const std::string q = quote(in.string());
        ASSERT_EQ(shell("VELDR " + q + " /dev/stdout > " + quote((place / "streamed.bmp").string())).status, 0);
        const Bytes streamed = slurp(place / "streamed.bmp");
        for (const std::string cpus : {"", "taskset -c 0,1 ", "taskset -c 0 "}) {
            SCOPED_TRACE(cpus);
            const fs::path out = place / "out.bmp";
            const Ran r = shell(cpus + "VELDR " + q + " " + quote(out.string()));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(slurp(out) == streamed);
            fs::remove(out);
        }
        if (place != dir) fs::remove_all(place);
    }
}

// A full file system, and a file size limit, on the threads' path: an error
// message, the old output kept, nothing left beside it.
TEST_F(ProgramPosix, BandsReportAFullDiskAndAFileSizeLimit) {
    const fs::path in = large_bitmap(dir, 4000, 9000);
    std::vector<std::pair<std::string, fs::path>> cases;
    for (const fs::path& place : large_places(dir)) cases.push_back({"ulimit -f 8192; ", place});
    // Small file systems of both kinds: tmpfs runs out as its pages are made
    // writable, ext4 when the file's blocks are reserved.
    const fs::path small_tmpfs = dir / "small-tmpfs", small_ext4 = dir / "small-ext4", image = dir / "ext4.img";
    fs::create_directory(small_tmpfs);
    fs::create_directory(small_ext4);
    std::vector<fs::path> mounted;
    if (shell("mount -t tmpfs -o size=8m veldr-test " + quote(small_tmpfs.string()) + " 2>/dev/null").status == 0)
        mounted.push_back(small_tmpfs);
    if (shell("truncate -s 16m " + quote(image.string()) + " && mkfs.ext4 -q " + quote(image.string()) +
              " 2>/dev/null && mount -o loop " + quote(image.string()) + " " + quote(small_ext4.string()) +
              " 2>/dev/null")
            .status == 0)
        mounted.push_back(small_ext4);
    for (const fs::path& m : mounted) cases.push_back({"", m});
    for (const auto& [limit, place] : cases) {
        SCOPED_TRACE(limit + place.string());
        const fs::path out = place / "existing.bmp";
        save(out, Bytes{'k', 'e', 'e', 'p'});
        const std::vector<std::string> before = names_in(place);
        const Ran r = shell(limit + "VELDR " + quote(in.string()) + " " + quote(out.string()));
        EXPECT_EQ(r.out, "Error writing output file\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(out), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(names_in(place), before);
    }
    for (const fs::path& m : mounted) shell("umount " + quote(m.string()));
    for (const auto& c : cases)
        if (c.second.string().rfind("/dev/shm/", 0) == 0) fs::remove_all(c.second);
    if (mounted.size() < 2)
        GTEST_SKIP() << "a full tmpfs or ext4 was not tested: mounting one needs root and loop devices";
}

// A sparse bitmap of stored rows of index 0 but for a few rows of their own,
// w pixels wide in rows of stride bytes: the input of the runs past 4 GB.
struct SparseBitmap {
    std::uint64_t width;                   // width: pixels in a row
    std::vector<std::uint64_t> data_rows;  // data_rows: the stored rows that are not all index 0
    static constexpr std::uint64_t start = 1078;
    // A data row's pixels: a pattern of its own.
    Bytes own_row(std::uint64_t r) const {
        Bytes row(width, 0);
        for (std::uint64_t j = 0; j < width; ++j) row[j] = static_cast<std::uint8_t>((j / 7 + r) % 3);
        return row;
    }
    // Stored row r as the file holds it.
    Bytes row(std::uint64_t r) const {
        for (std::uint64_t d : data_rows)
            if (d == r) return own_row(r);
        return Bytes(width, 0);
    }
    // Writes it at path, with height as the header's field (negative: top-down).
    void save_at(const fs::path& path, std::int32_t height, std::uint64_t stride) const {
        Bmp s;
        s.width = static_cast<std::int32_t>(width);
        s.height = height;
        save(path, build(s));
        const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -std::int64_t{height} : height);
        fs::resize_file(path, start + stride * rows);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        for (std::uint64_t r : data_rows) {
            const Bytes data = own_row(r);
            f.seekp(static_cast<std::streamoff>(start + r * stride));
            f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(width));
        }
    }
};

// Outputs past 2 GB and 4 GB: the file-length field wraps as it does when
// streaming, and the rows on both sides of each boundary are right.
TEST_F(ProgramPosix, BandsAcrossTheTwoAndFourGigabyteBoundaries) {
    if (sanitized) GTEST_SKIP() << "4 GB through the sanitizers takes too long";
    const fs::path place = fs::is_directory("/dev/shm") ? large_places(dir).back() : dir;
    constexpr std::uint64_t w = 65536, h = 65538, start = SparseBitmap::start;
    // A few rows of their own on both sides of each boundary.
    const SparseBitmap sparse{w, {32766, 32767, 32768, 65535, 65536}};
    const fs::path in = place / "huge.bmp";
    sparse.save_at(in, static_cast<std::int32_t>(h), w);
    const auto input_row = [&](std::uint64_t r) { return sparse.row(r); };
    const std::uint64_t out_size = start + w * (h - 1);
    const std::uint64_t sampled[] = {0, 1000, 32765, 32766, 32767, 32768, 32769, 65534, 65535, 65536};
    // The header and the sampled output rows of one output file.
    const auto sample = [&](const fs::path& out) {
        EXPECT_EQ(fs::file_size(out), out_size);
        std::ifstream f(out, std::ios::binary);
        Bytes head(start);
        f.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(start));
        EXPECT_EQ(flip(&head[2]), static_cast<std::uint32_t>(out_size));
        Picture rows;
        for (std::uint64_t r : sampled) {
            Bytes row(w);
            f.seekg(static_cast<std::streamoff>(start + r * w));
            f.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(w));
            rows.push_back(row);
        }
        return std::make_pair(head, rows);
    };
    const fs::path out = place / "out.bmp";
    ASSERT_EQ(veldr(in.string(), out.string()).status, 0);
    const auto banded = sample(out);
    fs::remove(out);
    ASSERT_EQ(shell("VELDR " + quote(in.string()) + " /dev/stdout > " + quote(out.string())).status, 0);
    const auto streamed = sample(out);
    fs::remove(out);
    EXPECT_EQ(banded.first, streamed.first);
    for (std::size_t i = 0; i < std::size(sampled); ++i) {
        SCOPED_TRACE(sampled[i]);
        Bytes want = expected_map({input_row(sampled[i]), input_row(sampled[i] + 1)}).at(0);
        want.push_back(0);  // the padding byte
        EXPECT_TRUE(banded.second[i] == want);
        EXPECT_TRUE(streamed.second[i] == want);
    }
    fs::remove(in);
    if (place != dir) fs::remove_all(place);
}

// The output cut short by someone else during the run, whether threads fill
// its mapping, write it with pwrite, or one stream writes it: a write error,
// never the end of the process by SIGBUS, never a file with a hole put in place.
TEST_F(ProgramPosix, TheOutputCutShortUnderTheRunIsAWriteError) {
    Bmp wide;  // 2 GB of stored rows of index 0: a sparse file
    wide.width = 32768;
    wide.height = 65536;
    const fs::path in = dir / "sparse.bmp", out = dir / "out.bmp";
    save(in, build(wide));
    fs::resize_file(in, 1078 + std::uint64_t{32768} * 65536);
    int failures = 0;
    for (int attempt = 0; attempt < 5 && failures == 0; ++attempt) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen("/dev/null", "wb", stdout);
            execl(VELDR_BIN, VELDR_BIN, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Cut it short again and again while the run lasts: a cut before any row is
        // written harms nothing (every byte is written after it), a later one must fail the run.
        int status = 0;
        bool reaped = false;
        for (int i = 0; i < 60000 && !(reaped = waitpid(pid, &status, WNOHANG) == pid); ++i) {
            std::error_code ec;
            for (const std::string& name : names_in(dir))
                if (name.find(".veldr-") != std::string::npos && fs::file_size(dir / name, ec) >= (16u << 20)) {
                    [[maybe_unused]] const int cut = truncate((dir / name).c_str(), 4096);
                }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (!reaped) waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WEXITSTATUS(status) == 1) {
            ++failures;
            EXPECT_FALSE(fs::exists(out));
            EXPECT_FALSE(has_temporary_file(dir));
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            std::error_code ec;
            EXPECT_EQ(fs::file_size(out, ec), 1078 + std::uint64_t{16384} * 32768);  // a success is whole
        }
        fs::remove(out);
    }
    EXPECT_GT(failures, 0) << "no run was caught in the middle";
}

#ifdef VELDR_PNG
// PNG in and out, as a user runs it: every input format to every output
// format, PNG through a pipe, a refusal and damage that keep an old output.
TEST_F(ProgramPosix, PngAndBmpInEveryDirection) {
    const Picture top_first = [&] {
        Picture p = picture;  // the fixture's rows as stored, bottom first
        std::reverse(p.begin(), p.end());
        return p;
    }();
    const fs::path png_in = dir / "in.png";
    save(png_in, encode_png(top_first, PngKind{SPNG_COLOR_TYPE_INDEXED, 4, false}));
    const Picture want = expected_map(top_first);
    struct Case {
        fs::path in;
        const char* out;
    };
    for (const Case& c : {Case{good, "bmp-to.png"}, Case{good, "bmp-to.PNG"}, Case{png_in, "png-to.png"},
                          Case{png_in, "png-to.bmp"}, Case{png_in, "png-to-anything.map"}}) {
        SCOPED_TRACE(c.out);
        const fs::path out = dir / c.out;
        const Ran r = veldr(c.in.string(), out.string());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        const Bytes bytes = slurp(out);
        const std::string name = c.out;
        if (name.size() > 4 && (name.substr(name.size() - 4) == ".png" || name.substr(name.size() - 4) == ".PNG")) {
            EXPECT_EQ(decode_png(bytes).rows, want);
        } else {  // a BMP map, top-down like its PNG input
            EXPECT_EQ(static_cast<std::int32_t>(flip(&bytes[22])), -6);
            EXPECT_EQ(output_rows(bytes, 8, 6), want);
        }
    }
    const Ran piped = shell("cat " + quote(png_in.string()) + " | VELDR /dev/stdin " + quote((dir / "p.png").string()));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(decode_png(slurp(dir / "p.png")).rows, want);
}

TEST_F(ProgramPosix, PngRefusalsAndDamageKeepTheOldOutput) {
    const Picture p = flat(30, 20, 1);
    Bytes damaged = encode_png(p, PngKind{SPNG_COLOR_TYPE_GRAYSCALE, 8, false});
    damaged.resize(damaged.size() - 30);  // the end of the pixel data and the end mark gone
    const RefusedInput cases[] = {
        {"RGB", encode_png(p, PngKind{SPNG_COLOR_TYPE_TRUECOLOR, 8, false}),
         "Unsupported PNG colour type: only palette and greyscale images are read, one index per pixel\n"},
        {"cut short", damaged, "Damaged PNG data: the file ends before its image does\n"},
    };
    for (const RefusedInput& c : cases)
        for (const char* name : {"existing.png", "existing.bmp"}) {
            SCOPED_TRACE(std::string(c.name) + " to " + name);
            save(dir / "in.png", c.bytes);
            const fs::path out = dir / name;
            save(out, Bytes{'k', 'e', 'e', 'p'});
            const std::vector<std::string> before = names_in(dir);
            const Ran r = veldr((dir / "in.png").string(), out.string());
            EXPECT_EQ(r.out, c.message);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(slurp(out), (Bytes{'k', 'e', 'e', 'p'}));
            EXPECT_EQ(names_in(dir), before);
        }
    save(dir / "thin.bmp", plain_bmp(flat(1, 5, 2)));
    const Ran thin = veldr((dir / "thin.bmp").string(), (dir / "thin.png").string());
    EXPECT_EQ(thin.out, "A one-pixel-wide or one-row input makes an empty map, which a PNG or TIFF cannot hold\n");
    EXPECT_FALSE(fs::exists(dir / "thin.png"));
}
#endif

#ifdef VELDR_TIFF
TEST_F(ProgramPosix, TiffInAndOutAndWhatTiffNeeds) {
    const Picture top_first = [&] {
        Picture p = picture;
        std::reverse(p.begin(), p.end());
        return p;
    }();
    TiffKind k;
    k.compression = COMPRESSION_LZW;
    const fs::path tif = dir / "in.tif";
    write_tiff(tif, top_first, k);
    const Picture want = expected_map(top_first);
    std::vector<std::pair<fs::path, std::string>> runs = {
        {good, "bmp-to.tif"}, {tif, "tif-to.tiff"}, {tif, "tif-to.bmp"}};
#ifdef VELDR_PNG
    const fs::path png = dir / "in.png";
    save(png, encode_png(top_first, PngKind{SPNG_COLOR_TYPE_GRAYSCALE, 8, false}));
    runs.insert(runs.end(), {{png, "png-to.tif"}, {tif, "tif-to.png"}});
#endif
    for (const auto& [in, out] : runs) {
        SCOPED_TRACE(out);
        const Ran r = veldr(in.string(), (dir / out).string());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        const std::string ext = out.substr(out.rfind('.'));
        if (ext == ".bmp") {
            EXPECT_EQ(output_rows(slurp(dir / out), 8, 6), want);
#ifdef VELDR_PNG
        } else if (ext == ".png") {
            EXPECT_EQ(decode_png(slurp(dir / out)).rows, want);
#endif
        } else {
            EXPECT_EQ(read_tiff(dir / out).rows, want);
        }
    }
    const fs::path kept = existing_output();
    const auto when = fs::last_write_time(kept);
    const Ran piped = shell("cat " + quote(tif.string()) + " | VELDR /dev/stdin " + quote(kept.string()));
    EXPECT_EQ(piped.out, "TIFF input must be a file: TIFF cannot be read from a pipe\n");
    EXPECT_EQ(piped.status, 1);
    expect_untouched(kept, when);
    // A TIFF map into a pipe: refused, and the message goes to standard error, since standard output is the map.
    const Ran tiff_to_pipe =
        shell("ln -s /dev/stdout " + quote((dir / "out.tif").string()) + " && VELDR " + quote(good.string()) + " " +
              quote((dir / "out.tif").string()) + " 2> " + quote((dir / "err").string()) + " | cat");
    const std::string need = "TIFF output must be a file: TIFF cannot be written to a pipe or device\n";
    EXPECT_EQ(slurp(dir / "err"), Bytes(need.begin(), need.end()));
    EXPECT_EQ(tiff_to_pipe.out, "");

    Bytes damaged = slurp(tif);
    for (std::size_t i = 16; i < 60; ++i) damaged[i] ^= 0x5a;
    save(dir / "bad.tif", damaged);
    const fs::path out = existing_output();
    const Ran bad = veldr((dir / "bad.tif").string(), out.string());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(slurp(out), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(has_temporary_file(dir));
}

// A map of more than 4 GB of pixels is a BigTIFF, which libtiff reads back:
// its size, and rows on both sides of the 4 GB boundary.
TEST_F(ProgramPosix, TiffMapsPastFourGigabytesAreBigTiff) {
    if (sanitized) GTEST_SKIP() << "4 GB through the sanitizers takes too long";
    const fs::path place = fs::is_directory("/dev/shm") ? large_places(dir).back() : dir;
    constexpr std::uint64_t w = 65537, h = 65538;
    // Map row 65536 starts at 65536 * 65536 bytes, the 4 GiB boundary.
    const SparseBitmap sparse{w, {65535, 65536, 65537}};
    const fs::path in = place / "huge.bmp";
    sparse.save_at(in, -static_cast<std::int32_t>(h), 65540);  // top-down: map row r from stored rows r, r + 1
    const auto input_row = [&](std::uint64_t r) { return sparse.row(r); };
    const fs::path out = place / "map.tif";
    ASSERT_EQ(veldr(in.string(), out.string()).status, 0);
    fs::remove(in);
    TIFF* tif = TIFFOpen(out.string().c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_TRUE(TIFFIsBigTIFF(tif));
    std::uint32_t width = 0, length = 0, per_strip = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &per_strip);
    EXPECT_EQ(width, w - 1);
    EXPECT_EQ(length, h - 1);
    ASSERT_GT(per_strip, 0u);
    Bytes strip(static_cast<std::size_t>(TIFFStripSize(tif)));
    for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{65534}, std::uint64_t{65535}, std::uint64_t{65536}}) {
        SCOPED_TRACE(r);
        ASSERT_GT(TIFFReadEncodedStrip(tif, static_cast<std::uint32_t>(r / per_strip), strip.data(),
                                       static_cast<tmsize_t>(strip.size())),
                  0);
        const auto at = strip.begin() + static_cast<std::ptrdiff_t>(r % per_strip * (w - 1));
        EXPECT_TRUE(Bytes(at, at + static_cast<std::ptrdiff_t>(w - 1)) ==
                    expected_map({input_row(r), input_row(r + 1)}).at(0));
    }
    TIFFClose(tif);
    fs::remove(out);
    if (place != dir) fs::remove_all(place);
}
#endif

}  // namespace
}  // namespace veldr::test
