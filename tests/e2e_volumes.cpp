// TIFF stacks read as volumes (--volume), as a user runs the program: the map
// of voxels read back with libtiff, the pages that differ, damage, progress.
#include "e2e_harness.hpp"

#ifdef VELDR_TIFF

namespace veldr::test {
namespace {

class Volumes : public Program {};

// The map of the pages read back, a picture a page.
std::vector<Picture> map_pages(const fs::path& path) {
    std::vector<Picture> pages;
    for (const DecodedTiff& d : read_tiff_pages(path)) pages.push_back(d.rows);
    return pages;
}

template <class T>
void expect_volume_map(const fs::path& dir, const Volume<T>& labels, const TiffKind& kind, const std::string& options,
                       std::optional<T> nodata = std::nullopt) {
    const fs::path in = dir / "stack.tif", out = dir / "map.tif";
    write_volume_stack(in, labels, kind);
    const Ran r = shell("VELDR --volume " + options + " " + quote(in.string()) + " " + quote(out.string()));
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(map_pages(out), expected_volume_map(labels, nodata));
}

// The map of a stack read as a volume, a page for every two consecutive
// pages, each voxel a plain reading of its 2 x 2 x 2 block: for strips and
// tiles, stored and deflated, of every width of sample, with a nodata label.
TEST_F(Volumes, AStackReadAsAVolumeGivesAMapPageForEveryTwoConsecutivePages) {
    TiffKind strips;
    strips.rows_per_strip = 5;
    TiffKind deflated = strips;
    deflated.compression = COMPRESSION_ADOBE_DEFLATE;
    TiffKind tiles = deflated;
    tiles.tile = 16;
    {
        SCOPED_TRACE("8-bit strips");
        expect_volume_map(dir, random_volume<std::uint8_t>(4, 23, 31, 3, 1), strips, "");
    }
    {
        SCOPED_TRACE("16-bit deflated strips, a stack of two");
        expect_volume_map(dir, random_volume<std::uint16_t>(2, 1000, 3, 3, 2), deflated, "");
    }
    {
        SCOPED_TRACE("32-bit deflated tiles");
        expect_volume_map(dir, random_volume<std::uint32_t>(37, 41, 43, 4, 3), tiles, "");
    }
    {
        SCOPED_TRACE("signed 32-bit tiles, the lowest label nodata");
        const Volume<std::int32_t> labels = random_volume<std::int32_t>(5, 40, 33, 4, 4);
        expect_volume_map(dir, labels, tiles, "--nodata " + std::to_string(std::numeric_limits<std::int32_t>::min()),
                          std::optional<std::int32_t>(std::numeric_limits<std::int32_t>::min()));
    }
    {
        SCOPED_TRACE("8-bit, the smallest volume");
        expect_volume_map(dir, random_volume<std::uint8_t>(2, 2, 2, 2, 5), strips, "");
    }
}

// A page of another width, height, bits or signedness than the first's is
// refused, the first such page named, before the output is touched.
TEST_F(Volumes, APageUnlikeTheFirstIsRefusedNamedBeforeTheOutputIsTouched) {
    struct Case {
        const char* what;
        // unlike: each page's width, height and bits (0: the volume's), and 1 for the other signedness
        std::vector<std::array<std::uint32_t, 4>> unlike;
        unsigned page;  // the first page that differs, from 1
    };
    const Case cases[] = {
        {"wider", {{0, 0, 0, 0}, {0, 0, 0, 0}, {13, 10, 16, 0}, {13, 10, 16, 0}}, 3},
        {"shorter", {{0, 0, 0, 0}, {12, 9, 16, 0}}, 2},
        {"8-bit", {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {12, 10, 8, 0}}, 4},
        {"signed", {{0, 0, 0, 0}, {0, 0, 0, 1}}, 2},
    };
    const Volume<std::uint16_t> labels = random_volume<std::uint16_t>(4, 10, 12, 3, 6);
    const fs::path in = dir / "stack.tif", kept = dir / "kept.tif", fresh = dir / "new.tif";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_volume_stack(in, labels, TiffKind{}, c.unlike);
        save(kept, Bytes{'k', 'e', 'e', 'p'});
        for (const fs::path& out : {kept, fresh}) {
            const Ran r = shell("VELDR --volume " + quote(in.string()) + " " + quote(out.string()));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "Page " + std::to_string(c.page) +
                                 " of the stack differs from the first in its size or its samples: the pages of a "
                                 "volume share width, height and sample type\n");
        }
        EXPECT_EQ(slurp(kept), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"good.bmp", "kept.tif", "stack.tif"}));
    }
}

// A page whose data is damaged ends the run with the damage told, the map
// not put in place: an existing output keeps its bytes.
TEST_F(Volumes, ADamagedPageLeavesNoMap) {
    TiffKind deflated;
    deflated.compression = COMPRESSION_ADOBE_DEFLATE;
    deflated.rows_per_strip = 4;
    const fs::path in = dir / "stack.tif", kept = dir / "kept.tif";
    write_volume_stack(in, random_volume<std::uint16_t>(5, 20, 30, 3, 7), deflated);
    const auto [offset, count] = strile_span(in, 2, 3);
    Bytes file = slurp(in);
    for (std::uint64_t i = 0; i < count; ++i) file[offset + i] ^= 0x5a;
    save(in, file);
    save(kept, Bytes{'k', 'e', 'e', 'p'});
    const Ran r = shell("VELDR --volume " + quote(in.string()) + " " + quote(kept.string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message(Outcome::tiff_damaged));
    EXPECT_EQ(slurp(kept), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"good.bmp", "kept.tif", "stack.tif"}));
}

// The progress of a volume's run counts its map's rows, every slice's; a
// caller that stops it is left no output.
TEST_F(Volumes, ProgressCountsEveryMapSlicesRowsAndAStopLeavesNoOutput) {
    TiffKind tiles;
    tiles.compression = COMPRESSION_ADOBE_DEFLATE;
    tiles.tile = 64;
    const fs::path in = dir / "stack.tif", out = dir / "map.tif";
    write_volume_stack(in, random_volume<std::uint32_t>(6, 700, 500, 3, 8), tiles);
    const std::uint64_t all = 5 * 699;
    ConvertOptions options;
    options.volume = true;
    std::vector<std::uint64_t> told;
    options.progress = [&](std::uint64_t done, std::uint64_t rows) {
        EXPECT_EQ(rows, all);
        told.push_back(done);
        return true;
    };
    ASSERT_EQ(convert_file(in, out, options), Outcome::converted);
    ASSERT_GT(told.size(), 2u);
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(told.back(), all);
    EXPECT_EQ(read_tiff_pages(out).size(), 5u);
    fs::remove(out);
    options.progress = [&](std::uint64_t done, std::uint64_t) { return done < all / 2; };
    EXPECT_EQ(convert_file(in, out, options), Outcome::interrupted);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"good.bmp", "stack.tif"}));
}

}  // namespace
}  // namespace veldr::test

#endif
