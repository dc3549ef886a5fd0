// PNG and TIFF inputs and maps, as a user runs them.
#include <algorithm>
#include <functional>
#include <optional>

#include "e2e_harness.hpp"
#ifdef VELDR_TIFF
#include <zlib.h>
#endif

namespace veldr::test {
namespace {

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
    const Bytes whole = damaged;
    damaged.resize(damaged.size() - 30);  // the end of the pixel data and the end mark gone
    Bytes bad_text = png_chunk("tEXt", std::string("Comment\0hello", 13));
    bad_text.back() ^= 1;
    const RefusedInput cases[] = {
        {"RGB of 16 bits", encode_png(p, PngKind{SPNG_COLOR_TYPE_TRUECOLOR, 16, false}),
         "Unsupported PNG colour type: only palette and greyscale images are read, one index per pixel\n"},
        {"cut short", damaged, "Damaged PNG data: the file ends before its image does\n"},
        {"a text behind the image, its checksum wrong", rebuilt_png(whole, {}, bad_text),
         "Damaged PNG data: a checksum does not match\n"},
        {"a zTXt that expands past its bound, behind the image",
         rebuilt_png(whole, {}, ztxt_of_zeros(std::uint64_t{2} * bounds::max_text_chunk)),
         "PNG text too large: a compressed text chunk or profile may expand to at most 16777216 bytes, and the chunks "
         "kept take at most 67108864 in all\n"},
        {"100,000 text chunks",
         rebuilt_png(whole, joined(std::vector<Bytes>(100000, png_chunk("tEXt", std::string("key\0v", 5)))), {}),
         "Too many PNG chunks: a PNG may hold at most 1000 text, sPLT and eXIf chunks\n"},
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
#ifdef VELDR_NIFTI
    EXPECT_EQ(thin.out,
              "A one-pixel-wide or one-row input makes an empty map, which a PNG, TIFF, PGM or NIfTI cannot hold\n");
#else
    EXPECT_EQ(thin.out, "A one-pixel-wide or one-row input makes an empty map, which a PNG, TIFF or PGM cannot hold\n");
#endif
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

// A stack of pages: one page chosen by --page, counted from 1, or the stack
// refused by its page count; and --nodata auto, where nothing is declared.
TEST_F(ProgramPosix, TiffStacksAndTheirPages) {
    const Picture pages[] = {random_picture(9, 7, 4, 1), random_picture(8, 6, 4, 2)};
    const fs::path stack = dir / "stack.tif";
    TIFF* tif = TIFFOpen(stack.string().c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (const Picture& p : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(p[0].size()));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(p.size()));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        for (std::uint32_t r = 0; r < p.size(); ++r) {
            Bytes row = p[r];
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1);
        }
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    }
    TIFFClose(tif);
    const fs::path out = dir / "page.bmp";
    const Ran second = shell("VELDR --page 2 " + quote(stack.string()) + " " + quote(out.string()));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(output_rows(slurp(out), 7, 5), expected_map(pages[1]));
    struct Case {
        const char* options;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"", 1, "The input is a stack of 2 pages: choose one, or write the map as TIFF, which keeps every page\n"},
        {"--page=3", 1, "There is no such page: the input holds 2\n"},
        {"--page 1 --nodata auto", 1, "The input declares no nodata value that is a whole number\n"},
        {"--page 0", 1, "There is no such page: the input holds 2\n"},
        {"--page -1", 1, "There is no such page: the input holds 2\n"},
        {"--page first", 2,
         "veldr: --page 'first': a page number from 1 is needed\nTry 'veldr --help' for more information.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const fs::path kept = existing_output();
        const auto when = fs::last_write_time(kept);
        const Ran r =
            shell(std::string("VELDR ") + c.options + " " + quote(stack.string()) + " " + quote(kept.string()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.said);
        expect_untouched(kept, when);
    }
}

// A TIFF whose codec would end the process is refused with its message, as
// every refusal is: a JBIG header that declares 65536 x 65536 pixels made
// libjbig abort where it could not have that image, even under a small
// address space limit here.
TEST_F(ProgramPosix, ATiffCannotEndTheProgram) {
    const fs::path in = dir / "jbig.tif";
    save(in, lying_jbig_tiff(dir / "scratch.tif"));
    const fs::path out = existing_output();
    const auto when = fs::last_write_time(out);
    std::vector<std::string> limits = {""};
    if (!sanitized) limits.push_back("ulimit -v 400000; ");  // the sanitizers cannot start under it
    for (const std::string& limit : limits) {
        SCOPED_TRACE(limit);
        const Ran r = shell(limit + "VELDR " + quote(in.string()) + " " + quote(out.string()));
        EXPECT_EQ(r.out, "Unsupported TIFF compression: JBIG, LZMA and old-style JPEG are not read\n");
        EXPECT_EQ(r.status, 1);
        expect_untouched(out, when);
        EXPECT_FALSE(has_temporary_file(dir));
    }
}

// Damage that libtiff reports only as a warning (a G4 strip), or not at all (a
// flip inside a Deflate stream, behind a full strip): the run says so, and
// leaves no output.
TEST_F(ProgramPosix, DamagedTiffStripsLeaveNoOutput) {
    const Picture p = random_picture(200, 60, 2, 11);
    TiffKind g4;
    g4.bits = 1;
    g4.photometric = PHOTOMETRIC_MINISWHITE;
    g4.compression = COMPRESSION_CCITTFAX4;
    g4.rows_per_strip = 60;
    TiffKind deflate;
    deflate.compression = COMPRESSION_ADOBE_DEFLATE;
    deflate.rows_per_strip = 60;
    for (const TiffKind& k : {g4, deflate}) {
        SCOPED_TRACE(k.compression);
        const fs::path whole = dir / "whole.tif", bad = dir / "bad.tif";
        write_tiff(whole, p, k);
        const auto [offset, count] = strile_span(whole, 0);
        // The first bit flipped, from the stream's middle on, that libtiff decodes as if whole.
        const Bytes bytes = slurp(whole);
        bool accepted = false;
        for (std::uint64_t i = offset + count / 2; i < offset + count && !accepted; ++i) {
            Bytes flipped = bytes;
            flipped[i] ^= 0x10;
            save(bad, flipped);
            TIFFSetWarningHandler(nullptr);
            TIFFSetErrorHandler(nullptr);
            TIFF* tif = TIFFOpen(bad.string().c_str(), "r");
            ASSERT_NE(tif, nullptr);
            Bytes strip(static_cast<std::size_t>(TIFFStripSize(tif)));
            accepted = TIFFReadEncodedStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
            TIFFClose(tif);
        }
        ASSERT_TRUE(accepted);
        const fs::path out = dir / "map.bmp";
        const Ran r = veldr(bad.string(), out.string());
        EXPECT_EQ(r.out, "Damaged TIFF data: a strip or tile cannot be decoded\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(has_temporary_file(dir));
        EXPECT_EQ(veldr(whole.string(), out.string()).status, 0);
        fs::remove(out);
    }
}

// A cloud-optimized map's tiles wait in a temporary file in TMPDIR, and a
// failure there names that folder: one where none can be made, and one the
// tiles outgrow (a file size limit, which the map itself never reaches).
// Neither leaves a map or a temporary file; a folder that can take them
// gives the map, and is left as it was.
TEST_F(ProgramPosix, ACloudOptimizedMapsTilesWaitInTmpdir) {
    const fs::path in = dir / "noisy.bmp", out = dir / "map.tif", scratch = dir / "scratch";
    const Picture noisy = random_picture(1501, 1501, 2, 11);  // tiles of hundreds of KiB, deflated
    save(in, plain_bmp(noisy));
    fs::create_directory(scratch);
    const std::vector<std::string> before = names_in(dir);
    const std::pair<std::string, fs::path> failing[] = {{"", dir / "missing"}, {"ulimit -f 64; ", scratch}};
    for (const auto& [limit, folder] : failing) {
        SCOPED_TRACE(limit + folder.string());
        const Ran r = shell(limit + "TMPDIR=" + quote(folder.string()) + " VELDR --cog " + quote(in.string()) + " " +
                            quote(out.string()) + " 2>&1");
        EXPECT_EQ(r.out, "Error writing the temporary file in " + folder.string() +
                             " that holds a cloud-optimized map's tiles until they are laid out\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(names_in(dir), before);
        EXPECT_TRUE(fs::is_empty(scratch));
    }
    const Ran r = shell("TMPDIR=" + quote(scratch.string()) + " VELDR --cog " + quote(in.string()) + " " +
                        quote(out.string()) + " 2>&1");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_empty(scratch));
    Picture top_first = expected_map(noisy);  // the bitmap's rows lie bottom first
    std::reverse(top_first.begin(), top_first.end());
    EXPECT_TRUE(read_tiff(out).rows == top_first);
}

// A map of more than 4 GB of pixels is a BigTIFF, which libtiff reads back:
// its size, and rows on both sides of the 4 GB boundary.
TEST_F(ProgramPosix, TiffMapsPastFourGigabytesAreBigTiff) {
    if (sanitized) GTEST_SKIP() << "4 GB through the sanitizers takes too long";
    const std::optional<Scratch> memory = memory_scratch();
    const fs::path place = large_places(dir, memory).back();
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
    std::uint32_t width = 0, length = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    EXPECT_EQ(width, w - 1);
    EXPECT_EQ(length, h - 1);
    for (std::uint32_t r : {0u, 65534u, 65535u, 65536u}) {
        SCOPED_TRACE(r);
        EXPECT_TRUE(tiff_rows(tif, r, 1).at(0) == expected_map({input_row(r), input_row(r + 1)}).at(0));
    }
    TIFFClose(tif);
    fs::remove(out);
}

// Inflates the one zlib stream of bytes, a piece at a time, handing each
// piece to check with its offset in the stream: the bytes it inflates to, or
// none where it is damaged or is not one whole stream.
std::optional<std::uint64_t> inflate_checked(const Bytes& bytes,
                                             const std::function<void(std::uint64_t, const Bytes&)>& check) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    Bytes piece(std::size_t{16} << 20);
    std::uint64_t inflated = 0;
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        r = inflate(&z, Z_NO_FLUSH);
        const Bytes got(piece.begin(), piece.end() - z.avail_out);
        check(inflated, got);
        inflated += got.size();
    }
    inflateEnd(&z);
    if (r != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
    return inflated;
}

// A tile of 65536 x 65536, of a map as wide or as tall, holds 2^32 bytes,
// one more than zlib takes in one call: it is one whole zlib stream, its
// checksum right, the map's pixels in its first rows or columns and 0 past
// them, as small as such zeros deflate, made in bounded memory.
TEST_F(ProgramPosix, ATileOfFourGibibytesIsOneWholeStream) {
    if (sanitized) GTEST_SKIP() << "4 GiB of a tile through the sanitizers takes too long";
    Picture thin(3, Bytes(65537, 0));
    for (std::size_t x = 100; x < 200; ++x) thin[1][x] = 5;
    for (std::size_t x = 65000; x < 65537; ++x) thin[0][x] = thin[1][x] = thin[2][x] = 9;
    Picture tall(65537, Bytes(3, 0));
    for (std::size_t y = 0; y < 65537; ++y)
        for (std::size_t x = 0; x < 3; ++x) tall[y][x] = thin[x][y];
    for (const Picture* labels : {&thin, &tall}) {
        SCOPED_TRACE(labels == &thin ? "wide" : "tall");
        const fs::path in = dir / "labels.bmp", out = dir / "map.tif";
        save(in, plain_bmp(Picture(labels->rbegin(), labels->rend())));  // stored bottom-up
        ASSERT_EQ(shell("VELDR --tiles 65536 " + quote(in.string()) + " " + quote(out.string())).status, 0);
        EXPECT_LT(fs::file_size(out), std::uint64_t{64} << 20);
        TIFF* tif = TIFFOpen(out.string().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        std::uint32_t tile = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile);
        EXPECT_EQ(tile, 65536u);
        ASSERT_EQ(TIFFNumberOfTiles(tif), 1u);
        Bytes stream(static_cast<std::size_t>(TIFFGetStrileByteCount(tif, 0)));
        std::ifstream f(out, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(TIFFGetStrileOffset(tif, 0)));
        f.read(reinterpret_cast<char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        TIFFClose(tif);
        const Picture map = expected_map(*labels);
        std::uint64_t wrong = 0;
        const auto check = [&](std::uint64_t at, const Bytes& got) {
            for (std::size_t i = 0; i < got.size();) {  // a tile's row, or what of it the piece holds, at a time
                const std::uint64_t row = (at + i) >> 16, column = (at + i) & 0xffff;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(got.size() - i, 65536 - column));
                const std::uint64_t width = row < map.size() ? map[0].size() : 0;
                const std::size_t inside =
                    static_cast<std::size_t>(width > column ? std::min<std::uint64_t>(n, width - column) : 0);
                for (std::size_t k = 0; k < inside; ++k) wrong += got[i + k] != map[row][column + k];
                wrong += static_cast<std::uint64_t>(std::count_if(got.begin() + static_cast<std::ptrdiff_t>(i + inside),
                                                                  got.begin() + static_cast<std::ptrdiff_t>(i + n),
                                                                  [](std::uint8_t b) { return b != 0; }));
                i += n;
            }
        };
        EXPECT_EQ(inflate_checked(stream, check), std::optional<std::uint64_t>(std::uint64_t{1} << 32));
        EXPECT_EQ(wrong, 0u);
    }
}
#endif

}  // namespace
}  // namespace veldr::test
