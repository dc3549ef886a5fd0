// What a TIFF may declare against its file's size, codec by codec: data at
// the densest its code allows still converts, and a file that declares more
// than its codec could pack into it is refused before anything is decoded.
// The densest data is made by hand where no writer makes it (LZW, ZSTD and
// PackBits at their limits), by libtiff where its encoder reaches the limit
// (a blank row in CCITT, a constant LERC tile).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "tiff_support.hpp"

namespace veldr::test {
namespace {

namespace fs = std::filesystem;

// Bits: a stream of codes, each high bit first, as TIFF's LZW packs them.
class Bits {
public:
    void put(unsigned code, int width) {
        acc_ = acc_ << width | code;
        for (held_ += width; held_ >= 8; held_ -= 8) bytes_.push_back(static_cast<std::uint8_t>(acc_ >> (held_ - 8)));
    }
    Bytes done() {
        if (held_ != 0) put(0, 8 - held_);
        return bytes_;
    }

private:
    std::uint64_t acc_ = 0;
    int held_ = 0;
    Bytes bytes_;
};

// The LZW code width libtiff's decoder reads once its table holds next entries.
int lzw_width(unsigned next) {
    return next <= 510 ? 9 : next <= 1022 ? 10 : next <= 2046 ? 11 : 12;
}

// The densest LZW libtiff decodes, of zeros: after a clear code, each code
// names the entry it makes, one byte longer than the last, up to the last
// 12-bit code (4095, 3839 bytes); that string again for each of the 1023
// entries libtiff's table holds beyond it; then the end. decoded: its bytes.
Bytes densest_lzw(std::uint64_t& decoded) {
    Bits b;
    b.put(256, 9);  // clear
    b.put(0, 9);    // a zero
    decoded = 1;
    unsigned next = 258, length = 1;
    for (; next <= 4095; ++next) {
        b.put(next, lzw_width(next));
        decoded += ++length;
    }
    for (int k = 0; k < 1023; ++k, ++next) {
        b.put(4095, 12);
        decoded += length;
    }
    b.put(257, 12);  // end of information
    return b.done();
}

// A ZSTD frame of zeros in blocks of one repeated byte, each the most a
// block holds (128 KiB) in its three-byte header and the byte.
Bytes densest_zstd(unsigned blocks) {
    Bytes f = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38};  // magic; no size, no checksum; a window of 128 KiB
    for (unsigned i = 0; i < blocks; ++i) {
        const std::uint32_t header = std::uint32_t{1} << 17 << 3 | 1u << 1 | (i + 1 == blocks ? 1u : 0u);
        f.insert(f.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                           static_cast<std::uint8_t>(header >> 16), 0});
    }
    return f;
}

// PackBits runs of 128 zeros, two bytes each, for bytes bytes (a multiple of 128).
Bytes densest_packbits(std::size_t bytes) {
    Bytes f;
    for (std::size_t i = 0; i < bytes / 128; ++i) f.insert(f.end(), {0x81, 0x00});
    return f;
}

// Block: how a hand-made image is cut.
struct Block {
    std::uint32_t width = 0;   // width: of the tile, or of a strip's rows (the image's)
    std::uint32_t length = 0;  // length: rows of a strip or tile
    bool tiled = false;        // tiled: tiles, not strips
};

// A min-is-black image of width x height in blocks of data, every one the
// same blob of compressed bytes, as no writer lays it out.
Bytes shared_blocks(std::uint32_t width, std::uint32_t height, int bits, int compression, const Block& b,
                    std::uint32_t count, const Bytes& blob) {
    std::vector<TiffEntry> tags = {
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width}},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, {height}},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {static_cast<std::uint32_t>(bits)}},
        {TIFFTAG_COMPRESSION, TIFF_SHORT, {static_cast<std::uint32_t>(compression)}},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK}},
    };
    const std::vector<std::uint32_t> at(count, 0), size(count, static_cast<std::uint32_t>(blob.size()));
    if (b.tiled) {
        tags.insert(tags.end(), {{TIFFTAG_TILEWIDTH, TIFF_LONG, {b.width}},
                                 {TIFFTAG_TILELENGTH, TIFF_LONG, {b.length}},
                                 {TIFFTAG_TILEOFFSETS, TIFF_LONG, at},
                                 {TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, size}});
    } else {
        tags.insert(tags.end(), {{TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {b.length}},
                                 {TIFFTAG_STRIPOFFSETS, TIFF_LONG, at},
                                 {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, size}});
    }
    return hand_made_tiff(tags, blob);
}

// A blank min-is-black image as libtiff's own encoder writes it, in one
// strip or in tiles of tile pixels a side, with the Group 3 options given.
Bytes blank_tiff(const fs::path& path, std::uint32_t width, std::uint32_t height, int bits, int compression,
                 std::uint32_t tile = 0, int group3_options = 0) {
    TiffKind k;
    k.bits = bits;
    k.photometric = PHOTOMETRIC_MINISBLACK;
    k.compression = compression;
    k.tile = tile;
    k.rows_per_strip = height;
    k.group3_options = group3_options;
    write_tiff(path, flat(width, height, 0), k);
    return file_bytes(path);
}

// The compressed bytes of the first strip or tile of a TIFF.
Bytes first_block(const fs::path& path, const Bytes& tiff) {
    const auto [at, count] = strile_span(path, 0);
    return Bytes(tiff.begin() + static_cast<std::ptrdiff_t>(at),
                 tiff.begin() + static_cast<std::ptrdiff_t>(at + count));
}

class TiffPacking : public FolderTest {};

// Limits under which the file's size, not the fixed pixel bound, decides.
Limits file_decides() {
    Limits limits;
    limits.max_pixels = std::uint64_t{1} << 16;
    return limits;
}

// Each fixture is one label: its map is white throughout.
bool all_white(const Bytes& map) {
    return map.size() > 1078 && std::all_of(map.begin() + 1078, map.end(), [](std::uint8_t b) { return b == 0; });
}

bool configured(int compression) {
    return TIFFIsCODECConfigured(static_cast<std::uint16_t>(compression)) != 0;
}

// Data packed as densely as each codec can still converts: every one of
// these but the PackBits one declares more pixels a byte of its file than
// the one bound of 1024 that held for all codecs.
TEST_F(TiffPacking, DataAtItsCodecsDensestConverts) {
    struct Case {
        const char* name;
        int compression;
        std::uint32_t width, height;
        std::function<Bytes(std::uint32_t, std::uint32_t)> make;
    };
    const fs::path f = dir / "fixture.tif";
    std::uint64_t lzw_decoded = 0;
    const Bytes lzw = densest_lzw(lzw_decoded);
    const auto lzw_rows = static_cast<std::uint32_t>(lzw_decoded / 4096);  // what is left over is never asked for
    const Case cases[] = {
        {"LZW as densely as libtiff decodes it (1627:1)", COMPRESSION_LZW, 4096, lzw_rows,
         [&](std::uint32_t w, std::uint32_t h) {
             return shared_blocks(w, h, 8, COMPRESSION_LZW, {w, h}, 1, lzw);
         }},
        {"ZSTD blocks of one byte (32768:1)", COMPRESSION_ZSTD, 4096, 2048,
         [](std::uint32_t w, std::uint32_t h) {
             return shared_blocks(w, h, 8, COMPRESSION_ZSTD, {w, h}, 1, densest_zstd(w * h >> 17));
         }},
        {"PackBits runs of 128 (64:1)", COMPRESSION_PACKBITS, 1024, 1024,
         [](std::uint32_t w, std::uint32_t h) {
             return shared_blocks(w, h, 8, COMPRESSION_PACKBITS, {w, h}, 1, densest_packbits(std::size_t{w} * h));
         }},
        {"blank 1-bit rows in CCITT Group 4, a bit a row", COMPRESSION_CCITTFAX4, 8192, 512,
         [&](std::uint32_t w, std::uint32_t h) { return blank_tiff(f, w, h, 1, COMPRESSION_CCITTFAX4); }},
        {"blank 1-bit rows in CCITT Group 3, 2D", COMPRESSION_CCITTFAX3, 8192, 512,
         [&](std::uint32_t w, std::uint32_t h) {
             return blank_tiff(f, w, h, 1, COMPRESSION_CCITTFAX3, 0, GROUP3OPT_2DENCODING);
         }},
        {"blank 1-bit rows, Deflate, eight pixels a byte", COMPRESSION_ADOBE_DEFLATE, 8192, 2048,
         [&](std::uint32_t w, std::uint32_t h) { return blank_tiff(f, w, h, 1, COMPRESSION_ADOBE_DEFLATE); }},
        {"constant LERC tiles, a header each", COMPRESSION_LERC, 2048, 2048,
         [&](std::uint32_t w, std::uint32_t h) { return blank_tiff(f, w, h, 8, COMPRESSION_LERC, 512); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!configured(c.compression)) continue;
        const Bytes tiff = c.make(c.width, c.height);
        const double per_byte = static_cast<double>(c.width) * c.height / static_cast<double>(tiff.size());
        if (c.compression != COMPRESSION_PACKBITS) {
            EXPECT_GT(per_byte, 1024);
        }
        const Result r = convert_bytes(tiff, true, file_decides());
        ASSERT_EQ(r.outcome, Outcome::converted) << per_byte << " pixels a byte";
        EXPECT_TRUE(all_white(r.out));
    }
}

// A file that declares more than its codec could pack into it is refused
// before the map is opened, though its strips, sharing their bytes, decode
// (no writer shares them). Uncompressed samples must all be in the file.
TEST_F(TiffPacking, MoreThanTheCodecCouldPackIsRefusedUnread) {
    struct Case {
        const char* name;
        int compression;
        std::function<Bytes()> make;
        Outcome want;
    };
    const fs::path f = dir / "fixture.tif";
    const Case cases[] = {
        {"uncompressed 1-bit rows, 16 a strip, every strip the same 128 bytes", COMPRESSION_NONE,
         [] {
             return shared_blocks(64, 32000, 1, COMPRESSION_NONE, {64, 16}, 2000, Bytes(128, 0));
         },
         Outcome::truncated},
        {"PackBits strips of one run, every one the same", COMPRESSION_PACKBITS,
         [] {
             return shared_blocks(1024, 100, 8, COMPRESSION_PACKBITS, {1024, 1}, 100, densest_packbits(1024));
         },
         Outcome::too_large_packed},
        {"LZW at its densest, both strips the same", COMPRESSION_LZW,
         [] {
             std::uint64_t decoded = 0;
             const Bytes lzw = densest_lzw(decoded);
             const auto rows = static_cast<std::uint32_t>(decoded / 4096);
             return shared_blocks(4096, 2 * rows, 8, COMPRESSION_LZW, {4096, rows}, 2, lzw);
         },
         Outcome::too_large_packed},
        {"ZSTD strips of 1 MiB in 38 bytes, every one the same", COMPRESSION_ZSTD,
         [] {
             return shared_blocks(1024, 32768, 8, COMPRESSION_ZSTD, {1024, 1024}, 32, densest_zstd(8));
         },
         Outcome::too_large_packed},
        {"CCITT Group 4 strips of 512 blank rows, every one the same", COMPRESSION_CCITTFAX4,
         [&] {
             const Bytes blob = first_block(f, blank_tiff(f, 8192, 512, 1, COMPRESSION_CCITTFAX4));
             return shared_blocks(8192, 512 * 64, 1, COMPRESSION_CCITTFAX4, {8192, 512}, 64, blob);
         },
         Outcome::too_large_packed},
        {"constant LERC tiles, every one the same", COMPRESSION_LERC,
         [&] {
             const Bytes blob = first_block(f, blank_tiff(f, 512, 512, 8, COMPRESSION_LERC, 512));
             return shared_blocks(4096, 4096, 8, COMPRESSION_LERC, {512, 512, true}, 64, blob);
         },
         Outcome::too_large_packed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!configured(c.compression)) continue;
        const Result r = convert_bytes(c.make(), true, file_decides());
        EXPECT_EQ(r.outcome, c.want);
        EXPECT_FALSE(r.opened);
    }
}

// The blocks a sparse file leaves out (no bytes) decode from none of its
// bytes: an uncompressed file need not hold them, and each costs the file
// only its offset and byte count, 8 bytes, which may stand for 262144
// pixels (a 512 x 512 tile): a file of such entries alone passes up to
// that, and no further, whatever the bits of a pixel.
TEST_F(TiffPacking, BlocksLeftOutOfAFileAreBoundedByTheirEntries) {
    struct Case {
        const char* name;
        std::uint32_t width, height, rows_per_strip;
        int bits, compression;
        bool converts;
    };
    const Case cases[] = {
        {"1-bit strips of 16 rows, 128 bytes an entry", 64, 32000, 16, 1, COMPRESSION_NONE, true},
        {"8-bit strips of 4 rows, 16 KiB an entry", 4096, 4096, 4, 8, COMPRESSION_NONE, true},
        {"Deflate strips of 16 rows, 64 KiB an entry", 4096, 4096, 16, 8, COMPRESSION_ADOBE_DEFLATE, true},
        {"8-bit strips of 1024 rows, 4 MiB an entry", 4096, 65536, 1024, 8, COMPRESSION_NONE, false},
        {"Deflate strips of 1024 rows, 4 MiB an entry", 4096, 65536, 1024, 8, COMPRESSION_ADOBE_DEFLATE, false},
        {"1-bit strips of 256 rows, 2 Mpx in 256 KiB an entry", 8192, 16384, 256, 1, COMPRESSION_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t strips = (c.height + c.rows_per_strip - 1) / c.rows_per_strip;
        const Bytes sparse =
            shared_blocks(c.width, c.height, c.bits, c.compression, {c.width, c.rows_per_strip}, strips, Bytes{});
        const Result r = convert_bytes(sparse, true, file_decides());
        if (c.converts) {
            ASSERT_EQ(r.outcome, Outcome::converted);
            EXPECT_TRUE(all_white(r.out));
        } else {
            EXPECT_NE(r.outcome, Outcome::converted);
            EXPECT_FALSE(r.opened);
        }
    }
}

}  // namespace
}  // namespace veldr::test
