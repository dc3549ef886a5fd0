// The public API, called as a user of the library calls it.
#include <gtest/gtest.h>

#include <random>
#include <thread>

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

}  // namespace
}  // namespace veldr::test
