// Large stored bitmaps from regular files into regular files take bands of
// rows on several threads; everything else streams.
#include <fstream>
#include <iterator>

#include "e2e_harness.hpp"

namespace veldr::test {
namespace {

// A w x h bitmap of a few regions, written straight to a file.
Picture large_picture(std::size_t w, std::size_t h) {
    Picture p(h, Bytes(w));
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t j = 0; j < w; ++j) p[r][j] = static_cast<std::uint8_t>((j / 97 + r / 89) % 3 + (j == r));
    return p;
}

fs::path large_bitmap(const fs::path& where, std::size_t w, std::size_t h) {
    const fs::path f = where / "large.bmp";
    save(f, plain_bmp(large_picture(w, h)));
    return f;
}

Ran veldr_on(const std::string& cpus, const fs::path& in, const fs::path& out) {
    return shell(cpus + "VELDR " + quote(in.string()) + " " + quote(out.string()));
}

TEST_F(ProgramPosix, BandsWriteTheBytesOfTheStreamingPath) {
    const std::optional<Scratch> memory = memory_scratch();
    for (const fs::path& place : large_places(dir, memory)) {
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
    }
}

// A greymap's stored rows take bands too, into either map whose rows lie at
// fixed places; on one CPU the same runs stream.
TEST_F(ProgramPosix, GreymapsTakeBandsIntoBitmapsAndGreymaps) {
    const Picture p = large_picture(4001, 9000);  // 36 MB
    Bytes pgm;
    const std::string header = "P5\n4001 9000\n255\n";
    pgm.assign(header.begin(), header.end());
    for (const Bytes& row : p) pgm.insert(pgm.end(), row.begin(), row.end());
    const fs::path in = dir / "large.pgm";
    save(in, pgm);
    for (const char* suffix : {".bmp", ".pgm"}) {
        SCOPED_TRACE(suffix);
        const fs::path streamed = dir / (std::string("streamed") + suffix), out = dir / (std::string("out") + suffix);
        ASSERT_EQ(veldr_on("taskset -c 0 ", in, streamed).status, 0);
        for (const std::string cpus : {"", "taskset -c 0,1 "}) {
            SCOPED_TRACE(cpus);
            const Ran r = veldr_on(cpus, in, out);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(slurp(out) == slurp(streamed));
            fs::remove(out);
        }
    }
}

// A full file system, and a file size limit, on the threads' path: an error
// message, the old output kept, nothing left beside it.
TEST_F(ProgramPosix, BandsReportAFullDiskAndAFileSizeLimit) {
    const fs::path in = large_bitmap(dir, 4000, 9000);
    std::vector<std::pair<std::string, fs::path>> cases;
    const std::optional<Scratch> memory = memory_scratch();
    for (const fs::path& place : large_places(dir, memory)) cases.push_back({"ulimit -f 8192; ", place});
    // Small file systems of both kinds: tmpfs runs out as its pages are made
    // writable, ext4 when the file's blocks are reserved.
    const fs::path small_tmpfs = dir / "small-tmpfs", small_ext4 = dir / "small-ext4", image = dir / "ext4.img";
    fs::create_directory(small_tmpfs);
    fs::create_directory(small_ext4);
    Unmounted mounted;
    if (shell("mount -t tmpfs -o size=8m veldr-test " + quote(small_tmpfs.string()) + " 2>/dev/null").status == 0)
        mounted.points.push_back(small_tmpfs);
    if (shell("truncate -s 16m " + quote(image.string()) + " && mkfs.ext4 -q " + quote(image.string()) +
              " 2>/dev/null && mount -o loop " + quote(image.string()) + " " + quote(small_ext4.string()) +
              " 2>/dev/null")
            .status == 0)
        mounted.points.push_back(small_ext4);
    for (const fs::path& m : mounted.points) cases.push_back({"", m});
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
    if (mounted.points.size() < 2)
        GTEST_SKIP() << "a full tmpfs or ext4 was not tested: mounting one needs root and loop devices";
}

// Outputs past 2 GB and 4 GB: the file-length field wraps as it does when
// streaming, and the rows on both sides of each boundary are right.
TEST_F(ProgramPosix, BandsAcrossTheTwoAndFourGigabyteBoundaries) {
    if (sanitized) GTEST_SKIP() << "4 GB through the sanitizers takes too long";
    const std::optional<Scratch> memory = memory_scratch();
    const fs::path place = large_places(dir, memory).back();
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
}

#if defined(VELDR_TIFF) && defined(VELDR_PNG)
// Decoded inputs large enough for bands: TIFF tiles and bottom-left strips,
// each thread decoding its own, and a PNG decoded in order and handed to the
// threads, give the bytes of the streaming path on one CPU, which are the
// labels' map; a damaged strip in the middle leaves no output.
TEST_F(ProgramPosix, DecodedInputsTakeBandsWithTheBytesOfTheStreamingPath) {
    const Picture p = large_picture(4001, 9000);  // 36 Mpx
    TiffKind tiles;
    tiles.compression = COMPRESSION_ADOBE_DEFLATE;
    tiles.tile = 256;
    TiffKind strips;
    strips.compression = COMPRESSION_LZW;
    strips.rows_per_strip = 2;
    strips.bottom_up = true;
    const fs::path tiled = dir / "tiled.tif", stripped = dir / "strips.tif", png = dir / "in.png";
    write_tiff(tiled, p, tiles);
    write_tiff(stripped, p, strips);
    save(png, encode_png(p, PngKind{SPNG_COLOR_TYPE_GRAYSCALE, 8, false}));
    const fs::path streamed = dir / "streamed.bmp", out = dir / "out.bmp";
    ASSERT_EQ(veldr_on("taskset -c 0 ", tiled, streamed).status, 0);
    EXPECT_TRUE(output_rows(slurp(streamed), 4000, 8999) == expected_map(p));
    for (const fs::path& in : {tiled, stripped, png})
        for (const std::string cpus : {"", "taskset -c 0,1 "}) {
            SCOPED_TRACE(in.filename().string() + ", " + cpus);
            const Ran r = veldr_on(cpus, in, out);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(slurp(out) == slurp(streamed));
            fs::remove(out);
        }
    TiffKind deflate;
    deflate.compression = COMPRESSION_ADOBE_DEFLATE;
    deflate.rows_per_strip = 4;
    write_tiff(stripped, p, deflate);
    const auto [offset, count] = strile_span(stripped, 1000);
    Bytes damaged = slurp(stripped);
    for (std::uint64_t i = offset + count / 3; i < offset + count / 3 + 3; ++i) damaged[i] ^= 0x5a;
    save(stripped, damaged);
    const Ran r = veldr_on("", stripped, out);
    EXPECT_EQ(r.out, "Damaged TIFF data: a strip or tile cannot be decoded\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(has_temporary_file(dir));
    // The PNG's image data flipped in its middle, found by the thread that decodes it in order.
    Bytes flipped = slurp(png);
    for (std::size_t i = flipped.size() / 2; i < flipped.size() / 2 + 4; ++i) flipped[i] ^= 0x5a;
    save(png, flipped);
    const Ran bad = veldr_on("", png, out);
    EXPECT_NE(bad.out, "");
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(has_temporary_file(dir));
}

// The map rows of a BMP or PNG map file, top row first.
Picture map_rows_in(const fs::path& map, std::size_t w, std::size_t h) {
    const Bytes file = slurp(map);
    if (file.size() > 4 && file[1] == 'P' && file[2] == 'N' && file[3] == 'G') return decode_png(file).rows;
    Picture rows = output_rows(file, w, h);
    if ((file[25] & 0x80) == 0) std::reverse(rows.begin(), rows.end());  // a positive height: bottom-up
    return rows;
}

// Several nodata labels, given by commas and as the option again, on every
// route a run's rows take: stored rows in bands or streamed on one CPU,
// read backwards, turned over from a pipe, TIFF bands each thread decodes,
// strips decoded ahead into a stream, a PNG decoded in order and handed to
// the bands, and read ahead into a stream: each the labels' plain map.
TEST_F(ProgramPosix, SeveralNodataLabelsOnEveryRoute) {
    const std::size_t w = 4001, h = 9000;  // 36 Mpx: large enough for bands
    Picture p(h, Bytes(w));
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t j = 0; j < w; ++j) p[r][j] = static_cast<std::uint8_t>((j / 97 + r / 89) % 6 + (j == r));
    const Picture want = expected_map(p, Bytes{1, 3, 5});
    ASSERT_NE(want, expected_map(p, Bytes{1}));
    const fs::path bmp = dir / "in.bmp", tiled = dir / "tiled.tif", strips = dir / "strips.tif", png = dir / "in.png";
    save(bmp, plain_bmp(Picture(p.rbegin(), p.rend())));  // stored bottom-up
    TiffKind tiles;
    tiles.compression = COMPRESSION_ADOBE_DEFLATE;
    tiles.tile = 256;
    write_tiff(tiled, p, tiles);
    TiffKind lzw;
    lzw.compression = COMPRESSION_LZW;
    lzw.rows_per_strip = 2;
    write_tiff(strips, p, lzw);
    save(png, encode_png(p, PngKind{SPNG_COLOR_TYPE_GRAYSCALE, 8, false}));
    struct Case {
        std::string cpus;  // cpus: taskset's, or none
        fs::path in;       // in: the input, or "-" for bmp through a pipe
        const char* out;   // out: the map's name
    };
    const Case cases[] = {
        {"", bmp, "banded.bmp"},     {"taskset -c 0 ", bmp, "streamed.bmp"},
        {"", bmp, "backwards.png"},  {"", "-", "turned.png"},
        {"", tiled, "tiles.bmp"},    {"", strips, "ahead.png"},
        {"", png, "png-banded.bmp"}, {"", png, "png-ahead.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.string() + " to " + c.out + (c.cpus.empty() ? "" : " on one CPU"));
        const fs::path out = dir / c.out;
        const std::string options = "--nodata 1,3 --nodata 5 ";
        const Ran r =
            c.in == "-"
                ? shell("cat " + quote(bmp.string()) + " | " + c.cpus + "VELDR " + options + "- " + quote(out.string()))
                : shell(c.cpus + "VELDR " + options + quote(c.in.string()) + " " + quote(out.string()));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(map_rows_in(out, w - 1, h - 1) == want);
        fs::remove(out);
    }
}

// TIFF strips that lie uncompressed one after another, as GDAL writes them,
// are read where they lie on every route a run's rows take: in bands into a
// new file, streamed on one CPU or into a pipe, read ahead into a
// compressed map, and a bottom-left file's read backwards or in bands into a
// bottom-up map; 16-bit ones with a nodata label too. Each the labels' plain map.
TEST_F(ProgramPosix, StoredStripsOnEveryRoute) {
    struct Input {
        const char* name;
        int bits;
        std::uint32_t rows_per_strip;
        bool bottom_up;
        std::size_t height;  // height: 36 MB of rows, large enough for bands
        const char* options;
    };
    const Input inputs[] = {
        {"8-bit strips of a row", 8, 1, false, 9000, ""},
        {"16-bit strips of 2 rows, nodata 1", 16, 2, false, 4500, "--nodata 1 "},
        {"32-bit bottom-left strips of a row", 32, 1, true, 2250, ""},
    };
    const std::size_t w = 4001;
    const fs::path in = dir / "in.tif";
    for (const Input& i : inputs) {
        Picture p(i.height, Bytes(w));
        for (std::size_t r = 0; r < i.height; ++r)
            for (std::size_t j = 0; j < w; ++j)
                p[r][j] = static_cast<std::uint8_t>((j / 97 + r / 89) % 4 + (j == r) + 2 * (r == i.height - 1));
        TiffKind k;
        k.bits = i.bits;
        k.photometric = PHOTOMETRIC_MINISBLACK;
        k.rows_per_strip = i.rows_per_strip;
        k.bottom_up = i.bottom_up;
        write_tiff(in, p, k);
        const Picture want = *i.options != '\0' ? expected_map(p, Bytes{1}) : expected_map(p);
        const struct {
            const char* cpus;
            const char* out;
            bool piped;
        } routes[] = {
            {"", "banded.bmp", false}, {"taskset -c 0 ", "streamed.bmp", false},
            {"", "piped.bmp", true},   {"", "ahead.png", false},
            {"", "ahead.tif", false},
        };
        for (const auto& route : routes) {
            SCOPED_TRACE(std::string(i.name) + " to " + route.out + (*route.cpus != '\0' ? " on one CPU" : ""));
            const fs::path out = dir / route.out;
            const std::string run = std::string(route.cpus) + "VELDR " + i.options + quote(in.string()) + " ";
            const Ran r =
                shell(route.piped ? run + "/dev/stdout | cat > " + quote(out.string()) : run + quote(out.string()));
            ASSERT_EQ(r.status, 0) << r.out;
            const Picture got =
                fs::path(route.out).extension() == ".tif" ? read_tiff(out).rows : map_rows_in(out, w - 1, i.height - 1);
            EXPECT_TRUE(got == want);
            fs::remove(out);
        }
    }
}
#endif

}  // namespace
}  // namespace veldr::test
