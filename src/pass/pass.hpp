// The row pass: every input row in, every output row out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/rows.hpp"
#include "pass/trace.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// RowPass: the buffers of one run and the pass over its rows. Everything is
// allocated when it is made, before the output exists, so a run that cannot
// have its memory fails before it touches anything; the pass allocates nothing.
class RowPass {
public:
    // Buffers for the map_rows + 1 input rows of a map map_width pixels
    // wide, input_stride bytes apart as the row source lays them out; with
    // ahead, a third block, so that the rows can be read a block ahead of
    // the pass by a worker. Throws std::bad_alloc.
    // decide is how each block is decided.
    RowPass(std::size_t map_width, std::uint64_t map_rows, std::size_t input_stride, bool ahead = false,
            const Decision& decide = {});

    // Reads every input row from rows and gives each output row to out, two
    // neighbouring input rows making one output row, in the rows' order.
    // Returns converted, write_failed, interrupted, or the rows' own complaint.
    Outcome run(RowSource& rows, RowSink& out);
    // Told the map rows done after every block of rows; run() stops once it returns false.
    void watch(const Progress* progress) { progress_ = progress; }

private:
    // The rows of fill k (0 is the first row alone) and where they go.
    std::size_t rows_in_fill(std::uint64_t k) const;
    std::uint8_t* block_of_fill(std::uint64_t k) { return blocks_[k % blocks_.size()].data(); }
    // Fills the block of fill k from rows, each row relabelled as the decision asks.
    void fill(RowSource& rows, std::uint64_t k);
    // Traces the pairs of fill k, whose upper row is *upper; write_failed once
    // out failed, interrupted once the progress said to stop.
    Outcome trace_fill(std::uint64_t k, const std::uint8_t*& upper, RowSink& out);
    Outcome run_here(RowSource& rows, RowSink& out);
    // The source read a block ahead of the pass, as a task of the worker pool.
    Outcome run_ahead(RowSource& rows, RowSink& out);
    Outcome end(RowSource& rows, RowSink& out);

    std::size_t map_width_;                          // map_width_: pixels in a map row
    Decision decide_;                                // decide_: the decision of each block
    std::uint64_t map_rows_;                         // map_rows_: map rows, one fewer than the input's
    std::size_t stride_;                             // stride_: bytes between two input rows in a block
    std::size_t per_block_;                          // per_block_: input rows read at once
    std::vector<std::vector<std::uint8_t>> blocks_;  // blocks_: alternating blocks of input rows, two or three
    const Progress* progress_ = nullptr;             // progress_: told how far the pass has come, where set
    std::uint64_t done_ = 0;                         // done_: map rows made so far
};

}  // namespace veldr
