// What a run may cost: memory bounded by what an input can hold, a message when
// it cannot be had, and an end to input that has none.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_harness.hpp"

namespace veldr::test {
namespace {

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

#ifdef VELDR_TIFF
// A sparse file of a few KB on disk and 2 GiB in size meets no file-size
// bound: one LZW strip of 32768 x 65536 pixels, or a strip of 8192 x 4096
// whose compressed bytes fill the hole, is refused before either is held.
TEST_F(ProgramPosix, ASparseTiffCannotMakeTheProgramHoldItsStrips) {
    struct Case {
        const char* name;
        std::uint32_t width, height, packed;
    };
    const Case cases[] = {
        {"one strip of 2 GiB", 32768, 65536, 1u << 30},
        {"2 GiB of compressed bytes", 8192, 4096, (1u << 31) - 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir / "sparse.tif";
        save(in, hand_made_tiff({{TIFFTAG_IMAGEWIDTH, TIFF_LONG, {c.width}},
                                 {TIFFTAG_IMAGELENGTH, TIFF_LONG, {c.height}},
                                 {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}},
                                 {TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_LZW}},
                                 {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK}},
                                 {TIFFTAG_STRIPOFFSETS, TIFF_LONG, {1024}},
                                 {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {c.height}},
                                 {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {c.packed}}},
                                Bytes(1024 + 4, 0x80)));  // the strip starts with LZW's clear code
        fs::resize_file(in, std::uint64_t{1} << 31);
        const fs::path out = dir / "out.bmp";
        const Ran r = veldr(in.string(), out.string());
        EXPECT_EQ(r.out.rfind("TIFF strips or tiles too large: ", 0), 0u) << r.out;
        EXPECT_EQ(r.status, 1);
        if (!sanitized) {
            EXPECT_LT(peak_kib({in.string(), out.string()}), 64 * 1024);
        }
        EXPECT_FALSE(fs::exists(out));
    }
}
#endif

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

#ifdef VELDR_PNG
// A PNG through a pipe that goes on for ever past its image ends the run at
// its bound, with its message, and no map is left; the endless writer stops
// once the program has gone.
TEST_F(ProgramPosix, EndlessPngInputEnds) {
    const Bytes png = encode_png(flat(4, 3, 1), {SPNG_COLOR_TYPE_GRAYSCALE, 8, false});
    const fs::path head = dir / "head.png", more = dir / "more.bin";
    save(head, Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(chunk_at(png, "IDAT"))));
    Bytes empty_chunks;
    for (int i = 0; i < 1 << 16; ++i) {
        const Bytes idat = png_chunk("IDAT", Bytes{});
        empty_chunks.insert(empty_chunks.end(), idat.begin(), idat.end());
    }
    save(more, empty_chunks);
    const Ran r = shell("{ cat " + quote(head.string()) + "; while cat " + quote(more.string()) +
                        " 2>/dev/null; do :; done; } | timeout 60 VELDR - " + quote((dir / "e.png").string()));
    EXPECT_EQ(r.out, message(Outcome::png_too_long));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "e.png"));
}
#endif

}  // namespace
}  // namespace veldr::test
