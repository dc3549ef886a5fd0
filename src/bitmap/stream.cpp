/*
 * Implements input and output in memory, and a Reader that serves single bytes and blocks from one
 * buffer. Its calls share pos_ and end_, so they can be mixed freely without losing their place.
 */
#include "bitmap/stream.hpp"

#include <algorithm>
#include <cstring>

namespace veldr {

// Advances data_ past the delivered bytes, so it points at the first unread one.
std::size_t MemorySource::read(std::uint8_t* dst, std::size_t n) {
    const std::size_t k = std::min(n, size_);
    if (k != 0) std::memcpy(dst, data_, k);
    data_ += k;
    size_ -= k;
    return k;
}

bool MemorySink::write(const std::uint8_t* src, std::size_t n) {
    bytes.insert(bytes.end(), src, src + n);
    return true;
}

Reader::Reader(ByteSource& source, std::size_t buffer_size) : source_(source), buf_(buffer_size) {}

// Overwrites the buffer, so it may be called only once pos_ has reached end_.
bool Reader::refill() {
    pos_ = 0;
    end_ = source_.read(buf_.data(), buf_.size());
    return end_ != 0;
}

int Reader::refill_and_get() {
    return refill() ? buf_[pos_++] : -1;
}

std::size_t Reader::read(std::uint8_t* dst, std::size_t n) {
    std::size_t done = std::min(n, end_ - pos_);
    if (done != 0) std::memcpy(dst, buf_.data() + pos_, done);
    pos_ += done;
    while (done < n) {
        const std::size_t want = n - done;
        // The buffer is drained here, so a large remainder can bypass it without breaking the byte
        // order.
        if (want >= buf_.size()) {
            const std::size_t got = source_.read(dst + done, want);
            done += got;
            if (got < want) break;
            continue;
        }
        if (!refill()) break;
        const std::size_t k = std::min(want, end_);
        std::memcpy(dst + done, buf_.data(), k);
        pos_ = k;
        done += k;
    }
    return done;
}

std::uint64_t Reader::skip(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        if (pos_ == end_ && !refill()) break;
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, end_ - pos_));
        pos_ += k;
        done += k;
    }
    return done;
}

}  // namespace veldr
