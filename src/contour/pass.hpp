// The row pass: every input row in, every output row out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmap/header.hpp"
#include "bitmap/rows.hpp"
#include "bitmap/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// RowPass: the buffers of one run and the pass over its rows. Everything is
// allocated when it is made, before the output exists, so a run that cannot
// have its memory fails before it touches anything; the pass allocates nothing.
class RowPass {
public:
    // Buffers for rows of input_stride bytes, as the row source lays them
    // out; throws std::bad_alloc.
    RowPass(const Geometry& g, std::size_t input_stride);

    // Reads every input row from rows and gives each output row to out, two
    // neighbouring input rows making one output row, in the rows' order.
    // Returns converted, write_failed, or the rows' own complaint.
    Outcome run(RowSource& rows, RowSink& out);

private:
    Geometry g_;                           // g_: the run's sizes
    std::size_t stride_;                   // stride_: bytes between two input rows in a block
    std::size_t per_block_;                // per_block_: input rows read at once
    std::vector<std::uint8_t> blocks_[2];  // blocks_: two alternating blocks of input rows
};

}  // namespace veldr
