// The input's pixel rows, delivered in file order whatever their storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bmp/header.hpp"
#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// RowSource: fills caller-owned memory with whole rows of palette indices.
class RowSource {
public:
    virtual ~RowSource() = default;
    // Bytes between the starts of two rows in the memory that fill() writes.
    virtual std::size_t stride() const = 0;
    // Fills count rows at dst, one every stride() bytes, the next rows in file order.
    virtual void fill(std::uint8_t* dst, std::size_t count) = 0;
    // Reads whatever the format puts behind the last row.
    virtual void finish() {}
    // converted, or what was wrong with the rows delivered so far.
    virtual Outcome status() const = 0;
};

// DecodedRows: a compressed image's rows, decoded one at a time, top row
// first. Once the data is found damaged, and past the last row, rows are
// index 0; status() says what was wrong.
class DecodedRows : public RowSource {
public:
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t stride() const override { return width_; }
    void fill(std::uint8_t* dst, std::size_t count) final;
    Outcome status() const override { return damage_; }

protected:
    // Decodes the row `top` rows from the top into row; the damage found, or converted.
    virtual Outcome decode(std::uint64_t top, std::uint8_t* row) = 0;

    std::uint32_t width_ = 0;              // width_: pixels in a row
    std::uint32_t height_ = 0;             // height_: rows
    Outcome damage_ = Outcome::converted;  // damage_: what was wrong with the data, once something was

private:
    std::uint64_t next_ = 0;  // next_: the row, counted from the top, that fill() delivers next
};

// RowSink: takes the output rows of a pass, one at a time, in the order the
// pass makes them.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Room for the next output row of the map's width.
    virtual std::uint8_t* row() = 0;
    // The row given by row() is complete.
    virtual void put() = 0;
    // False once anything could not be written.
    virtual bool ok() const = 0;
    // Writes out whatever is held and ends the output; false when that failed.
    virtual bool finish() = 0;
};

// MapWriter: a row sink that writes the map in its format onto a byte sink.
class MapWriter : public RowSink {
public:
    // Starts the output on sink; false when it cannot be written.
    virtual bool start(ByteSink& sink) = 0;
};

// StoredRows: uncompressed rows, each naxis1 indices and werty padding bytes.
// Bytes the input lacks arrive as index 255.
class StoredRows final : public RowSource {
public:
    StoredRows(Reader& in, const Header& h, const Geometry& g);
    std::size_t stride() const override { return stride_; }
    void fill(std::uint8_t* dst, std::size_t count) override;
    Outcome status() const override;

private:
    Reader& in_;                  // in_: positioned at the next row
    std::size_t stride_;          // stride_: naxis1 + werty
    std::uint64_t needed_;        // needed_: pixel bytes the rows must hold (the last row's padding is not needed)
    std::uint64_t received_ = 0;  // received_: bytes that came from the input
};

// BackwardStoredRows: uncompressed rows of a regular file, last stored row
// first, read at their offsets a block at a time from the end: a bottom-up
// bitmap delivered top row first, in bounded memory.
class BackwardStoredRows final : public RowSource {
public:
    BackwardStoredRows(RandomAccess& in, const Header& h, const Geometry& g);  // throws std::bad_alloc
    std::size_t stride() const override { return stride_; }
    void fill(std::uint8_t* dst, std::size_t count) override;
    Outcome status() const override { return failed_ ? Outcome::read_failed : Outcome::converted; }

private:
    RandomAccess& in_;                // in_: the file
    std::uint64_t start_;             // start_: where the first stored row begins
    std::size_t stride_;              // stride_: naxis1 + werty
    std::size_t width_;               // width_: naxis1, the bytes a row must hold
    std::uint64_t next_;              // next_: stored rows not yet delivered; the next is next_ - 1
    std::vector<std::uint8_t> swap_;  // swap_: one row, for turning a block over
    bool failed_ = false;             // failed_: the file no longer held its rows
};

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
