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
    const BorderTracer trace = border_tracer_for(sizeof(T), keeps);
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
        border_tracer_for(2, true)(reinterpret_cast<const std::uint8_t*>(upper),
                                   reinterpret_cast<const std::uint8_t*>(lower), &out, 1, v);
        EXPECT_EQ(out, c.want);
    }
}

// The volume's decision, read plainly: a volume of two slices of the rows
// upper and lower.
template <class T>
Bytes reference_volume_row(const std::vector<T> (&rows)[4], std::optional<T> nodata) {
    return expected_volume_map<T>({{rows[0], rows[1]}, {rows[2], rows[3]}}, nodata).at(0).at(0);
}

template <class T>
Bytes traced_volume(const std::vector<T> (&rows)[4], std::optional<T> nodata) {
    const std::size_t width = rows[0].size() - 1;
    Bytes out(width + 1, 0x5A);
    const auto at = [&](int r) { return reinterpret_cast<const std::uint8_t*>(rows[r].data()); };
    volume_tracer_for(sizeof(T), nodata.has_value())(at(0), at(1), at(2), at(3), out.data(), width,
                                                     nodata.value_or(T{0}));
    EXPECT_EQ(out[width], 0x5A) << "written past the row";
    out.pop_back();
    return out;
}

// Rows drawn from a few labels (ends of the type, byte-swapped pairs, the
// nodata label), so that flat blocks, borders and nodata all occur often;
// a block's rows often alike, as in real volumes, so that flat blocks are common.
template <class T>
void expect_volume_rows_match(std::mt19937& rng) {
    const T top = static_cast<T>(~T{0}), low_high = static_cast<T>(0x0102), high_low = static_cast<T>(0x0201);
    const T pool[] = {
        0, 1, top, static_cast<T>(top - 1), low_high, high_low, static_cast<T>(top / 2 + 1), static_cast<T>(top / 2)};
    std::vector<std::size_t> widths;
    for (std::size_t w = 1; w <= 40; ++w) widths.push_back(w);  // map widths 0 to 39: short rows and the chunk's edge
    for (std::size_t w : {65u, 333u, 1025u}) widths.push_back(w);
    for (std::size_t w : widths)
        for (int distinct : {1, 2, 8})
            for (const std::optional<T>& nodata :
                 {std::optional<T>(), std::optional<T>(T{0}), std::optional<T>(top), std::optional<T>(low_high)}) {
                std::vector<T> rows[4];
                for (auto& row : rows) {
                    row.resize(w);
                    for (T& x : row) x = pool[rng() % distinct];
                }
                if (rng() % 2 == 0) rows[2] = rows[0];  // the next slice's rows as this one's, but for a few
                if (rng() % 2 == 0) rows[3][rng() % w] = pool[rng() % 8];
                ASSERT_EQ(traced_volume(rows, nodata), reference_volume_row(rows, nodata))
                    << sizeof(T) << " bytes, width " << w << " distinct " << distinct
                    << (nodata ? ", nodata " + std::to_string(static_cast<std::uint64_t>(*nodata)) : "");
            }
}

TEST(TraceVolume, MatchesEveryPairOfTheBlockForEverySampleWidth) {
    std::mt19937 rng(2027);
    for (int round = 0; round < 5; ++round) {
        expect_volume_rows_match<std::uint8_t>(rng);
        expect_volume_rows_match<std::uint16_t>(rng);
        expect_volume_rows_match<std::uint32_t>(rng);
        expect_volume_rows_match<std::uint64_t>(rng);
    }
}

// One sample that differs, in any of the four rows and at any column, makes
// a border of exactly the two blocks it belongs to; labels that differ only
// in their highest or lowest bit, so that a fold or a narrowing that drops
// bits shows.
template <class T>
void expect_one_sample_found(T flat, T other) {
    for (std::size_t w : {2u, 16u, 17u, 33u, 100u})
        for (std::size_t at = 0; at < w; ++at)
            for (int row = 0; row < 4; ++row) {
                std::vector<T> rows[4] = {std::vector<T>(w, flat), std::vector<T>(w, flat), std::vector<T>(w, flat),
                                          std::vector<T>(w, flat)};
                rows[row][at] = other;
                Bytes want(w - 1, 0);
                if (at < w - 1) want[at] = 255;
                if (at > 0) want[at - 1] = 255;
                ASSERT_EQ(traced_volume(rows, std::optional<T>()), want)
                    << sizeof(T) << " bytes, width " << w << " at " << at << " in row " << row;
                // The same sample as nodata draws nothing; as another label beside nodata, it does.
                ASSERT_EQ(traced_volume(rows, std::optional<T>(other)), Bytes(w - 1, 0));
                ASSERT_EQ(traced_volume(rows, std::optional<T>(static_cast<T>(flat ^ 2))), want);
            }
}

TEST(TraceVolume, OneSampleThatDiffersAnywhere) {
    expect_one_sample_found<std::uint8_t>(0x80, 0x00);
    expect_one_sample_found<std::uint16_t>(0x8000, 0x0000);
    expect_one_sample_found<std::uint32_t>(0x80000000u, 0);
    expect_one_sample_found<std::uint64_t>(std::uint64_t{1} << 63, 0);
    expect_one_sample_found<std::uint64_t>(std::uint64_t{1} << 32, 0);
    expect_one_sample_found<std::uint64_t>(0xFFFFFFFF00000000u, 0xFFFFFFFF00000001u);
}

// The blocks a nodata label is for, one by one: samples in the order upper
// row, lower row, next slice's upper, its lower, two of each.
TEST(TraceVolume, ANodataLabelDrawsNoBorder) {
    struct Case {
        const char* name;
        std::uint32_t s[8];
        std::uint8_t want;
    };
    const std::uint32_t v = 0xFFFFFFFF;
    const Case cases[] = {
        {"one label", {7, 7, 7, 7, 7, 7, 7, 7}, 0},
        {"nodata alone", {v, v, v, v, v, v, v, v}, 0},
        {"one label in the last sample alone", {v, v, v, v, v, v, v, 7}, 0},
        {"one label in the first sample alone", {7, v, v, v, v, v, v, v}, 0},
        {"one label and nodata in both slices", {v, 7, 7, v, 7, v, v, 7}, 0},
        {"a second label in the next slice only", {7, 7, 7, 7, 7, 7, 7, 8}, 255},
        {"two labels, each in one slice", {v, v, 7, v, v, v, 8, v}, 255},
        {"two labels between nodata", {v, v, v, 7, v, 8, v, v}, 255},
        {"slices of one label each, not the same", {7, 7, 7, 7, 8, 8, 8, 8}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> rows[4];
        for (int r = 0; r < 4; ++r) rows[r] = {c.s[2 * r], c.s[2 * r + 1]};
        EXPECT_EQ(traced_volume(rows, std::optional<std::uint32_t>(v)), Bytes{c.want});
    }
}

}  // namespace
}  // namespace veldr::test
