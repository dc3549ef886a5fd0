// The public API, called as a user of the library calls it.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/limits.hpp"
#include "support.hpp"
#include "veldr/veldr.hpp"

namespace veldr::test {
namespace {

// A random picture of a few indices, so that flat blocks and borders both occur.
Picture random_picture(std::size_t w, std::size_t h, std::mt19937& rng) {
    std::uniform_int_distribution<int> index(0, 2);
    Picture p(h, Bytes(w));
    for (Bytes& row : p)
        for (auto& px : row) px = static_cast<std::uint8_t>(index(rng) == 0 ? 1 : 0);
    return p;
}

struct Layout {
    const char* name;
    std::size_t pad;  // bytes behind each row
    bool bottom_up;   // rows stored last first, walked with a negative stride
};

TEST(BorderMap, MatchesTheOracleForEveryShapeAndStride) {
    std::mt19937 rng(7);
    const Layout layouts[] = {{"packed", 0, false}, {"padded", 13, false}, {"bottom-up", 3, true}};
    for (std::size_t w : {1u, 2u, 3u, 15u, 16u, 17u, 33u, 100u})
        for (std::size_t h : {1u, 2u, 3u, 9u})
            for (const Layout& l : layouts) {
                SCOPED_TRACE(std::string(l.name) + " " + std::to_string(w) + " x " + std::to_string(h));
                const Picture p = random_picture(w, h, rng);
                const std::size_t stride = w + l.pad;
                Bytes stored(stride * h, 0xEE);
                for (std::size_t r = 0; r < h; ++r)
                    std::copy(p[r].begin(), p[r].end(), stored.begin() + (l.bottom_up ? h - 1 - r : r) * stride);
                const std::uint8_t* first = stored.data() + (l.bottom_up ? (h - 1) * stride : 0);
                const std::ptrdiff_t step = l.bottom_up ? -static_cast<std::ptrdiff_t>(stride) : stride;
                const std::size_t out_w = w - 1 + 5;  // five spare bytes a row must stay as they were
                Bytes out(out_w * (h > 1 ? h - 1 : 0) + 1, 0x77);
                border_map(first, w, h, step, out.data(), static_cast<std::ptrdiff_t>(out_w));
                Picture got;
                for (std::size_t r = 0; r + 1 < h; ++r) {
                    got.emplace_back(out.begin() + r * out_w, out.begin() + r * out_w + (w - 1));
                    EXPECT_EQ(Bytes(out.begin() + r * out_w + (w - 1), out.begin() + (r + 1) * out_w), Bytes(5, 0x77));
                }
                if (w < 2 || h < 2) {
                    EXPECT_EQ(out, Bytes(out.size(), 0x77));  // nothing written
                } else {
                    EXPECT_EQ(got, expected_map(p));
                }
            }
}

TEST(BorderMap, ManyThreadsAtOnce) {
    std::mt19937 rng(11);
    const Picture p = random_picture(301, 200, rng);
    Bytes packed;
    for (const Bytes& row : p) packed.insert(packed.end(), row.begin(), row.end());
    const Picture want = expected_map(p);
    std::vector<Bytes> outs(8, Bytes(300 * 199));
    std::vector<std::thread> threads;
    for (Bytes& out : outs)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) border_map(packed.data(), 301, 200, 301, out.data(), 300);
        });
    for (std::thread& t : threads) t.join();
    for (const Bytes& out : outs)
        for (std::size_t r = 0; r < 199; ++r)
            EXPECT_EQ(Bytes(out.begin() + r * 300, out.begin() + (r + 1) * 300), want[r]);
}

TEST(ConvertMemory, GivesTheWholeOutputOrNothing) {
    Picture p = flat(6, 5, 2);
    p[2][3] = 9;
    std::vector<std::uint8_t> out = {1, 2, 3};
    const Bytes file = plain_bmp(p);
    EXPECT_EQ(convert_memory(file.data(), file.size(), out), Outcome::converted);
    EXPECT_EQ(out, convert_bytes(file).out);
    EXPECT_EQ(output_rows(out, 5, 4), expected_map(p));

    Bytes cut = file;
    cut.resize(cut.size() - 10);
    EXPECT_EQ(convert_memory(cut.data(), cut.size(), out), Outcome::truncated);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(message(Outcome::truncated), "Input file is truncated\n");
    EXPECT_TRUE(output_complete(Outcome::damaged_rle));
    EXPECT_FALSE(output_complete(Outcome::write_failed));
}

// Every outcome from the one table: a name of its own, a message with its
// bounds filled in, the exit status and class that go with it.
TEST(Outcomes, EveryOutcomeHasItsNameMessageStatusAndKind) {
    std::set<std::string> names;
    for (std::size_t i = 0; i < outcome_count; ++i) {
        const auto o = static_cast<Outcome>(i);
        SCOPED_TRACE(name(o));
        EXPECT_TRUE(names.insert(name(o)).second);
        const std::string m = message(o);
        EXPECT_EQ(m.find_first_of("{}"), std::string::npos) << m;
        EXPECT_EQ(m.empty(), o == Outcome::converted);
        if (!m.empty()) {
            EXPECT_EQ(m.back(), '\n');
        }
        EXPECT_EQ(exit_status(o), o == Outcome::converted ? 0 : 1);
        EXPECT_EQ(output_complete(o), kind(o) == OutcomeKind::converted || kind(o) == OutcomeKind::warning);
    }
    EXPECT_STREQ(name(Outcome::not_bmp), "not_bmp");
    EXPECT_EQ(kind(Outcome::same_file), OutcomeKind::output);
    EXPECT_EQ(kind(Outcome::short_input), OutcomeKind::warning);
    EXPECT_EQ(kind(Outcome::png_cut_short), OutcomeKind::damaged);
    EXPECT_EQ(kind(Outcome::tiff_needs_file), OutcomeKind::input);
    // Bounds are quoted from the limits, not typed into the text.
    EXPECT_NE(message(Outcome::too_large).find(std::to_string(bounds::max_pixels)), std::string::npos);
    EXPECT_NE(message(Outcome::too_wide).find(std::to_string(bounds::max_row_width) + " pixels per row (" +
                                              std::to_string(bounds::max_codec_row_width) + " for"),
              std::string::npos);
    EXPECT_NE(message(Outcome::too_large_to_turn).find(std::to_string(bounds::max_turned_pixels)),
              std::string::npos);
    EXPECT_EQ(message(Outcome::tiff_bands_too_large),
              "TIFF strips or tiles too large: one row of them is held at a time, at most " +
                  std::to_string(bounds::max_band_bytes) + " bytes, " + std::to_string(bounds::max_tiff_allocation) +
                  " compressed, and a tile longer than its image may be at most " +
                  std::to_string(bounds::max_loose_tile_side) + " pixels a side\n");
    EXPECT_EQ(kind(Outcome::tiff_compression_not_read), OutcomeKind::format);
    EXPECT_NE(message(Outcome::png_interlaced_too_large).find(std::to_string(bounds::max_interlaced_bytes)),
              std::string::npos);
    EXPECT_EQ(message(Outcome::too_large_compressed),
              "Image too large for its file: a compressed image may declare at most 268435456 pixels, or 1024 for "
              "every byte of its file\n");
}

// The threaded call gives the bytes of the plain one, for every number of threads.
TEST(BorderMap, BandsOnThreadsGiveTheSameMap) {
    std::mt19937 rng(5);
    const std::size_t w = 2300, h = 1900;  // above the size where bands start
    const Picture p = random_picture(w, h, rng);
    Bytes packed;
    for (const Bytes& row : p) packed.insert(packed.end(), row.begin(), row.end());
    Bytes one((w - 1) * (h - 1));
    border_map(packed.data(), w, h, static_cast<std::ptrdiff_t>(w), one.data(), static_cast<std::ptrdiff_t>(w - 1));
    for (unsigned threads : {0u, 1u, 2u, 7u, 64u}) {
        Bytes many(one.size(), 0x77);
        border_map(packed.data(), w, h, static_cast<std::ptrdiff_t>(w), many.data(), static_cast<std::ptrdiff_t>(w - 1),
                   threads);
        EXPECT_TRUE(many == one) << threads << " threads";
    }
    const Picture want = expected_map(p);
    for (std::size_t r = 0; r + 1 < h; r += 311)
        EXPECT_EQ(Bytes(one.begin() + static_cast<std::ptrdiff_t>(r * (w - 1)),
                        one.begin() + static_cast<std::ptrdiff_t>((r + 1) * (w - 1))),
                  want[r]);
}

}  // namespace
}  // namespace veldr::test
