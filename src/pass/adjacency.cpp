#include "pass/adjacency.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/cpu.hpp"
#include "core/workers.hpp"

namespace veldr {

namespace {

constexpr std::size_t first_slots = 1024;  // first_slots: a table's size before its first pairs

std::size_t slot_of(std::int64_t a, std::int64_t b, std::size_t mask) {
    std::uint64_t h = static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15u;
    h ^= static_cast<std::uint64_t>(b) + 0x632BE59BD9B4E019u + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & mask;
}

// A sample of T at p, its bytes turned over where swapped, as a whole number.
template <class T>
std::int64_t sample_at(const std::uint8_t* p, bool swapped) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if (swapped) {
        std::uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof v);
        std::reverse(bytes, bytes + sizeof(T));
        std::memcpy(&v, bytes, sizeof v);
    }
    return static_cast<std::int64_t>(v);
}

template <class T>
void read_row(const std::uint8_t* row, std::int64_t* labels, std::size_t width, bool swapped) {
    if (swapped) {
        for (std::size_t j = 0; j < width; ++j) labels[j] = sample_at<T>(row + j * sizeof(T), true);
    } else {
        for (std::size_t j = 0; j < width; ++j) labels[j] = sample_at<T>(row + j * sizeof(T), false);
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

void PairTable::merge(const PairTable& other) {
    for (const Slot& s : other.slots_)
        if (s.a != s.b) add(s.a, s.b, s.edges, s.corners);
}

std::vector<LabelPair> PairTable::sorted() const {
    std::vector<LabelPair> pairs;
    pairs.reserve(used_);
    for (const Slot& s : slots_)
        if (s.a != s.b) pairs.push_back(LabelPair{s.a, s.b, s.edges, s.corners});
    std::sort(pairs.begin(), pairs.end(),
              [](const LabelPair& x, const LabelPair& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
    return pairs;
}

PairCounter::PairCounter(const LabelSamples& samples, std::size_t width)
    : samples_(samples), width_(width), upper_(width), lower_(width) {}

void PairCounter::read_labels(const std::uint8_t* row, std::vector<std::int64_t>& labels) const {
    const bool s = samples_.is_signed, swapped = samples_.swapped;
    std::int64_t* out = labels.data();
    switch (samples_.bytes) {
        case 1:
            return s ? read_row<std::int8_t>(row, out, width_, false) : read_row<std::uint8_t>(row, out, width_, false);
        case 2:
            return s ? read_row<std::int16_t>(row, out, width_, swapped)
                     : read_row<std::uint16_t>(row, out, width_, swapped);
        case 4:
            return s ? read_row<std::int32_t>(row, out, width_, swapped)
                     : read_row<std::uint32_t>(row, out, width_, swapped);
        default: return read_row<std::int64_t>(row, out, width_, swapped);
    }
}

void PairCounter::meet(std::int64_t x, std::int64_t y, std::uint64_t edges, std::uint64_t corners) {
    if (x == y) return;
    if (samples_.nodata && (x == *samples_.nodata || y == *samples_.nodata)) return;
    if (x < y)
        table_.add(x, y, edges, corners);
    else
        table_.add(y, x, edges, corners);
}

void PairCounter::count_within(const std::int64_t* row) {
    for (std::size_t j = 0; j + 1 < width_; ++j)
        if (row[j] != row[j + 1]) meet(row[j], row[j + 1], 1, 0);
}

// Each unordered pair of the block's different labels once.
void PairCounter::count_block(std::int64_t u0, std::int64_t u1, std::int64_t l0, std::int64_t l1) {
    std::int64_t seen[4] = {u0, 0, 0, 0};
    std::size_t n = 1;
    for (const std::int64_t v : {u1, l0, l1})
        if (std::find(seen, seen + n, v) == seen + n) seen[n++] = v;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = i + 1; k < n; ++k) meet(seen[i], seen[k], 0, 1);
}

// The block at column j holds the vertical edge at j and the lower row's
// edge between j and j + 1: where its four labels are one, it holds no pair.
void PairCounter::count_between(const std::int64_t* upper, const std::int64_t* lower) {
    for (std::size_t j = 0; j + 1 < width_; ++j) {
        const std::int64_t u0 = upper[j], u1 = upper[j + 1], l0 = lower[j], l1 = lower[j + 1];
        if (u0 == u1 && l0 == l1 && u0 == l0) continue;
        if (u0 != l0) meet(u0, l0, 1, 0);
        if (l0 != l1) meet(l0, l1, 1, 0);
        count_block(u0, u1, l0, l1);
    }
    if (width_ > 0 && upper[width_ - 1] != lower[width_ - 1]) meet(upper[width_ - 1], lower[width_ - 1], 1, 0);
}

void PairCounter::add_row(const std::uint8_t* row) {
    read_labels(row, lower_);
    if (has_upper_)
        count_between(upper_.data(), lower_.data());
    else
        count_within(lower_.data());
    upper_.swap(lower_);
    has_upper_ = true;
}

void PairCounter::start_below(const std::uint8_t* row) {
    read_labels(row, upper_);
    has_upper_ = true;
}

}  // namespace veldr

namespace veldr {

// Block: rows read together, behind the row above them, and the table of the
// pairs its slot has counted.
struct PairPass::Block {
    std::vector<std::uint8_t> rows;   // rows: the row above, then up to per_block_ rows
    std::size_t count = 0;            // count: the rows behind the row above
    bool has_above = false;           // has_above: the first row holds the row above
    std::atomic<bool> busy{false};    // busy: a task is counting it
    std::atomic<bool> failed{false};  // failed: its table could not grow
    PairCounter counter;              // counter: the pairs of every block counted in this slot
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
        block.failed.store(true);
    }
    block.busy.store(false);
}

Outcome PairPass::run(RowSource& rows) {
    Outcome outcome = Outcome::converted;
    {
        Tasks counting(threads_);
        const std::uint8_t* last = nullptr;  // last: the last row read, in the block before
        std::uint64_t done = 0;
        for (std::uint64_t k = 0; done < height_; ++k) {
            Block& block = *blocks_[k % blocks_.size()];
            counting.wait_until([&block] { return !block.busy.load(); });
            if (block.failed.load()) {
                outcome = Outcome::out_of_memory;
                break;
            }
            block.count = static_cast<std::size_t>(std::min<std::uint64_t>(per_block_, height_ - done));
            block.has_above = last != nullptr;
            if (last != nullptr) std::memcpy(block.rows.data(), last, stride_);
            rows.fill(block.rows.data() + stride_, block.count);
            last = block.rows.data() + block.count * stride_;
            block.busy.store(true);
            counting.submit([this, &block] { count(block); });
            done += block.count;
            if (progress_ != nullptr && !(*progress_)(done, height_)) {
                outcome = Outcome::interrupted;
                break;
            }
        }
        counting.wait_all();
    }
    for (const auto& b : blocks_)
        if (b->failed.load() && outcome == Outcome::converted) outcome = Outcome::out_of_memory;
    if (outcome != Outcome::converted) return outcome;
    rows.finish();
    return rows.status();
}

std::vector<LabelPair> PairPass::pairs() {
    PairTable& all = blocks_[0]->counter.table();
    for (std::size_t b = 1; b < blocks_.size(); ++b) all.merge(blocks_[b]->counter.table());
    return all.sorted();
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
    PairTable& all = counters[0]->table();
    for (unsigned b = 1; b < count; ++b) all.merge(counters[b]->table());
    return all.sorted();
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
