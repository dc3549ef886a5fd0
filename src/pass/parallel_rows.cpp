#include "pass/parallel_rows.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/limits.hpp"

namespace veldr {

// Slot: one thread's band. Its thread decodes into rows while ready is
// false; fill() reads them while it is true; each side waits for the other
// on changed, so the rows are never touched by both at once.
struct ParallelRows::Slot {
    std::mutex lock;                       // lock: guards band, ready, outcome and stop
    std::condition_variable changed;       // changed: ready or stop changed
    std::unique_ptr<std::uint8_t[]> rows;  // rows: the band's rows, stride bytes each
    std::unique_ptr<BandDecoder> decoder;  // decoder: the thread's own
    std::uint64_t band = 0;                // band: the band in rows, once ready
    bool ready = false;                    // ready: rows hold band, for fill() to read
    bool stop = false;                     // stop: the thread is to end, its bands no longer wanted
    Outcome outcome = Outcome::converted;  // outcome: what decoding band found
};

ParallelRows::ParallelRows(std::size_t stride, std::uint64_t height, std::uint32_t first_rows, std::uint32_t band_rows)
    : stride_(stride),
      height_(height),
      first_rows_(static_cast<std::uint32_t>(std::min<std::uint64_t>(first_rows, height))),
      band_rows_(band_rows) {}

std::unique_ptr<ParallelRows> ParallelRows::make(BandedRows& bands, std::size_t stride, std::uint64_t height,
                                                 unsigned threads, std::uint64_t max_bytes, std::uint64_t band_bytes) {
    const std::uint32_t strip_rows = bands.band_rows();
    const std::uint32_t first_strip_rows = bands.first_band_rows();
    if (strip_rows == 0 || first_strip_rows == 0 || first_strip_rows > strip_rows || stride == 0) return nullptr;
    threads = std::min(threads, bounds::max_decoding_threads);
    // A band is whole strips of the image's: about band_bytes of them, but
    // two bands at least for every thread; the first band is short where the
    // first strip is.
    const std::uint64_t strips = height <= first_strip_rows ? 1 : 2 + (height - first_strip_rows - 1) / strip_rows;
    const std::uint64_t strip_bytes = std::uint64_t{strip_rows} * stride;
    const std::uint64_t per_band = std::max<std::uint64_t>(
        1, std::min(band_bytes / strip_bytes, strips / (2 * std::uint64_t{std::max(threads, 1u)})));
    if (per_band * strip_rows > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    const auto band_rows = static_cast<std::uint32_t>(per_band * strip_rows);
    const auto first_rows = static_cast<std::uint32_t>(band_rows - (strip_rows - first_strip_rows));
    std::unique_ptr<ParallelRows> rows(new ParallelRows(stride, height, first_rows, band_rows));
    // The image's own decoder, which opened it, holds as much as one of the threads' does.
    const std::uint64_t decoder_bytes = bands.decoder_bytes();
    const std::uint64_t slot_bytes = std::uint64_t{band_rows} * stride + decoder_bytes;
    const std::uint64_t fit = max_bytes > decoder_bytes ? (max_bytes - decoder_bytes) / slot_bytes : 0;
    const std::uint64_t k = std::min<std::uint64_t>({fit, threads, rows->bands()});
    // One slot is the stream's own read ahead over again.
    if (k < 2) return nullptr;
    rows->slots_.resize(static_cast<std::size_t>(k));
    for (std::unique_ptr<Slot>& s : rows->slots_) {
        s = std::make_unique<Slot>();
        s->rows.reset(new std::uint8_t[static_cast<std::size_t>(band_rows) * stride]);
        s->decoder = bands.decoder();
        if (!s->decoder) return nullptr;
    }
    rows->threads_.reserve(rows->slots_.size());
    try {
        for (unsigned i = 0; i < rows->slots_.size(); ++i)
            rows->threads_.emplace_back(&ParallelRows::decode_all, rows.get(), i);
    } catch (const std::system_error&) {
        return nullptr;  // the threads started are stopped and joined as rows goes
    }
    return rows;
}

ParallelRows::~ParallelRows() {
    stop();
}

std::uint64_t ParallelRows::bands() const {
    if (height_ == 0) return 0;
    return 1 + (height_ - first_rows_ + band_rows_ - 1) / band_rows_;
}

std::uint64_t ParallelRows::band_start(std::uint64_t band) const {
    return band == 0 ? 0 : first_rows_ + (band - 1) * band_rows_;
}

std::size_t ParallelRows::rows_of_band(std::uint64_t band) const {
    return static_cast<std::size_t>(std::min(band_start(band + 1), height_) - band_start(band));
}

void ParallelRows::decode_all(unsigned k) {
    Slot& s = *slots_[k];
    const std::uint64_t n = bands();
    for (std::uint64_t b = k; b < n; b += slots_.size()) {
        {
            std::unique_lock<std::mutex> hold(s.lock);
            s.changed.wait(hold, [&] { return !s.ready || s.stop; });
            if (s.stop) return;
        }
        const Outcome found = s.decoder->decode(band_start(b), rows_of_band(b), s.rows.get(), stride_);
        std::lock_guard<std::mutex> hold(s.lock);
        s.band = b;
        s.outcome = found;
        s.ready = true;
        s.changed.notify_all();
        // The stream ends at a damaged band: nothing behind it is delivered.
        if (found != Outcome::converted) return;
    }
}

ParallelRows::Slot& ParallelRows::wait_for(std::uint64_t band) {
    Slot& s = *slots_[band % slots_.size()];
    std::unique_lock<std::mutex> hold(s.lock);
    // The slot's thread decodes its bands in order, each once the one before was given back.
    s.changed.wait(hold, [&] { return s.ready && s.band == band; });
    return s;
}

void ParallelRows::give_back() {
    std::lock_guard<std::mutex> hold(held_->lock);
    held_->ready = false;
    held_->changed.notify_all();
    held_ = nullptr;
}

void ParallelRows::fill(std::uint8_t* dst, std::size_t count) {
    std::size_t i = 0;
    while (i < count && next_ < height_ && damage_ == Outcome::converted) {
        if (held_ == nullptr) {
            Slot& s = wait_for(band_);
            if (s.outcome != Outcome::converted) {
                damage_ = s.outcome;
                stop();
                break;
            }
            held_ = &s;
        }
        const std::uint64_t start = band_start(band_);
        const std::uint64_t end = start + rows_of_band(band_);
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
    for (std::unique_ptr<Slot>& s : slots_) {
        if (!s) continue;
        std::lock_guard<std::mutex> hold(s->lock);
        s->stop = true;
        s->changed.notify_all();
    }
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace veldr
