// Turning a map over: rows made bottom first, written top first.
#pragma once

#include <cstdint>
#include <vector>

#include "core/rows.hpp"

namespace veldr {

// ReversingSink: holds the map, one bit a pixel, and gives it to target last
// row first when it is finished. For formats that are written top row first
// from sources that come bottom row first and cannot be read backwards.
class ReversingSink final : public RowSink {
public:
    // Holds rows x width bits; throws std::bad_alloc.
    ReversingSink(RowSink& target, std::size_t width, std::uint64_t rows);
    std::uint8_t* row() override { return row_.data(); }
    void put() override;
    bool ok() const override { return true; }
    bool finish() override;

private:
    RowSink& target_;                 // target_: where the rows go, turned over
    std::size_t width_;               // width_: pixels in a row
    std::size_t row_bytes_;           // row_bytes_: bytes of one held row
    std::vector<std::uint8_t> row_;   // row_: the row being made
    std::vector<std::uint8_t> held_;  // held_: every row so far, 1 for 255
    std::uint64_t rows_ = 0;          // rows_: rows held so far
};

}  // namespace veldr
