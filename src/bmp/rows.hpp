// RLE8 pixel rows, decoded in file order as they are asked for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bmp/header.hpp"
#include "core/rows.hpp"
#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// Rle8Rows: rows decoded from RLE8 data as they are asked for. Pixels that
// the data never sets, or that damaged data fails to set, are index 0.
//
// Every code read either moves the drawing position forward within the row's
// padded width, ends the row, or stops the decoding, and behind the last row
// only its end mark is read: however long the data, reading ends once the
// declared picture is drawn.
class Rle8Rows final : public RowSource {
public:
    Rle8Rows(Reader& in, const Header& h);
    std::size_t stride() const override { return width_; }
    void fill(std::uint8_t* dst, std::size_t count) override;
    void finish() override;
    Outcome status() const override;

private:
    void decode_row(std::uint8_t* row);
    bool draws_pixels(int n, int code) const { return n > 0 || code > 2; }
    void advance(std::size_t n);
    void put_run(std::uint8_t* row, std::size_t n, std::uint8_t index);
    void put_literal(std::uint8_t* row, std::size_t n);
    void move(std::size_t dx, std::size_t dy);
    void data_ended();

    Reader& in_;                    // in_: positioned at the next code
    std::size_t width_;             // width_: pixels in a row
    std::size_t padded_;            // padded_: the row's width rounded up to 4; runs may end in the padding
    std::uint64_t row_ = 0;         // row_: the row that decode_row fills next
    std::uint64_t cursor_row_ = 0;  // cursor_row_: the row the codes are drawing in (ahead of row_ after a delta)
    std::size_t x_ = 0;             // x_: the column the next pixel goes to, at most padded_
    bool overran_ = false;          // overran_: a code of this row reached past its padded width
    bool ended_ = false;            // ended_: no more codes will be read
    bool damaged_ = false;          // damaged_: some code did not fit the image, or the data stopped short
};

}  // namespace veldr
