// The output bitmap: header, grey palette, padded rows.
#pragma once

#include <cstdint>

#include "bmp/header.hpp"
#include "core/image.hpp"
#include "core/rows.hpp"
#include "core/stream.hpp"

namespace veldr {

// BmpRows: where a bitmap map's rows lie: behind the 1078-byte header and
// palette, each padded to whole words, at offsets fixed by the map's size.
class BmpRows : public FixedRows {
public:
    explicit BmpRows(const ImageInfo& map) : g_(map_geometry(map)) {}
    std::uint64_t header_bytes() const override { return output_header_size; }
    std::uint64_t row_stride() const override { return g_.out_stride; }
    void write_header(std::uint8_t* dst) const override { write_output_header(dst, g_); }
    void finish_row(std::uint8_t* row) const override;

protected:
    Geometry g_;  // g_: the output's sizes
};

// BmpWriter: writes the 1078-byte header and palette, then every row with its
// padding, in large page-aligned writes; rows that come top first make a
// top-down bitmap. Its buffer is allocated when it is made, before the
// output exists. Its rows lie where BmpRows says, so they may be written in bands.
class BmpWriter final : public MapWriter, public BmpRows {
public:
    explicit BmpWriter(const ImageInfo& map);  // throws std::bad_alloc
    // Starts the output on sink: the header and the palette.
    bool start(ByteSink& sink) override;
    std::uint8_t* row() override;
    void put() override;
    bool ok() const override { return out_.ok(); }
    bool finish() override { return out_.flush(); }

private:
    BlockWriter out_;      // out_: the output, gathered into large writes
    std::uint8_t* row_{};  // row_: the row being made
};

}  // namespace veldr
