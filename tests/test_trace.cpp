// The row decision against a plain block-by-block reading, on random rows.
#include <gtest/gtest.h>

#include <random>

#include "pass/trace.hpp"
#include "support.hpp"

namespace veldr::test {
namespace {

Bytes reference_row(const Bytes& upper, const Bytes& lower) {
    return expected_map(Picture{upper, lower}).at(0);
}

Bytes traced(const Bytes& upper, const Bytes& lower) {
    Bytes out(upper.size() - 1, 0x5A);
    trace_row(upper.data(), lower.data(), out.data(), out.size());
    return out;
}

// Few distinct indices, so that flat blocks and borders both occur often.
Bytes random_row(std::mt19937& rng, std::size_t n, int distinct) {
    std::uniform_int_distribution<int> pick(0, distinct - 1);
    Bytes row(n);
    for (auto& px : row) px = static_cast<std::uint8_t>(pick(rng) * 37);
    return row;
}

TEST(TraceRow, MatchesTheReferenceOnRandomRows) {
    std::mt19937 rng(12345);
    std::vector<std::size_t> widths;
    for (std::size_t w = 1; w <= 71; ++w) widths.push_back(w);  // output widths 0 to 70
    for (std::size_t w : {4097u, 16001u, 100003u}) widths.push_back(w);
    for (std::size_t w : widths) {
        for (int distinct : {1, 2, 256}) {
            const Bytes upper = random_row(rng, w, distinct), lower = random_row(rng, w, distinct);
            ASSERT_EQ(traced(upper, lower), reference_row(upper, lower)) << "width " << w << " distinct " << distinct;
        }
    }
}

TEST(TraceRow, OnePixelThatDiffersAnywhere) {
    for (std::size_t w : {2u, 17u, 33u, 71u, 1025u}) {
        for (std::size_t at = 0; at < w; ++at) {
            for (bool in_lower : {false, true}) {
                Bytes upper(w, 9), lower(w, 9);
                (in_lower ? lower : upper)[at] = 10;
                const Bytes out = traced(upper, lower);
                for (std::size_t j = 0; j < out.size(); ++j) {
                    const bool touches = j == at || j + 1 == at;
                    ASSERT_EQ(out[j], touches ? 255 : 0) << "width " << w << " at " << at << " column " << j;
                }
            }
        }
    }
}

TEST(TraceRow, NeighbouringIndicesAreStillDifferent) {
    // Indices 0x7F and 0x80, 0 and 255: any signed or masked compare would slip here.
    for (auto [p, q] : {std::pair<int, int>{0x7f, 0x80}, {0, 255}, {254, 255}, {0, 1}}) {
        const Bytes upper = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p)};
        const Bytes lower = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(q), static_cast<std::uint8_t>(p)};
        EXPECT_EQ(traced(upper, lower), (Bytes{255, 255}));
    }
}

}  // namespace
}  // namespace veldr::test
