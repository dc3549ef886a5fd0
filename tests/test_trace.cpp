// The row decision against a plain block-by-block reading, on random rows.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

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

template <class T>
void expect_wide_rows_match(std::mt19937& rng, bool keeps) {
    // Labels at the ends of the type, and pairs whose bytes are each other's
    // in the other order, next to each other.
    const T top = static_cast<T>(~T{0}), low_high = static_cast<T>(0x0102), high_low = static_cast<T>(0x0201);
    const T pool[] = {0, 1, top, static_cast<T>(top - 1), low_high, high_low, static_cast<T>(top / 2 + 1)};
    const Tracer trace = tracer_for(sizeof(T), keeps);
    for (std::size_t w : {1u, 2u, 3u, 16u, 17u, 40u, 333u}) {
        for (const T v : {T{0}, top, low_high}) {
            std::vector<T> upper(w), lower(w);
            for (T& x : upper) x = pool[rng() % 7];
            for (T& x : lower) x = pool[rng() % 7];
            std::vector<std::uint8_t> out(w - 1 + 1, 0x5A);
            trace(reinterpret_cast<const std::uint8_t*>(upper.data()),
                  reinterpret_cast<const std::uint8_t*>(lower.data()), out.data(), w - 1, v);
            std::optional<T> nodata;
            if (keeps) nodata = v;
            const Bytes want = expected_map(std::vector<std::vector<T>>{upper, lower}, nodata).at(0);
            ASSERT_EQ(Bytes(out.begin(), out.end() - 1), want)
                << sizeof(T) << " bytes, width " << w << (keeps ? ", nodata " : "") << +static_cast<std::uint64_t>(v);
            EXPECT_EQ(out[w - 1], 0x5A);  // nothing written past the row
        }
    }
}

TEST(TraceRow, WiderLabelsWithAndWithoutNodataMatchTheReference) {
    std::mt19937 rng(99);
    for (int round = 0; round < 20; ++round)
        for (bool keeps : {false, true}) {
            expect_wide_rows_match<std::uint8_t>(rng, keeps);
            expect_wide_rows_match<std::uint16_t>(rng, keeps);
            expect_wide_rows_match<std::uint32_t>(rng, keeps);
            expect_wide_rows_match<std::uint64_t>(rng, keeps);
        }
}

// The blocks a nodata label is for, one by one.
TEST(TraceRow, ANodataLabelDrawsNoBorder) {
    struct Case {
        const char* name;
        std::uint16_t a, b, c, d;
        std::uint8_t want;
    };
    const std::uint16_t v = 65535;
    const Case cases[] = {
        {"nodata and one label", v, 7, 7, v, 0}, {"nodata and two labels", v, 7, 8, v, 255},
        {"nodata alone", v, v, v, v, 0},         {"one label", 7, 7, 7, 7, 0},
        {"two labels", 7, 8, 7, 7, 255},         {"one nodata among three alike", 7, 7, v, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t upper[2] = {c.a, c.b}, lower[2] = {c.c, c.d};
        std::uint8_t out = 0x5A;
        tracer_for(2, true)(reinterpret_cast<const std::uint8_t*>(upper), reinterpret_cast<const std::uint8_t*>(lower),
                            &out, 1, v);
        EXPECT_EQ(out, c.want);
    }
}

}  // namespace
}  // namespace veldr::test
