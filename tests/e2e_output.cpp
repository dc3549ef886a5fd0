// Nothing lost, whatever happens: an output is put in place whole or not at
// all, the old one kept on any failure, and nothing left beside it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "e2e_harness.hpp"

namespace veldr::test {
namespace {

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

// A failed write leaves an existing output as it was and nothing beside it,
// in a disk-backed folder and in a memory file system alike.
TEST_F(ProgramPosix, AFailedWriteKeepsTheOldOutputAndLeavesNoTemporaryFile) {
    save(dir / "big.bmp", plain_bmp(flat(3000, 400, 1)));
    const std::optional<Scratch> memory = memory_scratch();
    for (const fs::path& place : large_places(dir, memory)) {
        SCOPED_TRACE(place);
        const fs::path out = place / "existing.bmp";
        save(out, Bytes{'k', 'e', 'e', 'p'});
        const std::vector<std::string> before = names_in(place);
        const Ran r = shell("ulimit -f 64; VELDR " + quote((dir / "big.bmp").string()) + " " + quote(out.string()));
        EXPECT_EQ(r.out, "Error writing output file\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(out), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(names_in(place), before);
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

// Kills the program with sig while it waits for more of input than the
// first 200000 bytes, its temporary file made, writing out: the old output
// stays and nothing is left beside it.
void expect_killed_midway_leaves_the_old_output(const fs::path& dir, const Bytes& input, const fs::path& out, int sig) {
    save(out, Bytes{'k', 'e', 'e', 'p'});
    const std::vector<std::string> before = names_in(dir);
    const Child c = start_reading_pipe({"/dev/stdin", out.string()});
    ASSERT_EQ(write(c.feed, input.data(), 200000), 200000);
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

// Killed in the middle of a run: the old output stays, the temporary file goes.
TEST_F(ProgramPosix, ASignalInTheMiddleRemovesTheTemporaryFile) {
    const Bytes big = plain_bmp(flat(3000, 400, 1));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        expect_killed_midway_leaves_the_old_output(dir, big, existing_output(), sig);
    }
}

// The same for a table of the labels that meet, whose temporary file waits
// for the last row before it is written.
TEST_F(ProgramPosix, ASignalInTheMiddleOfATableRemovesItsTemporaryFile) {
    expect_killed_midway_leaves_the_old_output(dir, plain_bmp(random_picture(3000, 400, 200, 5)), dir / "pairs.csv",
                                               SIGTERM);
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

// Names that cannot take a map are refused as the shell refuses them: a
// symbolic link that loops stays a link; an empty name is refused before
// the input is read (here a stream that is no image at all).
TEST_F(ProgramPosix, AnOutputThatCannotBeOpenedIsNeverMadeUp) {
    const fs::path loop = dir / "loop.bmp";
    fs::create_symlink("loop.bmp", loop);
    for (const char* suffix : {"", ".png", ".tif"}) {
        const fs::path named = dir / (std::string("loop") + suffix);
        if (suffix[0] != 0) fs::create_symlink(named.filename(), named);
        const fs::path out = suffix[0] != 0 ? named : loop;
        SCOPED_TRACE(out);
        const Ran r = veldr(good.string(), out.string());
        EXPECT_EQ(r.out, "Error opening output file\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(fs::is_symlink(out));
    }
    const Ran empty = shell("yes | VELDR /dev/stdin ''");
    EXPECT_EQ(empty.out, "Error opening output file\n");
    EXPECT_EQ(empty.status, 1);
}

// Standard output as a name is the descriptor the caller gave, appending
// where it appends: nothing it held before is lost.
TEST_F(ProgramPosix, StandardOutputAppendedToKeepsWhatItHeld) {
    const fs::path log = dir / "log";
    save(log, Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        save(log, Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
        const Ran r = shell("VELDR " + quote(good.string()) + " " + name + " >> " + quote(log.string()));
        EXPECT_EQ(r.status, 0);
        Bytes want{'h', 'e', 'l', 'l', 'o', '\n'};
        const Bytes map = convert_bytes(plain_bmp(picture)).out;
        want.insert(want.end(), map.begin(), map.end());
        EXPECT_EQ(slurp(log), want);
    }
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

// Started with standard output closed, the program is refused the map there
// as what it is, whichever name reaches it: the input that would take its
// descriptor is no output. Other outputs convert, the messages going to
// standard error.
TEST_F(ProgramPosix, AClosedStandardOutputIsRefusedAsClosed) {
    const Bytes original = slurp(good);
    for (const char* name : {"-", "/dev/stdout", "/dev/fd/1"}) {
        SCOPED_TRACE(name);
        const Ran r = shell("VELDR " + quote(good.string()) + " " + name + " 2>&1 >&-");
        EXPECT_EQ(r.out, "Standard output is closed: there is nowhere to write the map\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(good), original);
    }
    const fs::path out = dir / "map.bmp";
    const Ran file = shell("VELDR " + quote(good.string()) + " " + quote(out.string()) + " 2>&1 >&-");
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.out, "");
    EXPECT_EQ(slurp(out), convert_bytes(plain_bmp(picture)).out);
    const Ran missing =
        shell("VELDR " + quote((dir / "missing.bmp").string()) + " " + quote(out.string()) + " 2>&1 >&-");
    EXPECT_EQ(missing.out, "Unable to open file.\n");
    EXPECT_EQ(missing.status, 1);
}

// Starts the program on two names, its messages kept out of the way; its pid.
pid_t start_program(const fs::path& in, const fs::path& out) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "wb", stdout);
        execl(VELDR_BIN, VELDR_BIN, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The output cut short by someone else during the run, whether threads fill
// its mapping or write it with pwrite (on a disk and in memory): a write
// error, never the end of the process by SIGBUS, never a file with a hole put
// in place. A hook loaded into the program stops it three quarters of the way
// through its input, when most of the map is written and some is still to
// come; the test cuts the output short there and lets the run go on.
TEST_F(ProgramPosix, TheOutputCutShortUnderTheRunIsAWriteError) {
#ifndef VELDR_PAUSE_PRELOAD
    GTEST_SKIP() << "no pausing hook to load: the sanitizers' runtime must come first";
#else
    const std::optional<Scratch> memory = memory_scratch();
    for (const fs::path& place : large_places(dir, memory)) {
        SCOPED_TRACE(place);
        Bmp wide;  // 2 GB of stored rows of index 0: a sparse file
        wide.width = 32768;
        wide.height = 65536;
        const fs::path in = place / "sparse.bmp", out = place / "out.bmp";
        save(in, build(wide));
        const std::uint64_t size = 1078 + std::uint64_t{32768} * 65536;
        fs::resize_file(in, size);
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen("/dev/null", "wb", stdout);
            setenv("LD_PRELOAD", VELDR_PAUSE_PRELOAD, 1);
            setenv("PRELOAD_PAUSE_AT_READ", std::to_string(size / 4 * 3).c_str(), 1);
            execl(VELDR_BIN, VELDR_BIN, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended before its pause";
        int cut = 0;
        for (const std::string& name : names_in(place))
            if (name.find(".veldr-") != std::string::npos) cut += truncate((place / name).c_str(), 4096) == 0;
        EXPECT_EQ(cut, 1);
        kill(pid, SIGCONT);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(has_temporary_file(place));
        fs::remove(in);
    }
#endif
}

#if defined(VELDR_PNG) && defined(VELDR_TIFF)
// A compressed map cut short while the run is stopped, then let go on: the
// run fails and nothing is put in place, whether the format writes at
// offsets (TIFF) or in order (PNG).
TEST_F(ProgramPosix, ACompressedMapCutShortUnderTheRunIsAWriteError) {
    Bmp wide;  // 2 GB of stored rows of index 0: a sparse file, a small map
    wide.width = 32768;
    wide.height = 65536;
    const fs::path in = dir / "sparse.bmp";
    save(in, build(wide));
    fs::resize_file(in, 1078 + std::uint64_t{32768} * 65536);
    for (const char* name : {"out.tif", "out.png"}) {
        SCOPED_TRACE(name);
        const fs::path out = dir / name;
        int caught = 0;
        for (int attempt = 0; attempt < 5 && caught == 0; ++attempt) {
            const pid_t pid = start_program(in, out);
            int status = 0;
            bool reaped = false;
            for (int i = 0; i < 200000 && caught == 0 && !(reaped = waitpid(pid, &status, WNOHANG) == pid); ++i) {
                std::error_code ec;
                for (const std::string& temp : names_in(dir)) {
                    const fs::path t = dir / temp;
                    if (temp.find(".veldr-") == std::string::npos || fs::file_size(t, ec) < (64u << 10)) continue;
                    kill(pid, SIGSTOP);
                    [[maybe_unused]] const int cut = truncate(t.c_str(), static_cast<off_t>(fs::file_size(t, ec) / 2));
                    kill(pid, SIGCONT);
                    caught = 1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (!reaped) waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            if (caught != 0) {
                EXPECT_EQ(WEXITSTATUS(status), 1);
                EXPECT_FALSE(fs::exists(out));
                EXPECT_FALSE(has_temporary_file(dir));
            }
            fs::remove(out);
        }
        EXPECT_GT(caught, 0) << "no run was caught in the middle";
    }
}
#endif

}  // namespace
}  // namespace veldr::test
