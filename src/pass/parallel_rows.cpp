#include "pass/parallel_rows.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "core/limits.hpp"
#include "core/workers.hpp"

namespace veldr {

// Slot: one band's rows and the decoder that fills them. A task decodes
// into rows while ready is false; fill() reads them once it is true; a slot
// has one task at a time, handed out again as fill() gives it back.
struct ParallelRows::Slot {
    std::unique_ptr<std::uint8_t[]> rows;  // rows: the band's rows, stride bytes each
    std::unique_ptr<BandDecoder> decoder;  // decoder: the slot's own
    std::atomic<bool> ready{false};        // ready: rows hold the slot's band, for fill() to read
    Outcome outcome = Outcome::converted;  // outcome: what decoding the band found, once ready
};

ParallelRows::ParallelRows(std::size_t stride, const BandSplit& split) : stride_(stride), split_(split) {}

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
    std::unique_ptr<ParallelRows> rows(new ParallelRows(stride, split));
    // The image's own decoder, which opened it, holds as much as one of the threads' does.
    const std::uint64_t decoder_bytes = bands.decoder_bytes();
    const std::uint64_t fit = workers_within(max_bytes, decoder_bytes, split.band_rows * stride + decoder_bytes);
    const std::uint64_t k = std::min<std::uint64_t>({fit, threads, split.count()});
    // One slot is the stream's own read ahead over again.
    if (k < 2) return nullptr;
    rows->slots_.resize(static_cast<std::size_t>(k));
    for (std::unique_ptr<Slot>& s : rows->slots_) {
        s = std::make_unique<Slot>();
        s->rows.reset(new std::uint8_t[static_cast<std::size_t>(split.band_rows * stride)]);
        s->decoder = bands.decoder();
        if (!s->decoder) return nullptr;
    }
    rows->tasks_ = std::make_unique<Tasks>(static_cast<unsigned>(k), true);
    for (std::uint64_t b = 0; b < k; ++b) rows->decode(b);
    return rows;
}

ParallelRows::~ParallelRows() {
    stop();
}

void ParallelRows::decode(std::uint64_t band) {
    tasks_->submit([this, band] {
        Slot& s = *slots_[band % slots_.size()];
        s.outcome =
            s.decoder->decode(split_.start(band), static_cast<std::size_t>(split_.rows(band)), s.rows.get(), stride_);
        s.ready.store(true);
    });
}

ParallelRows::Slot& ParallelRows::wait_for(std::uint64_t band) {
    Slot& s = *slots_[band % slots_.size()];
    // The slot's one task is decoding band, handed out as the band slots_.size() before it was given back.
    tasks_->wait_until([&] { return s.ready.load(); });
    return s;
}

void ParallelRows::give_back() {
    held_->ready.store(false);
    held_ = nullptr;
    // The slot takes the next band that is its own.
    const std::uint64_t next = band_ + slots_.size();
    if (next < split_.count()) decode(next);
}

void ParallelRows::fill(std::uint8_t* dst, std::size_t count) {
    std::size_t i = 0;
    while (i < count && next_ < split_.height && damage_ == Outcome::converted && !stopped_) {
        if (held_ == nullptr) {
            Slot& s = wait_for(band_);
            if (s.outcome != Outcome::converted) {
                damage_ = s.outcome;
                stop();
                break;
            }
            held_ = &s;
        }
        const std::uint64_t start = split_.start(band_), end = split_.start(band_ + 1);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - i, end - next_));
        std::memcpy(dst + i * stride_, held_->rows.get() + (next_ - start) * stride_, n * stride_);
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
    // Bands not yet started are no longer wanted; the ones being decoded end first.
    tasks_->drop_waiting();
    tasks_->wait_all();
}

}  // namespace veldr
