// The pass that counts which labels meet, over rows in blocks of a few rows
// on several threads, against a plain count of neighbours and 2 x 2 blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "pass/adjacency.hpp"

namespace veldr {
namespace {

using Labels = std::vector<std::vector<std::int64_t>>;

// The pairs a plain reading finds: each neighbour pair of pixels, each block's set of labels.
std::vector<LabelPair> plain_pairs(const Labels& l, std::optional<std::int64_t> nodata) {
    std::map<std::pair<std::int64_t, std::int64_t>, LabelPair> found;
    const auto pair_of = [&](std::int64_t x, std::int64_t y) -> LabelPair* {
        if (x == y || x == nodata || y == nodata) return nullptr;
        LabelPair& p = found[{std::min(x, y), std::max(x, y)}];
        p.a = std::min(x, y);
        p.b = std::max(x, y);
        return &p;
    };
    const std::size_t h = l.size(), w = l[0].size();
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c) {
            if (c + 1 < w)
                if (LabelPair* p = pair_of(l[r][c], l[r][c + 1])) ++p->edges;
            if (r + 1 < h)
                if (LabelPair* p = pair_of(l[r][c], l[r + 1][c])) ++p->edges;
            if (r + 1 < h && c + 1 < w &&
                !(l[r][c] == l[r][c + 1] && l[r][c] == l[r + 1][c] && l[r][c] == l[r + 1][c + 1])) {
                const std::set<std::int64_t> block = {l[r][c], l[r][c + 1], l[r + 1][c], l[r + 1][c + 1]};
                for (auto x = block.begin(); x != block.end(); ++x)
                    for (auto y = std::next(x); y != block.end(); ++y)
                        if (LabelPair* p = pair_of(*x, *y)) ++p->corners;
            }
        }
    std::vector<LabelPair> pairs;
    for (const auto& [key, p] : found) pairs.push_back(p);
    return pairs;
}

// RowsInMemory: rows laid out as a source delivers them.
class RowsInMemory final : public RowSource {
public:
    RowsInMemory(std::vector<std::uint8_t> bytes, std::size_t stride) : bytes_(std::move(bytes)), stride_(stride) {}
    std::size_t stride() const override { return stride_; }
    void fill(std::uint8_t* dst, std::size_t count) override {
        std::memcpy(dst, bytes_.data() + next_ * stride_, count * stride_);
        next_ += count;
    }
    Outcome status() const override { return Outcome::converted; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t stride_;
    std::size_t next_ = 0;
};

// Labels as samples of T, their bytes turned over where swapped.
template <class T>
std::vector<std::uint8_t> samples_of(const Labels& l, bool swapped) {
    std::vector<std::uint8_t> bytes;
    for (const auto& row : l)
        for (const std::int64_t v : row) {
            const T t = static_cast<T>(v);
            std::uint8_t b[sizeof(T)];
            std::memcpy(b, &t, sizeof t);
            if (swapped) std::reverse(b, b + sizeof(T));
            bytes.insert(bytes.end(), b, b + sizeof(T));
        }
    return bytes;
}

// Labels of a few values at the ends of T's range, in runs along a row, so
// that most blocks hold one label; wide enough that a block holds a few rows.
template <class T>
Labels runs_of(std::size_t w, std::size_t h, unsigned seed) {
    const std::int64_t low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
    const std::int64_t values[] = {low, low + 1, 0, 1, high - 1, high};
    std::mt19937 rng(seed);
    Labels l(h, std::vector<std::int64_t>(w));
    for (auto& row : l) {
        std::int64_t v = values[rng() % 6];
        for (auto& px : row) {
            if (rng() % 9 == 0) v = values[rng() % 6];
            px = v;
        }
    }
    return l;
}

template <class T>
void expect_pass_counts_as_plain(bool swapped, std::optional<std::int64_t> nodata, unsigned threads) {
    // Rows of 400,000 bytes: a block of 1 MiB holds two of them, so that
    // many blocks meet at their edges on several threads.
    const std::size_t w = 400000 / sizeof(T), h = 7;
    const Labels l = runs_of<T>(w, h, static_cast<unsigned>(sizeof(T) * 10 + swapped));
    LabelSamples samples;
    samples.bytes = sizeof(T);
    samples.is_signed = std::is_signed_v<T>;
    samples.swapped = swapped;
    samples.nodata = nodata;
    RowsInMemory rows(samples_of<T>(l, swapped), w * sizeof(T));
    PairPass pass(samples, w, h, rows.stride(), threads);
    ASSERT_EQ(pass.run(rows), Outcome::converted);
    EXPECT_EQ(pass.pairs(), plain_pairs(l, nodata));
}

TEST(PairPass, CountsAsAPlainReadingDoesAcrossBlocksAndThreads) {
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        expect_pass_counts_as_plain<std::uint8_t>(false, std::nullopt, threads);
        expect_pass_counts_as_plain<std::int8_t>(false, std::int64_t{-128}, threads);
        expect_pass_counts_as_plain<std::uint16_t>(true, std::nullopt, threads);
        expect_pass_counts_as_plain<std::int16_t>(true, std::int64_t{0}, threads);
        expect_pass_counts_as_plain<std::uint32_t>(false, std::int64_t{4294967295}, threads);
        expect_pass_counts_as_plain<std::int32_t>(true, std::nullopt, threads);
        expect_pass_counts_as_plain<std::int64_t>(true, std::nullopt, threads);
    }
}

// Stored rows read at their offsets: behind a header, padded, the last row
// without its padding; and a file that ends before its rows do.
TEST(PairPass, CountsStoredRowsReadWhereTheyLie) {
    const std::size_t w = 300001, h = 9, pad = 3, header = 7;
    const Labels l = runs_of<std::uint8_t>(w, h, 4);
    std::vector<std::uint8_t> file(header, 0xEE);
    for (const auto& row : l) {
        for (const std::int64_t v : row) file.push_back(static_cast<std::uint8_t>(v));
        file.insert(file.end(), pad, 0xEE);
    }
    file.resize(file.size() - pad);
    const StoredLayout layout{header, w + pad, w, h};
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        MemorySource whole(file.data(), file.size());
        PairPass pass(LabelSamples{}, w, h, w + pad, threads);
        ASSERT_EQ(pass.run(whole, layout), Outcome::converted);
        EXPECT_EQ(pass.pairs(), plain_pairs(l, std::nullopt));
        MemorySource cut(file.data(), file.size() - 1);
        PairPass short_pass(LabelSamples{}, w, h, w + pad, threads);
        EXPECT_EQ(short_pass.run(cut, layout), Outcome::read_failed);
    }
}

TEST(PairPass, StopsWhereTheProgressSays) {
    const Labels l = runs_of<std::uint8_t>(400000, 12, 3);
    RowsInMemory rows(samples_of<std::uint8_t>(l, false), 400000);
    PairPass pass(LabelSamples{}, 400000, 12, 400000, 2);
    std::vector<std::uint64_t> told;
    const Progress stop_at_second = [&](std::uint64_t done, std::uint64_t all) {
        told.push_back(done);
        EXPECT_EQ(all, 12u);
        return told.size() < 2;
    };
    pass.watch(&stop_at_second);
    EXPECT_EQ(pass.run(rows), Outcome::interrupted);
    EXPECT_EQ(told, (std::vector<std::uint64_t>{2, 4}));
}

}  // namespace
}  // namespace veldr
