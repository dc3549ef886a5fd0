#include "bmp/rows.hpp"

#include <algorithm>
#include <cstring>

namespace veldr {

Rle8Rows::Rle8Rows(Reader& in, const Header& h)
    : in_(in), width_(h.naxis1), padded_((std::size_t{h.naxis1} + 3) / 4 * 4) {}

void Rle8Rows::fill(std::uint8_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) decode_row(dst + i * width_);
}

void Rle8Rows::decode_row(std::uint8_t* row) {
    std::memset(row, 0, width_);
    const bool drawing_here = !ended_ && cursor_row_ == row_;
    ++row_;
    if (!drawing_here) return;
    overran_ = false;
    for (;;) {
        const int n = in_.get();
        const int code = in_.get();
        if (code < 0) return data_ended();
        // Past its padded width a row takes no more pixels; reading on in
        // hope of an end of line could last as long as the input.
        if (overran_ && draws_pixels(n, code)) return data_ended();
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
            if (dy == 0 && (dx == 0 || overran_)) return data_ended();  // it would move nowhere
            move(static_cast<std::size_t>(dx), static_cast<std::size_t>(dy));
            if (dy > 0) return;
        } else {
            put_literal(row, static_cast<std::size_t>(code));
            if (ended_) return;
        }
    }
}

// Moves the drawing position n pixels on. Common writers compress the padded
// row, so a run may end inside the padding; beyond it the data is damaged.
void Rle8Rows::advance(std::size_t n) {
    if (n > padded_ - x_) {
        damaged_ = overran_ = true;
        x_ = padded_;
    } else {
        x_ += n;
    }
}

void Rle8Rows::put_run(std::uint8_t* row, std::size_t n, std::uint8_t index) {
    if (x_ < width_) std::memset(row + x_, index, std::min(n, width_ - x_));
    advance(n);
}

// A literal run of n indices, padded to an even length; what does not fit the row is dropped.
void Rle8Rows::put_literal(std::uint8_t* row, std::size_t n) {
    const std::size_t k = x_ < width_ ? std::min(n, width_ - x_) : 0;
    const std::size_t got = k != 0 ? in_.read(row + x_, k) : 0;
    const std::size_t rest = n - k + (n & 1);
    if (got < k || in_.skip(rest) < rest) return data_ended();
    advance(n);
}

void Rle8Rows::move(std::size_t dx, std::size_t dy) {
    advance(dx);
    cursor_row_ += dy;
}

void Rle8Rows::data_ended() {
    ended_ = true;
    damaged_ = true;
}

// Behind the last row comes the end-of-bitmap mark, after at most one more
// end of line (some writers end the last row with one of their own). Anything
// else is damage, and nothing further is read: endless input ends here.
void Rle8Rows::finish() {
    for (bool eol_seen = false; !ended_;) {
        const int n = in_.get();
        const int code = in_.get();
        if (n == 0 && code == 1) {
            ended_ = true;
        } else if (n == 0 && code == 0 && !eol_seen) {
            eol_seen = true;
        } else {
            data_ended();
        }
    }
}

Outcome Rle8Rows::status() const {
    if (in_.failed()) return Outcome::read_failed;
    return damaged_ ? Outcome::damaged_rle : Outcome::converted;
}

}  // namespace veldr
