/*
 * Delivers a bitmap's pixel rows in the order they are stored, either copied in blocks with their
 * padding or decoded from RLE8 one row at a time. Both readers only move forward, so successive
 * fill calls continue where the last one stopped. Missing or damaged data does not stop a run: the
 * gaps are filled and status reports it afterwards, for RLE8 once finish has checked the tail.
 */
#include "bitmap/rows.hpp"

#include <algorithm>
#include <cstring>

namespace veldr {

// The last row counts without its padding: with width 5, stride 8 and out_rows 2, 2 * 8 + 5 = 21
// bytes are enough.
StoredRows::StoredRows(Reader& in, const Header& h, const Geometry& g)
    : in_(in), stride_(static_cast<std::size_t>(g.in_stride)), needed_(g.out_rows * g.in_stride + h.naxis1) {}

void StoredRows::fill(std::uint8_t* dst, std::size_t count) {
    const std::size_t want = count * stride_;
    const std::size_t got = in_.read(dst, want);
    received_ += got;
    if (got < want) std::memset(dst + got, 255, want - got);
}

Outcome StoredRows::status() const {
    if (in_.failed()) return Outcome::read_failed;
    return received_ < needed_ ? Outcome::short_input : Outcome::converted;
}

Rle8Rows::Rle8Rows(Reader& in, const Header& h) : in_(in), width_(h.naxis1) {}

void Rle8Rows::fill(std::uint8_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) decode_row(dst + i * width_);
}

void Rle8Rows::decode_row(std::uint8_t* row) {
    std::memset(row, 0, width_);
    // After a delta the cursor may be rows ahead. With dy 3 the next two calls read nothing and
    // leave their rows at 0.
    const bool drawing_here = !ended_ && cursor_row_ == row_;
    ++row_;
    if (!drawing_here) return;
    for (;;) {
        const int n = in_.get();
        const int code = in_.get();
        // Testing the second byte also catches a pair cut after its first.
        if (code < 0) return data_ended();
        if (n > 0) {
            put_run(row, static_cast<std::size_t>(n), static_cast<std::uint8_t>(code));
        } else if (code == 0) {  // end of line
            ++cursor_row_;
            x_ = 0;
            return;
        } else if (code == 1) {  // end of bitmap
            ended_ = true;
            return;
        } else if (code == 2) {  // delta: right and down
            const int dx = in_.get();
            const int dy = in_.get();
            if (dy < 0) return data_ended();
            move(static_cast<std::size_t>(dx), static_cast<std::size_t>(dy));
            // x_ is kept, so the row the cursor lands on starts at that column.
            if (dy > 0) return;
        } else {
            put_literal(row, static_cast<std::size_t>(code));
            if (ended_) return;
        }
    }
}

void Rle8Rows::put_run(std::uint8_t* row, std::size_t n, std::uint8_t index) {
    // x_ never passes width_, so the subtraction cannot wrap. With width 10 and x_ 8, a run of 5
    // draws 2 and marks damage.
    const std::size_t k = std::min(n, width_ - x_);
    std::memset(row + x_, index, k);
    x_ += k;
    if (k < n) damaged_ = true;
}

// A literal run of n indices, padded to an even length; what does not fit the row is dropped.
void Rle8Rows::put_literal(std::uint8_t* row, std::size_t n) {
    const std::size_t k = std::min(n, width_ - x_);
    const std::size_t got = in_.read(row + x_, k);
    x_ += got;
    // Passing over the dropped indices and the pad byte keeps the next code pair aligned: n 5 with
    // k 3 skips 2 + 1.
    const std::size_t rest = n - k + (n & 1);
    if (got < k || in_.skip(rest) < rest) return data_ended();
    if (k < n) damaged_ = true;
}

void Rle8Rows::move(std::size_t dx, std::size_t dy) {
    if (dx > width_ - x_) {
        damaged_ = true;
        dx = width_ - x_;
    }
    x_ += dx;
    cursor_row_ += dy;
}

void Rle8Rows::data_ended() {
    ended_ = true;
    damaged_ = true;
}

// Behind the last row only end-of-line codes and the end-of-bitmap mark may follow.
void Rle8Rows::finish() {
    while (!ended_) {
        const int n = in_.get();
        const int code = in_.get();
        // At the end of the input code is -1, which falls to the damage branch and ends the loop.
        if (n == 0 && code == 1) {
            ended_ = true;
        } else if (n != 0 || code != 0) {
            data_ended();
        }
    }
}

Outcome Rle8Rows::status() const {
    // A failed read also looks like damage, so it is tested first.
    if (in_.failed()) return Outcome::read_failed;
    return damaged_ ? Outcome::damaged_rle : Outcome::converted;
}

}  // namespace veldr
