/*
 * Moves bytes between callers and sources or sinks, in memory or through buffers. Reader keeps its
 * unread bytes between pos_ and end_; a refill overwrites the buffer, so it happens only when
 * nothing unread remains, while peeking shifts the remainder to the front first. BlockWriter hands
 * out room and writes it later, so a failure shows in ok() or flush().
 */
#include "core/stream.hpp"

#include <algorithm>
#include <cstring>

namespace veldr {

std::size_t MemorySource::read(std::uint8_t* dst, std::size_t n) {
    const std::size_t k = read_at(next_, dst, n);
    next_ += k;
    return k;
}

std::size_t MemorySource::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    if (offset >= size_) return 0;
    // The check above keeps size_ - offset from wrapping, and no offset + n is formed that could
    // overflow.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (k != 0) std::memcpy(dst, data_ + offset, k);
    return k;
}

bool MemorySink::write(const std::uint8_t* src, std::size_t n) {
    bytes.insert(bytes.end(), src, src + n);
    return true;
}

bool MemorySink::write_at(std::uint64_t offset, const std::uint8_t* src, std::size_t n) {
    // Writing past the end grows the output, and a gap left before offset is filled with zeros.
    if (offset + n > bytes.size()) bytes.resize(static_cast<std::size_t>(offset + n));
    if (n != 0) std::memcpy(bytes.data() + offset, src, n);
    return true;
}

BlockWriter::BlockWriter(std::size_t block, std::size_t piece)
    : block_(block), size_(block + piece), buf_(new std::uint8_t[size_]) {}

std::uint8_t* BlockWriter::reserve(std::size_t n) {
    if (used_ >= block_) {  // every whole block held goes in one write, and less than a block stays
        // With a block of 100 and 349 bytes held, 300 are written and 49 move to the front; less
        // than a block remains, so a full piece still fits behind it.
        const std::size_t whole = used_ / block_ * block_;
        // After a failed write the held blocks are dropped but room is still given out, so a
        // caller may check ok() later.
        if (ok_) ok_ = sink_->write(buf_.get(), whole);
        std::memmove(buf_.get(), buf_.get() + whole, used_ - whole);
        used_ -= whole;
    }
    std::uint8_t* p = buf_.get() + used_;
    used_ += n;
    return p;
}

bool BlockWriter::flush() {
    if (ok_ && used_ != 0) ok_ = sink_->write(buf_.get(), used_);
    used_ = 0;
    return ok_;
}

const std::uint8_t* Reader::peek(std::size_t n) {
    std::size_t got = 0;
    const std::uint8_t* p = peek_some(n, got);
    return got >= n ? p : nullptr;
}

const std::uint8_t* Reader::peek_some(std::size_t n, std::size_t& got) {
    if (end_ - pos_ < n) {  // move what is left to the front and fill up behind it
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        while (end_ < n) {
            const std::size_t read = source_.read(buf_.data() + end_, buf_.size() - end_);
            if (read == 0) break;
            end_ += read;
        }
    }
    got = std::min(n, end_ - pos_);
    return buf_.data() + pos_;
}

Reader::Reader(ByteSource& source, std::size_t buffer_size) : source_(source), buf_(buffer_size) {}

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
        // The buffer is used up here, so a large remainder can bypass it without bytes arriving
        // out of order.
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
        // Skipped bytes are still read from the source, at most a bufferful at a time, since
        // ByteSource offers no seeking.
        if (pos_ == end_ && !refill()) break;
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, end_ - pos_));
        pos_ += k;
        done += k;
    }
    return done;
}

}  // namespace veldr
