#include "pass/parallel_rows.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/limits.hpp"
#include "core/workers.hpp"

namespace veldr {

// Slot: one piece's rows. A task decodes into rows while ready is false;
// fill() reads them once it is true; a slot has one task at a time, handed
// out again as fill() gives it back.
struct ParallelRows::Slot {
    std::unique_ptr<std::uint8_t[]> rows;  // rows: the piece's rows, piece_bytes_ (a whole row's stride) apart
    std::atomic<bool> ready{false};        // ready: rows hold the slot's piece, for fill() to read
    Outcome outcome = Outcome::converted;  // outcome: what decoding the piece found, once ready
};

// Decoders: the decoders of the tasks that run at once, each taken by one
// task while it decodes; the pool runs no more of them at once than there are.
class ParallelRows::Decoders {
public:
    // Adds one. Throws std::bad_alloc.
    void add(std::unique_ptr<BandDecoder> d) {
        free_.push_back(d.get());
        all_.push_back(std::move(d));
    }
    BandDecoder& take() {
        std::lock_guard<std::mutex> hold(lock_);
        BandDecoder* d = free_.back();
        free_.pop_back();
        return *d;
    }
    void give(BandDecoder& d) {
        std::lock_guard<std::mutex> hold(lock_);
        free_.push_back(&d);
    }

private:
    std::mutex lock_;                                // lock_: guards free_
    std::vector<BandDecoder*> free_;                 // free_: those no task holds
    std::vector<std::unique_ptr<BandDecoder>> all_;  // all_: every one
};

namespace {

// How many slots and decoders a run takes.
struct Counts {
    std::uint64_t slots = 0;     // slots: pieces decoded or held at once
    std::uint64_t decoders = 0;  // decoders: tasks at once, 0 where fewer than two fit
};

// Slots of slot_bytes each and decoders of decoder_bytes each, the image's
// own decoder beside them, within max_bytes: a band's across pieces at once
// and one piece more at least, then a decoder for each thread that fits and
// up to two bands of slots. Whole bands (across 1) have a slot for each decoder.
Counts counts_within(std::uint64_t max_bytes, std::uint64_t slot_bytes, std::uint64_t decoder_bytes,
                     std::uint64_t across, std::uint64_t pieces, unsigned threads) {
    if (across == 1) {
        const std::uint64_t fit = workers_within(max_bytes, decoder_bytes, slot_bytes + decoder_bytes);
        const std::uint64_t k = std::min<std::uint64_t>({fit, threads, pieces});
        return k < 2 ? Counts{} : Counts{k, k};
    }
    const std::uint64_t least = std::min(pieces, across + 1);
    for (std::uint64_t t = std::min<std::uint64_t>(threads, pieces); t >= 2; --t) {
        const std::uint64_t slots =
            std::min({workers_within(max_bytes, (t + 1) * decoder_bytes, slot_bytes), 2 * across, pieces});
        if (slots >= std::min(pieces, across + t)) return Counts{slots, t};
        if (t == 2 && slots >= least) return Counts{slots, t};
    }
    return Counts{};
}

// The bytes of a row one piece of a band covers. A band of which two do not
// fit the bound, wider than band_bytes, whose columns decode apart, is cut
// into pieces of about band_bytes, so that many threads decode it at once
// within the bound: a row of tiles 126,491 pixels wide holds 32 MB. Where
// whole bands fit, they stay whole: at 63,246 pixels wide, pieces on eight
// threads were slower on a busy machine than three whole bands (a band
// waits for its slowest piece).
std::size_t piece_bytes_of(const BandedRows& bands, const BandSplit& split, std::size_t stride, unsigned threads,
                           std::uint64_t max_bytes, std::uint64_t band_bytes) {
    const std::size_t column = bands.column_bytes();
    const std::uint64_t band = split.band_rows * stride;
    if (column == 0 || band <= band_bytes) return stride;
    if (counts_within(max_bytes, band, bands.decoder_bytes(), 1, split.count(), threads).decoders >= 2) return stride;
    const std::uint64_t columns = std::max<std::uint64_t>(1, band_bytes / (split.band_rows * column));
    return static_cast<std::size_t>(std::min<std::uint64_t>(stride, columns * column));
}

}  // namespace

ParallelRows::ParallelRows(std::size_t stride, const BandSplit& split, std::size_t piece_bytes)
    : stride_(stride), split_(split), piece_bytes_(piece_bytes), across_((stride + piece_bytes - 1) / piece_bytes) {}

std::unique_ptr<ParallelRows> ParallelRows::make(BandedRows& bands, std::size_t stride, std::uint64_t height,
                                                 unsigned threads, std::uint64_t max_bytes, std::uint64_t band_bytes) {
    const std::uint32_t strip_rows = bands.band_rows();
    const std::uint32_t first_strip_rows = bands.first_band_rows();
    if (strip_rows == 0 || first_strip_rows == 0 || first_strip_rows > strip_rows || stride == 0) return nullptr;
    // A band is whole strips of the image's: about band_bytes of them, but
    // two bands at least for every thread.
    const std::uint64_t strips = BandSplit::strips(height, strip_rows, first_strip_rows);
    const std::uint64_t strip_bytes = std::uint64_t{strip_rows} * stride;
    const std::uint64_t per_band =
        std::min(band_bytes / strip_bytes, strips / (2 * std::uint64_t{std::max(threads, 1u)}));
    const BandSplit split = BandSplit::of_strips(height, strip_rows, first_strip_rows, per_band);
    if (split.band_rows > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    const std::uint64_t decoder_bytes = bands.decoder_bytes();
    const std::size_t piece_bytes = piece_bytes_of(bands, split, stride, threads, max_bytes, band_bytes);
    std::unique_ptr<ParallelRows> rows(new ParallelRows(stride, split, piece_bytes));
    // The image's own decoder, which opened it, holds as much as one of the threads' does.
    const Counts n =
        counts_within(max_bytes, split.band_rows * piece_bytes, decoder_bytes, rows->across_, rows->pieces(), threads);
    // One decoder is the stream's own read ahead over again.
    if (n.decoders < 2) return nullptr;
    rows->slots_.resize(static_cast<std::size_t>(n.slots));
    for (std::unique_ptr<Slot>& s : rows->slots_) {
        s = std::make_unique<Slot>();
        s->rows.reset(new std::uint8_t[static_cast<std::size_t>(split.band_rows * piece_bytes)]);
    }
    rows->decoders_ = std::make_unique<Decoders>();
    for (std::uint64_t i = 0; i < n.decoders; ++i) {
        std::unique_ptr<BandDecoder> d = bands.decoder();
        if (!d) return nullptr;
        rows->decoders_->add(std::move(d));
    }
    rows->tasks_ = std::make_unique<Tasks>(static_cast<unsigned>(n.decoders), true);
    for (std::uint64_t p = 0; p < n.slots; ++p) rows->decode(p);
    return rows;
}

ParallelRows::~ParallelRows() {
    stop();
}

std::size_t ParallelRows::piece_width(std::uint64_t p) const {
    return p + 1 < across_ ? piece_bytes_ : stride_ - static_cast<std::size_t>(p) * piece_bytes_;
}

void ParallelRows::decode(std::uint64_t piece) {
    tasks_->submit([this, piece] {
        Slot& s = *slots_[piece % slots_.size()];
        const std::uint64_t band = piece / across_, p = piece % across_;
        const auto count = static_cast<std::size_t>(split_.rows(band));
        BandDecoder& d = decoders_->take();
        s.outcome = across_ == 1 ? d.decode(split_.start(band), count, s.rows.get(), stride_)
                                 : d.decode_columns(split_.start(band), count, p * piece_bytes_, piece_width(p),
                                                    s.rows.get(), piece_bytes_);
        decoders_->give(d);
        s.ready.store(true);
    });
}

Outcome ParallelRows::wait_for(std::uint64_t band) {
    // Each slot's one task is decoding its piece of band, handed out as the
    // piece slots_.size() before it was given back.
    const std::uint64_t first = band * across_;
    tasks_->wait_until([&] {
        for (std::uint64_t p = first; p < first + across_; ++p)
            if (!slots_[p % slots_.size()]->ready.load()) return false;
        return true;
    });
    for (std::uint64_t p = first; p < first + across_; ++p)
        if (slots_[p % slots_.size()]->outcome != Outcome::converted) return slots_[p % slots_.size()]->outcome;
    return Outcome::converted;
}

void ParallelRows::give_back() {
    held_ = false;
    for (std::uint64_t p = band_ * across_; p < (band_ + 1) * across_; ++p) {
        slots_[p % slots_.size()]->ready.store(false);
        // The slot takes the next piece that is its own.
        const std::uint64_t next = p + slots_.size();
        if (next < pieces()) decode(next);
    }
}

void ParallelRows::copy_rows(std::uint8_t* dst, std::uint64_t from, std::size_t n) const {
    const std::uint64_t first = band_ * across_;
    if (across_ == 1) {
        std::memcpy(dst, slots_[first % slots_.size()]->rows.get() + from * stride_, n * stride_);
        return;
    }
    for (std::size_t r = 0; r < n; ++r)
        for (std::uint64_t p = 0; p < across_; ++p)
            std::memcpy(dst + r * stride_ + p * piece_bytes_,
                        slots_[(first + p) % slots_.size()]->rows.get() + (from + r) * piece_bytes_, piece_width(p));
}

void ParallelRows::fill(std::uint8_t* dst, std::size_t count) {
    std::size_t i = 0;
    while (i < count && next_ < split_.height && damage_ == Outcome::converted && !stopped_) {
        if (!held_) {
            const Outcome found = wait_for(band_);
            if (found != Outcome::converted) {
                damage_ = found;
                stop();
                break;
            }
            held_ = true;
        }
        const std::uint64_t start = split_.start(band_), end = split_.start(band_ + 1);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - i, end - next_));
        copy_rows(dst + i * stride_, next_ - start, n);
        i += n;
        next_ += n;
        if (next_ == end) {
            give_back();
            ++band_;
        }
    }
    if (i < count) std::memset(dst + i * stride_, 0, (count - i) * stride_);
}

void ParallelRows::finish() {
    stop();
}

void ParallelRows::stop() {
    stopped_ = true;
    if (!tasks_) return;
    // Pieces not yet started are no longer wanted; the ones being decoded end first.
    tasks_->drop_waiting();
    tasks_->wait_all();
}

}  // namespace veldr
