// TIFF inputs of every kind read, TIFF maps written, and every refusal and
// damage found: against the border-map oracle, fixtures made by libtiff.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "checks.hpp"
#include "driver/files.hpp"
#include "tiff/tiff.hpp"
#include "tiff_support.hpp"

namespace veldr::test {
namespace {

namespace fs = std::filesystem;

class Tiff : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "veldr-tiff-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    Bytes tiff_of(const Picture& p, const TiffKind& k) {
        const fs::path f = dir / "fixture.tif";
        write_tiff(f, p, k);
        return file_bytes(f);
    }
    fs::path dir;
};

struct Kind {
    const char* name;
    TiffKind tiff;
};

TiffKind kind(int bits, int photometric, int compression) {
    TiffKind k;
    k.bits = bits;
    k.photometric = photometric;
    k.compression = compression;
    return k;
}

std::vector<Kind> kinds() {
    std::vector<Kind> v = {
        {"palette 8-bit", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE)},
        {"palette 4-bit LZW", kind(4, PHOTOMETRIC_PALETTE, COMPRESSION_LZW)},
        {"min-is-black 1-bit Deflate", kind(1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE)},
        {"min-is-white 2-bit PackBits", kind(2, PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS)},
    };
    Kind tiled{"tiles, palette 8-bit LZW", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_LZW)};
    tiled.tiff.tile = 16;
    Kind tiled4{"tiles, min-is-black 4-bit", kind(4, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE)};
    tiled4.tiff.tile = 16;
    Kind bottom{"bottom-left strips", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_LZW)};
    bottom.tiff.bottom_up = true;
    Kind bottom_tiles{"bottom-left tiles", kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE)};
    bottom_tiles.tiff.bottom_up = true;
    bottom_tiles.tiff.tile = 16;
    Kind big{"BigTIFF", kind(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW)};
    big.tiff.big = true;
    v.insert(v.end(), {tiled, tiled4, bottom, bottom_tiles, big});
    return v;
}

// Every kind, to a BMP map: top-down, the picture's top row first, raw
// values (a min-is-white image is not inverted: only equality matters, and
// it is kept).
TEST_F(Tiff, EveryKindReadsItsRawValues) {
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        const Picture p = random_picture(37, 23, 1u << k.tiff.bits, static_cast<unsigned>(k.tiff.bits));
        const Result r = convert_bytes(tiff_of(p, k.tiff));
        ASSERT_EQ(r.outcome, Outcome::converted);
        EXPECT_EQ(static_cast<std::int32_t>(flip(&r.out[22])), -22);
        EXPECT_EQ(output_rows(r.out, 36, 22), expected_map(p));
    }
}

// TIFF maps, from BMP (bottom-up, turned over), PNG-free TIFF and top-down
// BMP inputs: an 8-bit palette image with the grey colour map, Deflate.
TEST_F(Tiff, MapsAreEightBitPaletteImagesTheRightWayUp) {
    const Picture p = random_picture(29, 17, 16, 3);
    Picture file_rows = p;  // a bottom-up bitmap stores the picture's last row first
    std::reverse(file_rows.begin(), file_rows.end());
    save_all(dir / "in.bmp", plain_bmp(file_rows));
    write_tiff(dir / "in.tif", p, kind(4, PHOTOMETRIC_PALETTE, COMPRESSION_LZW));
    for (const char* in : {"in.bmp", "in.tif"})
        for (const char* out : {"map.tif", "map.TIFF"}) {
            SCOPED_TRACE(std::string(in) + " to " + out);
            ASSERT_EQ(convert_file(dir / in, dir / out), Outcome::converted);
            const DecodedTiff d = read_tiff(dir / out);
            EXPECT_EQ(d.bits, 8);
            EXPECT_EQ(d.samples, 1);
            EXPECT_EQ(d.photometric, PHOTOMETRIC_PALETTE);
            EXPECT_EQ(d.compression, COMPRESSION_ADOBE_DEFLATE);
            ASSERT_EQ(d.colours.size(), 256u);
            for (int i = 0; i < 256; ++i) EXPECT_EQ(d.colours[static_cast<std::size_t>(i)], (255 - i) * 257);
            EXPECT_EQ(d.rows, expected_map(p));
        }
}

// A map of many strips, compressed on one thread and on several: every strip
// in its place, as libtiff reads it back.
TEST_F(Tiff, MapsOfManyStripsOnAnyNumberOfThreads) {
    const std::pair<std::uint32_t, std::uint32_t> shapes[] = {{300, 3000}, {70000, 9}, {1, 1}};
    for (const auto& [w, h] : shapes)
        for (unsigned threads : {1u, 2u, 5u}) {
            SCOPED_TRACE(::testing::Message() << w << " x " << h << ", " << threads << " threads");
            const Picture map = random_picture(w, h, 256, w + threads);
            const fs::path out = dir / "map.tif";
            std::FILE* fp = std::fopen(out.string().c_str(), "w+b");
            ASSERT_NE(fp, nullptr);
            FileSink sink(fp);
            TiffWriter writer(w, h, threads);
            ASSERT_TRUE(writer.start(sink));
            for (const Bytes& row : map) {
                std::copy(row.begin(), row.end(), writer.row());
                writer.put();
            }
            EXPECT_TRUE(writer.finish());
            std::fclose(fp);
            EXPECT_EQ(read_tiff(out).rows, map);
            TIFF* tif = TIFFOpen(out.string().c_str(), "r");
            ASSERT_NE(tif, nullptr);
            EXPECT_EQ(TIFFNumberOfStrips(tif) > 2, std::uint64_t{w} * h > 300000);  // strips of about 256 KiB
            TIFFClose(tif);
        }
}

TEST_F(Tiff, RefusalsComeBeforeTheOutputIsOpened) {
    const Picture p = random_picture(20, 10, 4, 8);
    TiffKind rgb = kind(8, PHOTOMETRIC_RGB, COMPRESSION_NONE);
    rgb.samples = 3;
    TiffKind turned = kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE);
    turned.orientation = ORIENTATION_BOTRIGHT;
    const Bytes good = tiff_of(p, kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE));
    Bytes garbage = good;
    std::fill(garbage.begin() + 4, garbage.begin() + 8, 0xff);  // the first directory's offset
    struct Case {
        const char* name;
        Bytes tiff;
        bool size_known;
        Outcome want;
    };
    const Case cases[] = {
        {"RGB", tiff_of(p, rgb), true, Outcome::tiff_unsupported_pixels},
        {"16-bit", tiff_of(p, kind(16, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE)), true,
         Outcome::tiff_unsupported_pixels},
        {"bottom-right", tiff_of(p, turned), true, Outcome::tiff_unsupported_orientation},
        {"no directory", garbage, true, Outcome::tiff_bad_header},
        {"through a pipe", good, false, Outcome::tiff_needs_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = convert_bytes(c.tiff, c.size_known);
        EXPECT_EQ(r.outcome, c.want);
        EXPECT_FALSE(r.opened);
    }
    // One strip is held at a time, within its bound (or the file's size, where
    // that is larger): here one strip of 100 rows of 200 pixels, in a small file.
    TiffKind one_strip = kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_LZW);
    one_strip.rows_per_strip = 100;
    const Bytes whole = tiff_of(flat(200, 100, 3), one_strip);
    ASSERT_LT(whole.size(), 19999u);
    expect_bound_edge(20000, Outcome::tiff_bands_too_large, [&](std::uint64_t bound, Outcome& refusal) {
        MemorySource source(whole.data(), whole.size());
        Reader reader(source);
        Limits limits;
        limits.max_band_bytes = bound;
        const Opened opened = tiff_format.open(Input{reader, &source, whole.size()}, limits);
        refusal = opened.refusal;
        return opened.rows != nullptr;
    });
}

TEST_F(Tiff, DamageIsFoundAndNamed) {
    const Picture p = random_picture(64, 40, 256, 5);
    Bytes lzw = tiff_of(p, kind(8, PHOTOMETRIC_PALETTE, COMPRESSION_LZW));
    Bytes bad = lzw;
    for (std::size_t i = 16; i < 200; ++i) bad[i] ^= 0xa5;  // the first strips' codes, behind the header
    Bytes cut = lzw;
    cut.resize(lzw.size() / 3);  // strips that point past the end
    for (const Bytes& t : {bad, cut}) {
        const Result r = convert_bytes(t);
        EXPECT_TRUE(r.outcome == Outcome::tiff_damaged || r.outcome == Outcome::tiff_bad_header) << int(r.outcome);
        EXPECT_FALSE(output_complete(r.outcome));
    }
    const Result damaged = convert_bytes(bad);
    EXPECT_EQ(damaged.outcome, Outcome::tiff_damaged);
}

}  // namespace
}  // namespace veldr::test
