/*
 * Delivers uncompressed rows, after checks that their declared size fits the file or, where its
 * size is unknown, the limits. The two forward sources advance by whole strides and pad missing
 * bytes with 255; the backward one takes blocks from the end and turns each over. Since fill()
 * returns nothing, a shortfall is kept in members and reported by status().
 */
#include "core/stored_rows.hpp"

#include <algorithm>
#include <cstring>

namespace veldr {

Outcome check_streamed_size(std::uint64_t row_bytes, std::uint64_t rows, const Limits& limits) {
    if (row_bytes > row_width_bound(limits, false)) return Outcome::too_wide;
    return counted_pixels(row_bytes, rows) > limits.max_pixels ? Outcome::too_large : Outcome::converted;
}

Outcome check_stored_size(const StoredLayout& layout, std::optional<std::uint64_t> input_size, const Limits& limits) {
    if (!input_size) return check_streamed_size(layout.row_bytes, layout.rows, limits);
    return layout.end() > *input_size ? Outcome::truncated : Outcome::converted;
}

StoredRows::StoredRows(Reader& in, const StoredLayout& layout)
    : in_(in), stride_(static_cast<std::size_t>(layout.stride)), needed_(layout.end() - layout.offset) {}

void StoredRows::fill(std::uint8_t* dst, std::size_t count) {
    const std::size_t want = count * stride_;
    const std::size_t got = in_.read(dst, want);
    // Padding is counted too: 3 rows of stride 8 with 6 sample bytes ask for 24 but need 2 * 8 + 6
    // = 22, so 22 received is still complete.
    received_ += got;
    if (got < want) std::memset(dst + got, 255, want - got);
}

Outcome StoredRows::status() const {
    if (in_.failed()) return Outcome::read_failed;
    return received_ < needed_ ? Outcome::short_input : Outcome::converted;
}

StoredRowsAt::StoredRowsAt(RandomAccess& in, const StoredLayout& layout)
    : in_(in), next_(layout.offset), end_(layout.end()), stride_(static_cast<std::size_t>(layout.stride)) {}

void StoredRowsAt::fill(std::uint8_t* dst, std::size_t count) {
    const std::size_t want = count * stride_;
    const std::size_t got = in_.read_at(next_, dst, want);
    // A read that stops at or past end_ lacks only the last row's padding.
    if (got < want && next_ + got < end_) short_ = true;
    if (got < want) std::memset(dst + got, 255, want - got);
    next_ += want;
}

BackwardStoredRows::BackwardStoredRows(RandomAccess& in, const StoredLayout& layout)
    : in_(in),
      offset_(layout.offset),
      stride_(static_cast<std::size_t>(layout.stride)),
      row_bytes_(static_cast<std::size_t>(layout.row_bytes)),
      next_(layout.rows),
      swap_(stride_) {}

void BackwardStoredRows::fill(std::uint8_t* dst, std::size_t count) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, next_));
    // With 10 rows and blocks of 4, first is 6, then 2, then 0 with n cut to 2.
    const std::uint64_t first = next_ - n;  // the block's first stored row
    const std::size_t want = n * stride_;
    const std::size_t got = n != 0 ? in_.read_at(offset_ + first * stride_, dst, want) : 0;
    // The last stored row may lack its padding, which is never compared.
    if (got + stride_ - row_bytes_ < want) failed_ = true;
    if (got < want) std::memset(dst + got, 0, want - got);
    // For n = 5 this swaps rows 0 and 4, then 1 and 3, and leaves 2; n = 0 swaps nothing.
    for (std::size_t i = 0, j = n; i + 1 < j--; ++i) {  // the block turned over: its last stored row first
        std::memcpy(swap_.data(), dst + i * stride_, stride_);
        std::memcpy(dst + i * stride_, dst + j * stride_, stride_);
        std::memcpy(dst + j * stride_, swap_.data(), stride_);
    }
    if (n < count) std::memset(dst + want, 0, (count - n) * stride_);
    next_ = first;
}

}  // namespace veldr
