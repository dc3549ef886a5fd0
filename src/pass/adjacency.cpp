#include "pass/adjacency.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/cpu.hpp"
#include "core/workers.hpp"

namespace veldr {

namespace {

constexpr std::size_t first_slots = 1024;  // first_slots: a table's size before its first pairs

// The order of the table: by a, then by b.
bool before(const LabelPair& x, const LabelPair& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
}

std::size_t slot_of(std::int64_t a, std::int64_t b, std::size_t mask) {
    std::uint64_t h = static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15u;
    h ^= static_cast<std::uint64_t>(b) + 0x632BE59BD9B4E019u + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & mask;
}

// Raw: samples of U as the rows hold them, read as labels of the sign
// Signed, their bytes turned over where Swapped.
template <class U, bool Signed, bool Swapped>
struct Raw {
    static U at(const std::uint8_t* row, std::size_t j) {
        U v;
        std::memcpy(&v, row + j * sizeof(U), sizeof v);
        return v;
    }
    static std::int64_t label(U v) {
        if (Swapped) {
            std::uint8_t bytes[sizeof(U)];
            std::memcpy(bytes, &v, sizeof v);
            std::reverse(bytes, bytes + sizeof(U));
            std::memcpy(&v, bytes, sizeof v);
        }
        return Signed ? static_cast<std::int64_t>(static_cast<std::make_signed_t<U>>(v)) : static_cast<std::int64_t>(v);
    }

    static void within(PairCounter& c, const std::uint8_t*, const std::uint8_t* row) {
        const std::size_t w = c.width();
        for (std::size_t j = 0; j + 1 < w; ++j) {
            const U x = at(row, j), y = at(row, j + 1);
            if (x != y) c.meet(label(x), label(y), 1, 0);
        }
    }

    // Each unordered pair of the block's different samples once.
    static void block(PairCounter& c, U u0, U u1, U l0, U l1) {
        U seen[4] = {u0, 0, 0, 0};
        std::size_t n = 1;
        for (const U v : {u1, l0, l1})
            if (std::find(seen, seen + n, v) == seen + n) seen[n++] = v;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = i + 1; k < n; ++k) c.meet(label(seen[i]), label(seen[k]), 0, 1);
    }

    // Whether the blocks at columns j to j + 8 / sizeof(U) - 1 each hold one
    // label, from one word of each row and the same words a sample on: each
    // row is one label along them, and the two rows are alike.
    static bool one_label_along_a_word(const std::uint8_t* upper, const std::uint8_t* lower, std::size_t j) {
        std::uint64_t u, u_next, l, l_next;
        std::memcpy(&u, upper + j * sizeof(U), 8);
        std::memcpy(&u_next, upper + (j + 1) * sizeof(U), 8);
        std::memcpy(&l, lower + j * sizeof(U), 8);
        std::memcpy(&l_next, lower + (j + 1) * sizeof(U), 8);
        return ((u ^ u_next) | (l ^ l_next) | (u ^ l)) == 0;
    }

    // The block at column j holds the vertical edge at j and the lower row's
    // edge between j and j + 1. Most blocks hold one label, and most others
    // two, along a border across the row or down it: each of those meets its
    // pair once, along one edge and in one block.
    static void count_block_at(PairCounter& c, const std::uint8_t* upper, const std::uint8_t* lower, std::size_t j) {
        const U u0 = at(upper, j), u1 = at(upper, j + 1), l0 = at(lower, j), l1 = at(lower, j + 1);
        if (u0 == u1 && l0 == l1) {
            if (u0 != l0) c.meet(label(u0), label(l0), 1, 1);
        } else if (u0 == l0 && u1 == l1) {
            c.meet(label(l0), label(l1), 1, 1);
        } else {
            if (u0 != l0) c.meet(label(u0), label(l0), 1, 0);
            if (l0 != l1) c.meet(label(l0), label(l1), 1, 0);
            block(c, u0, u1, l0, l1);
        }
    }

    static void between(PairCounter& c, const std::uint8_t* upper, const std::uint8_t* lower) {
        const std::size_t w = c.width();
        constexpr std::size_t per_word = 8 / sizeof(U);
        std::size_t j = 0;
        // Words that reach one sample past them stay within the row.
        for (; j + per_word + 1 <= w; j += per_word)
            if (!one_label_along_a_word(upper, lower, j))
                for (std::size_t k = j; k < j + per_word; ++k) count_block_at(c, upper, lower, k);
        for (; j + 1 < w; ++j) count_block_at(c, upper, lower, j);
        if (w > 0 && at(upper, w - 1) != at(lower, w - 1))
            c.meet(label(at(upper, w - 1)), label(at(lower, w - 1)), 1, 0);
    }
};

template <class U, bool Signed>
std::pair<PairCounter::RowCount, PairCounter::RowCount> counts_of(bool swapped) {
    if (swapped) return {Raw<U, Signed, true>::within, Raw<U, Signed, true>::between};
    return {Raw<U, Signed, false>::within, Raw<U, Signed, false>::between};
}

// The counts for rows of samples so described.
std::pair<PairCounter::RowCount, PairCounter::RowCount> counts_for(const LabelSamples& s) {
    switch (s.bytes) {
        case 1: return s.is_signed ? counts_of<std::uint8_t, true>(false) : counts_of<std::uint8_t, false>(false);
        case 2:
            return s.is_signed ? counts_of<std::uint16_t, true>(s.swapped) : counts_of<std::uint16_t, false>(s.swapped);
        case 4:
            return s.is_signed ? counts_of<std::uint32_t, true>(s.swapped) : counts_of<std::uint32_t, false>(s.swapped);
        default:
            return s.is_signed ? counts_of<std::uint64_t, true>(s.swapped) : counts_of<std::uint64_t, false>(s.swapped);
    }
}

}  // namespace

PairTable::PairTable() : slots_(first_slots) {}

PairTable::Slot& PairTable::find(std::int64_t a, std::int64_t b) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(a, b, mask);; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (s.a == a && s.b == b) return s;
        if (s.a == s.b) {
            s.a = a;
            s.b = b;
            ++used_;
            return s;
        }
    }
}

// Twice as many slots once half are held, so that a search stays short.
void PairTable::grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    used_ = 0;
    for (const Slot& s : old)
        if (s.a != s.b) {
            Slot& t = find(s.a, s.b);
            t.edges = s.edges;
            t.corners = s.corners;
        }
}

void PairTable::add(std::int64_t a, std::int64_t b, std::uint64_t edges, std::uint64_t corners) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    Slot& s = find(a, b);
    s.edges += edges;
    s.corners += corners;
}

std::vector<LabelPair> PairTable::sorted() const {
    std::vector<LabelPair> pairs;
    pairs.reserve(used_);
    for (const Slot& s : slots_)
        if (s.a != s.b) pairs.push_back(LabelPair{s.a, s.b, s.edges, s.corners});
    std::sort(pairs.begin(), pairs.end(), before);
    return pairs;
}

namespace {

// The pairs of two sorted lists as one sorted list, the counts of a pair in both added.
std::vector<LabelPair> merged(const std::vector<LabelPair>& x, const std::vector<LabelPair>& y) {
    std::vector<LabelPair> out;
    out.reserve(x.size() + y.size());
    auto i = x.begin(), j = y.begin();
    while (i != x.end() && j != y.end()) {
        if (before(*i, *j)) {
            out.push_back(*i++);
        } else if (before(*j, *i)) {
            out.push_back(*j++);
        } else {
            out.push_back(LabelPair{i->a, i->b, i->edges + j->edges, i->corners + j->corners});
            ++i, ++j;
        }
    }
    out.insert(out.end(), i, x.end());
    out.insert(out.end(), j, y.end());
    return out;
}

}  // namespace

std::vector<LabelPair> sorted_pairs(std::vector<PairTable*> tables, unsigned threads) {
    if (tables.empty()) return {};
    // Each table sorted on a thread of its own, then the lists merged two at
    // a time: the pairs a table shares with its neighbour's rows are few.
    std::vector<std::vector<LabelPair>> lists(tables.size());
    std::exception_ptr failed;
    std::mutex failing;
    const auto count = static_cast<unsigned>(tables.size());
    run_on_workers(count, std::max(threads, 1u), [&](unsigned t) {
        try {
            lists[t] = tables[t]->sorted();
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failing);
            failed = std::current_exception();
        }
    });
    if (failed) std::rethrow_exception(failed);
    while (lists.size() > 1) {
        std::vector<std::vector<LabelPair>> next;
        for (std::size_t k = 0; k + 1 < lists.size(); k += 2) next.push_back(merged(lists[k], lists[k + 1]));
        if (lists.size() % 2 == 1) next.push_back(std::move(lists.back()));
        lists.swap(next);
    }
    return std::move(lists[0]);
}

PairCounter::PairCounter(const LabelSamples& samples, std::size_t width) : samples_(samples), width_(width) {
    std::tie(within_, between_) = counts_for(samples);
}

void PairCounter::flush() {
    for (LabelPair& held : held_) {
        if (held.a != held.b) table_.add(held.a, held.b, held.edges, held.corners);
        held = LabelPair{};
    }
}

PairTable& PairCounter::table() {
    flush();
    return table_;
}

void PairCounter::add_row(const std::uint8_t* row) {
    if (upper_ != nullptr)
        between_(*this, upper_, row);
    else
        within_(*this, nullptr, row);
    upper_ = row;
}

void PairCounter::start_below(const std::uint8_t* row) {
    upper_ = row;
}

}  // namespace veldr

namespace veldr {

// Block: rows read together, behind the row above them, and the table of the
// pairs its slot has counted.
struct PairPass::Block {
    std::vector<std::uint8_t> rows;                  // rows: the row above, then up to per_block_ rows
    std::uint64_t first = 0;                         // first: the first row behind the row above
    std::size_t count = 0;                           // count: the rows behind the row above
    bool has_above = false;                          // has_above: the first row holds the row above
    std::atomic<bool> busy{false};                   // busy: a task is counting it
    std::atomic<Outcome> found{Outcome::converted};  // found: why a task could not count it, once one could not
    PairCounter counter;                             // counter: the pairs of every block counted in this slot
    Block(const LabelSamples& samples, std::size_t width) : counter(samples, width) {}
};

PairPass::PairPass(const LabelSamples& samples, std::size_t width, std::uint64_t height, std::size_t stride,
                   unsigned threads)
    : samples_(samples),
      width_(width),
      height_(height),
      stride_(std::max<std::size_t>(stride, 1)),
      per_block_(
          static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(block_bytes / stride_, height)))),
      threads_(std::max(threads, 1u)) {
    blocks_.resize(threads_ + 1);
    for (auto& b : blocks_) {
        b = std::make_unique<Block>(samples_, width_);
        b->rows.resize((per_block_ + 1) * stride_);
    }
}

PairPass::~PairPass() = default;

void PairPass::count(Block& block) {
    try {
        const std::uint8_t* row = block.rows.data();
        if (block.has_above) block.counter.start_below(row);
        for (std::size_t i = 1; i <= block.count; ++i) block.counter.add_row(row + i * stride_);
    } catch (const std::bad_alloc&) {
        block.found.store(Outcome::out_of_memory);
    }
    block.busy.store(false);
}

template <class Fill, class Count>
Outcome PairPass::hand_out(const Fill& fill, const Count& count_block) {
    Tasks counting(threads_);  // its end drops the blocks not yet counted of a run that stops
    std::uint64_t done = 0;
    for (std::uint64_t k = 0; done < height_; ++k) {
        Block& block = *blocks_[k % blocks_.size()];
        counting.wait_until([&block] { return !block.busy.load(); });
        if (block.found.load() != Outcome::converted) return block.found.load();
        block.first = done;
        block.count = static_cast<std::size_t>(std::min<std::uint64_t>(per_block_, height_ - done));
        block.has_above = done > 0;
        fill(block);
        block.busy.store(true);
        counting.submit([&count_block, &block] { count_block(block); });
        done += block.count;
        if (progress_ != nullptr && !(*progress_)(done, height_)) return Outcome::interrupted;
    }
    counting.wait_all();
    return outcome_of_blocks();
}

Outcome PairPass::outcome_of_blocks() const {
    for (const auto& b : blocks_)
        if (b->found.load() != Outcome::converted) return b->found.load();
    return Outcome::converted;
}

Outcome PairPass::run(RowSource& rows) {
    const std::uint8_t* last = nullptr;  // last: the last row read, in the block before
    const auto fill = [&](Block& block) {
        if (last != nullptr) std::memcpy(block.rows.data(), last, stride_);
        rows.fill(block.rows.data() + stride_, block.count);
        last = block.rows.data() + block.count * stride_;
    };
    const Outcome counted = hand_out(fill, [this](Block& block) { count(block); });
    if (counted != Outcome::converted) return counted;
    rows.finish();
    return rows.status();
}

Outcome PairPass::run(RandomAccess& input, const StoredLayout& layout) {
    const auto read_and_count = [&](Block& block) {
        // The row above first, where there is one; the last row of the file may lack its padding.
        const std::uint64_t from = block.has_above ? block.first - 1 : block.first;
        const std::uint64_t rows = block.count + (block.has_above ? 1 : 0);
        const auto bytes = static_cast<std::size_t>((rows - 1) * layout.stride + layout.row_bytes);
        std::uint8_t* dst = block.rows.data() + (block.has_above ? 0 : stride_);
        if (input.read_at(layout.offset + from * layout.stride, dst, bytes) != bytes) {
            block.found.store(Outcome::read_failed);
            block.busy.store(false);
            return;
        }
        count(block);
    };
    return hand_out([](Block&) {}, read_and_count);
}

std::vector<LabelPair> PairPass::pairs() {
    std::vector<PairTable*> tables;
    for (const auto& b : blocks_) tables.push_back(&b->counter.table());
    return sorted_pairs(tables, threads_);
}

namespace {

// pair_band_pixels: the least work worth a thread of its own.
constexpr std::size_t pair_band_pixels = std::size_t{1} << 20;

// The pairs of labels of type T, in bands of rows on up to threads threads;
// every band but the first reads the row above it too.
template <class T>
std::vector<LabelPair> pairs_of_labels(const T* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                                       const MapOptions<T>& options) {
    if (width == 0 || height == 0) return {};
    LabelSamples samples;
    samples.bytes = sizeof(T);
    samples.is_signed = std::is_signed_v<T>;
    if (options.nodata) samples.nodata = static_cast<std::int64_t>(*options.nodata);
    for (T more : options.more_nodata) samples.more_nodata.push_back(static_cast<std::int64_t>(more));
    std::sort(samples.more_nodata.begin(), samples.more_nodata.end());
    const unsigned threads = options.threads == 0 ? run_threads() : options.threads;
    const std::size_t bands =
        std::min<std::size_t>({threads, std::max<std::size_t>(1, width * height / pair_band_pixels), height});
    const std::size_t per_band = (height + bands - 1) / bands;
    const auto count = static_cast<unsigned>((height + per_band - 1) / per_band);
    std::vector<std::unique_ptr<PairCounter>> counters(count);
    for (auto& c : counters) c = std::make_unique<PairCounter>(samples, width);
    const auto row = [&](std::size_t r) {
        return reinterpret_cast<const std::uint8_t*>(labels + static_cast<std::ptrdiff_t>(r) * stride);
    };
    std::exception_ptr failed;
    std::mutex failing;
    run_on_workers(count, count, [&](unsigned band) {
        const std::size_t first = band * per_band, last = std::min(first + per_band, height);
        try {
            PairCounter& counter = *counters[band];
            if (first > 0) counter.start_below(row(first - 1));
            for (std::size_t r = first; r < last; ++r) counter.add_row(row(r));
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failing);
            failed = std::current_exception();
        }
    });
    if (failed) std::rethrow_exception(failed);
    std::vector<PairTable*> tables;
    for (const auto& c : counters) tables.push_back(&c->table());
    return sorted_pairs(tables, threads);
}

}  // namespace

#define VELDR_ADJACENCY_OF(T)                                                                                       \
    std::vector<LabelPair> adjacency(const T* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride, \
                                     const MapOptions<T>& options) {                                                \
        return pairs_of_labels(labels, width, height, stride, options);                                             \
    }
VELDR_ADJACENCY_OF(std::uint8_t)
VELDR_ADJACENCY_OF(std::int8_t)
VELDR_ADJACENCY_OF(std::uint16_t)
VELDR_ADJACENCY_OF(std::int16_t)
VELDR_ADJACENCY_OF(std::uint32_t)
VELDR_ADJACENCY_OF(std::int32_t)
VELDR_ADJACENCY_OF(std::uint64_t)
VELDR_ADJACENCY_OF(std::int64_t)
#undef VELDR_ADJACENCY_OF

}  // namespace veldr
