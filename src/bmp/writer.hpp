// The output bitmap: header, grey palette, padded rows.
#pragma once

#include <cstdint>

#include "bmp/header.hpp"
#include "bmp/rows.hpp"
#include "core/stream.hpp"

namespace veldr {

// BmpWriter: writes the 1078-byte header and palette, then every row with its
// padding, in large page-aligned writes. Its buffer is allocated when it is
// made, before the output exists.
class BmpWriter final : public MapWriter {
public:
    explicit BmpWriter(const Geometry& g);  // throws std::bad_alloc
    // Starts the output on sink: the header and the palette.
    bool start(ByteSink& sink) override;
    std::uint8_t* row() override;
    void put() override;
    bool ok() const override { return out_.ok(); }
    bool finish() override { return out_.flush(); }

private:
    Geometry g_;           // g_: the output's sizes
    BlockWriter out_;      // out_: the output, gathered into large writes
    std::uint8_t* row_{};  // row_: the row being made
};

}  // namespace veldr
