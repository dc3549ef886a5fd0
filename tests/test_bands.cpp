// Bands of rows on several threads, against the streaming conversion of the
// same bitmap: the same bytes, whatever the width, the chunk edges and the
// file system, and every failure an outcome, never a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

#include "bmp/writer.hpp"
#include "driver/files.hpp"
#include "driver/mapped_file.hpp"
#include "pass/bands.hpp"
#include "support.hpp"

namespace veldr::test {
namespace {

namespace fs = std::filesystem;

volatile std::sig_atomic_t other_bus_errors = 0;  // other_bus_errors: SIGBUSes the handler below has had
extern "C" void count_bus_error(int, siginfo_t*, void*) {
    other_bus_errors = other_bus_errors + 1;
}

// WritesTold: a sink that tells the length of every write at an offset.
class WritesTold final : public ByteSink {
public:
    WritesTold(ByteSink& to, std::vector<std::size_t>* told) : to_(to), told_(told) {}
    bool write(const std::uint8_t* src, std::size_t n) override { return to_.write(src, n); }
    bool write_at(std::uint64_t offset, const std::uint8_t* src, std::size_t n) override {
        if (told_ != nullptr) {
            std::lock_guard<std::mutex> hold(lock_);
            told_->push_back(n);
        }
        return to_.write_at(offset, src, n);
    }
    bool seekable() const override { return to_.seekable(); }
    std::uint64_t extent() const override { return to_.extent(); }
    int descriptor() const override { return to_.descriptor(); }
    void mapped_up_to(std::uint64_t end) override { to_.mapped_up_to(end); }

private:
    ByteSink& to_;
    std::vector<std::size_t>* told_;
    std::mutex lock_;
};

class Bands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { install_bus_error_handler(); }
    // Places: a disk-backed folder, and a memory file system's where there is one.
    std::vector<fs::path> places() const {
        std::vector<fs::path> p = {disk.path()};
        if (memory) p.push_back(memory->path());
        return p;
    }
    fs::path file_in(const fs::path& dir, const Bytes& bytes) {
        std::string name = (dir / "bands-XXXXXX").string();
        const int fd = mkstemp(name.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        return name;
    }
    // Runs the plan on the file's rows into a new file beside it; the outcome
    // and the output's bytes. written, where given, is told the length of
    // every write at an offset.
    std::pair<Outcome, Bytes> run(const fs::path& in, const Header& h, unsigned threads, const BandSizes& sizes,
                                  const Progress* progress = nullptr, std::vector<std::size_t>* written = nullptr) {
        const BmpWriter writer(map_of(describe(h), describe(h).order));
        BandSizes guarded = sizes;
        guarded.guard_mappings = install_bus_error_handler;
        BandPlan plan(stored_layout(h), writer, threads, guarded);
        EXPECT_FALSE(plan.empty());
        const fs::path out = file_in(in.parent_path(), {});
        std::FILE* in_fp = std::fopen(in.c_str(), "rb");
        FileRandomAccess input(in_fp, fs::file_size(in));
        std::FILE* out_fp = std::fopen(out.c_str(), "r+b");
        FileSink file(out_fp);
        WritesTold sink(file, written);
        const Outcome o = plan.run(&input, *band_output(sink), progress);
        std::fclose(in_fp);
        std::fclose(out_fp);
        std::ifstream f(out, std::ios::binary);
        return {o, Bytes(std::istreambuf_iterator<char>(f), {})};
    }
    const Scratch disk;
    const std::optional<Scratch> memory = memory_scratch();
};

Header header_of(const Bytes& file) {
    MemorySource source(file.data(), file.size());
    Reader reader(source);
    return read_header(reader, file.size(), Limits{}).header;
}

// Every width from 2 to 70 (1 has no output pixels and always streams), in
// chunks of one to a few rows taken by two to four threads; the last row
// without its padding, as a file may end.
TEST_F(Bands, TheSameBytesAsTheStreamingPassForEveryWidth) {
    std::mt19937 rng(3);
    for (const fs::path& dir : places())
        for (std::size_t w = 2; w <= 70; ++w) {
            SCOPED_TRACE(dir.string() + ", width " + std::to_string(w));
            Picture p(23, Bytes(w));
            for (Bytes& row : p)
                for (auto& px : row) px = static_cast<std::uint8_t>(rng() % 3 == 0);
            Bytes file = plain_bmp(p);
            file.resize(file.size() - (4 - w % 4) % 4);
            const Header h = header_of(file);
            const Result streamed = convert_bytes(file);
            ASSERT_EQ(streamed.outcome, Outcome::converted);
            const fs::path in = file_in(dir, file);
            const unsigned threads = 2 + static_cast<unsigned>(w % 3);
            const auto [o, out] = run(in, h, threads, BandSizes{0, 1 + w % 5 * 3 * w});
            EXPECT_EQ(o, Outcome::converted);
            EXPECT_EQ(out, streamed.out);
        }
}

TEST_F(Bands, OneIsTooNarrowAndSmallImagesStayOnOneThread) {
    const Header narrow = header_of(plain_bmp(flat(1, 9, 1)));
    const BmpWriter narrow_map(map_of(describe(narrow), describe(narrow).order));
    EXPECT_TRUE(BandPlan(stored_layout(narrow), narrow_map, 4, BandSizes{0, 64}).empty());
    const Header small = header_of(plain_bmp(flat(64, 64, 1)));
    const BmpWriter small_map(map_of(describe(small), describe(small).order));
    EXPECT_TRUE(BandPlan(stored_layout(small), small_map, 4).empty());
    EXPECT_TRUE(BandPlan(stored_layout(small), small_map, 1, BandSizes{0, 64}).empty());
}

// The calling thread tells how far the bands have come, and stops them when told to.
TEST_F(Bands, ProgressIsToldAndMayStopTheBands) {
    for (const fs::path& dir : places()) {
        SCOPED_TRACE(dir);
        const Bytes file = plain_bmp(random_picture(300, 400, 3, 1));
        const Header h = header_of(file);
        const fs::path in = file_in(dir, file);
        std::vector<std::uint64_t> told;
        const Progress all = [&](std::uint64_t done, std::uint64_t rows) {
            EXPECT_EQ(rows, 399u);
            told.push_back(done);
            return true;
        };
        const auto [o, out] = run(in, h, 3, BandSizes{0, 3000}, &all);
        EXPECT_EQ(o, Outcome::converted);
        EXPECT_EQ(out, convert_bytes(file).out);
        ASSERT_FALSE(told.empty());
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
        EXPECT_LE(told.back(), 399u);
        const Progress stop = [](std::uint64_t, std::uint64_t) { return false; };
        EXPECT_EQ(run(in, h, 3, BandSizes{0, 3000}, &stop).first, Outcome::interrupted);
    }
}

// Stored rows cost nothing to read twice: each chunk is read with the row
// below it and leaves in one write, the map row on its seam with the next
// chunk included. Written apart, those rows took the file's lock once more
// a chunk (BMP to BMP on two cores and a disk went from 0.70 to 0.90 of dd).
TEST_F(Bands, EachChunkOfStoredRowsIsOneWrite) {
    for (const fs::path& dir : places()) {
        SCOPED_TRACE(dir);
        const Bytes file = plain_bmp(random_picture(300, 401, 3, 2));
        const Header h = header_of(file);
        const fs::path in = file_in(dir, file);
        for (const unsigned threads : {2u, 3u}) {
            std::vector<std::size_t> written;
            // Chunks of 10 map rows of 300 bytes: 40 chunks, none of them shorter.
            const auto [o, out] = run(in, h, threads, BandSizes{0, 3000}, nullptr, &written);
            EXPECT_EQ(o, Outcome::converted);
            EXPECT_EQ(out, convert_bytes(file).out);
            ASSERT_FALSE(written.empty());
            for (const std::size_t n : written) EXPECT_EQ(n, 3000u) << threads << " threads";
        }
    }
}

// The input shorter than its header says, as when it is cut short during the run.
TEST_F(Bands, AnInputCutShortUnderTheRunIsAReadError) {
    for (const fs::path& dir : places()) {
        SCOPED_TRACE(dir);
        const Bytes file = plain_bmp(flat(40, 50, 7));
        const Header h = header_of(file);
        const fs::path in = file_in(dir, Bytes(file.begin(), file.begin() + 1078 + 40 * 30));
        EXPECT_EQ(run(in, h, 3, BandSizes{0, 200}).first, Outcome::read_failed);
    }
}

// A library's caller may have a SIGBUS handler of its own: the bands' goes
// in front of it, before every run, and hands it every SIGBUS that is not a
// band's mapped write; one put in place after ours is chained behind it by the next run.
TEST_F(Bands, AnotherSigbusHandlerStillHasEveryOtherSigbus) {
    struct sigaction theirs {
    }, before{}, now{};
    theirs.sa_sigaction = count_bus_error;
    theirs.sa_flags = SA_SIGINFO;
    sigemptyset(&theirs.sa_mask);
    ASSERT_EQ(sigaction(SIGBUS, &theirs, &before), 0);
    other_bus_errors = 0;
    ASSERT_TRUE(install_bus_error_handler());
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
    EXPECT_NE(now.sa_sigaction, count_bus_error);
    std::raise(SIGBUS);
    EXPECT_EQ(other_bus_errors, 1);
    // A run afterwards, banded and mapped, goes on working with theirs behind ours.
    const fs::path place = places().back();
    const Bytes file = plain_bmp(random_picture(300, 400, 3, 4));
    const auto [o, out] = run(file_in(place, file), header_of(file), 4, BandSizes{0, 3000});
    EXPECT_EQ(o, Outcome::converted);
    EXPECT_EQ(out, convert_bytes(file).out);
    std::raise(SIGBUS);
    EXPECT_EQ(other_bus_errors, 2);
    // The process's default behind ours again, as the other tests expect.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ASSERT_EQ(sigaction(SIGBUS, &fallback, nullptr), 0);
    EXPECT_TRUE(install_bus_error_handler());
}

}  // namespace
}  // namespace veldr::test
