// Rows stored uncompressed, one after another at a fixed stride, as BMP and
// PGM keep them: read in order from a stream, or backwards from a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/limits.hpp"
#include "core/rows.hpp"
#include "core/stream.hpp"

namespace veldr {

// StoredLayout: where an image's rows lie in its file, in the order its
// description gives.
struct StoredLayout {
    std::uint64_t offset = 0;     // offset: where the first stored row begins
    std::uint64_t stride = 0;     // stride: bytes from one stored row to the next
    std::uint64_t row_bytes = 0;  // row_bytes: the bytes of a row that hold samples; the rest is padding
    std::uint64_t rows = 0;       // rows: stored rows
    // The bytes the rows must reach: the last row may lack its padding, which is never compared.
    std::uint64_t end() const { return offset + (rows - 1) * stride + row_bytes; }
};

// Checks a declared image that the file's size cannot bound (a stream, or
// compressed rows) against the limits, its rows counted in bytes: too_wide,
// too_large or converted.
Outcome check_streamed_size(std::uint64_t row_bytes, std::uint64_t rows, const Limits& limits);

// Checks stored rows against the file that holds them (input_size known) or
// against the limits (a stream): truncated, too_wide, too_large or converted.
Outcome check_stored_size(const StoredLayout& layout, std::optional<std::uint64_t> input_size, const Limits& limits);

// StoredRows: stored rows read in order from a stream positioned at the
// first. Bytes the input lacks arrive as 255.
class StoredRows final : public RowSource {
public:
    StoredRows(Reader& in, const StoredLayout& layout);
    std::size_t stride() const override { return stride_; }
    void fill(std::uint8_t* dst, std::size_t count) override;
    Outcome status() const override;

private:
    Reader& in_;                  // in_: positioned at the next row
    std::size_t stride_;          // stride_: bytes of one stored row
    std::uint64_t needed_;        // needed_: bytes the rows must hold (the last row's padding is not needed)
    std::uint64_t received_ = 0;  // received_: bytes that came from the input
};

// StoredRowsAt: stored rows of a file or memory read in order at their
// offsets, straight into the rows asked for: rows that lie past other data,
// as a format whose header is read elsewhere keeps them. Bytes the input
// lacks arrive as 255.
class StoredRowsAt final : public RowSource {
public:
    StoredRowsAt(RandomAccess& in, const StoredLayout& layout);
    std::size_t stride() const override { return stride_; }
    void fill(std::uint8_t* dst, std::size_t count) override;
    Outcome status() const override { return short_ ? Outcome::short_input : Outcome::converted; }

private:
    RandomAccess& in_;    // in_: the input
    std::uint64_t next_;  // next_: where the next row begins
    std::uint64_t end_;   // end_: the byte the rows must reach
    std::size_t stride_;  // stride_: bytes of one stored row
    bool short_ = false;  // short_: the input ended before the rows did
};

// BackwardStoredRows: stored rows of a regular file, last stored row first,
// read at their offsets a block at a time from the end: rows stored bottom
// first delivered top row first, in bounded memory.
class BackwardStoredRows final : public RowSource {
public:
    BackwardStoredRows(RandomAccess& in, const StoredLayout& layout);  // throws std::bad_alloc
    std::size_t stride() const override { return stride_; }
    void fill(std::uint8_t* dst, std::size_t count) override;
    Outcome status() const override { return failed_ ? Outcome::read_failed : Outcome::converted; }

private:
    RandomAccess& in_;                // in_: the file
    std::uint64_t offset_;            // offset_: where the first stored row begins
    std::size_t stride_;              // stride_: bytes of one stored row
    std::size_t row_bytes_;           // row_bytes_: the bytes a row must hold
    std::uint64_t next_;              // next_: stored rows not yet delivered; the next is next_ - 1
    std::vector<std::uint8_t> swap_;  // swap_: one row, for turning a block over
    bool failed_ = false;             // failed_: the file no longer held its rows
};

}  // namespace veldr
