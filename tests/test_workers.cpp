// One pool of worker threads for every part of a run: the threads of a
// process, counted while runs of every route run, never pass the CPUs it may
// use and the caller's thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu.hpp"
#include "support.hpp"
#include "tiff_support.hpp"

namespace veldr::test {
namespace {

namespace fs = std::filesystem;

// Strips or tiles of Deflate, of 8-bit grey labels.
TiffKind deflate(std::uint32_t rows_per_strip, std::uint32_t tile) {
    TiffKind k;
    k.photometric = PHOTOMETRIC_MINISBLACK;
    k.compression = COMPRESSION_ADOBE_DEFLATE;
    k.rows_per_strip = rows_per_strip;
    k.tile = tile;
    k.tile_length = tile;
    return k;
}

// The threads of this process now.
unsigned threads_now() {
    unsigned n = 0;
    for ([[maybe_unused]] const fs::directory_entry& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

class Workers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "veldr-workers-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// Labels large enough for every route's threads (the banded route's
// smallest input is 32 MiB), as a BMP and as Deflate strips and tiles, each
// converted to every map format on every usable CPU: at every report of its
// progress, the process has no more threads than those CPUs and the
// caller's. Deflate strips into a PNG map had 17 on 15 CPUs: decoding
// threads, compressing threads and the caller, each with threads of their own.
TEST_F(Workers, ARunHasNoMoreThreadsThanItsCpusAndTheCallers) {
    const Picture labels = random_picture(6000, 6000, 3, 7);
    save_all(dir / "labels.bmp", plain_bmp(labels));
    write_tiff(dir / "strips.tif", labels, deflate(16, 0));
    write_tiff(dir / "tiles.tif", labels, deflate(0, 256));
    const unsigned most = usable_cpus() + 1;
    for (const char* in : {"labels.bmp", "strips.tif", "tiles.tif"})
        for (const char* out : {"map.bmp", "map.png", "map.tif"}) {
            SCOPED_TRACE(std::string(in) + " into " + out);
            unsigned seen = 0, reports = 0;
            ConvertOptions options;
            options.progress = [&](std::uint64_t, std::uint64_t) {
                seen = std::max(seen, threads_now());
                ++reports;
                return true;
            };
            EXPECT_EQ(convert_file(dir / in, dir / out, options), Outcome::converted);
            EXPECT_GT(reports, 1u);
            EXPECT_LE(seen, most);
            fs::remove(dir / out);
        }
}

}  // namespace
}  // namespace veldr::test
