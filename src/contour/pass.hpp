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

// block_bytes: the size of each block of rows read, and of each write.
constexpr std::size_t block_bytes = std::size_t{1} << 20;

// BlockWriter: gathers output bytes into writes of exactly one block, so
// that every write but the last starts and ends on a page boundary of the
// output (a file system writes whole pages fastest).
class BlockWriter {
public:
    // Blocks of block bytes, and room for a piece of up to piece bytes beyond one.
    BlockWriter(std::size_t block, std::size_t piece);
    void attach(ByteSink& sink) { sink_ = &sink; }
    // Room for n more bytes, n at most the piece size; writes out a full block first when there is one.
    std::uint8_t* reserve(std::size_t n);
    // Writes out whatever is held; false once any write has failed.
    bool flush();
    bool ok() const { return ok_; }

private:
    ByteSink* sink_ = nullptr;       // sink_: where the blocks go
    std::size_t block_;              // block_: the size of every write but the last
    std::vector<std::uint8_t> buf_;  // buf_: a block and a piece
    std::size_t used_ = 0;           // used_: bytes of buf_ gathered so far
    bool ok_ = true;                 // ok_: every write so far succeeded
};

// RowPass: the buffers of one run and the pass over its rows. Everything is
// allocated when it is made, before the output exists, so a run that cannot
// have its memory fails before it touches anything; the pass allocates nothing.
class RowPass {
public:
    // Buffers for rows of input_stride bytes (as the row source lays them out)
    // and a preamble of up to preamble_size bytes; throws std::bad_alloc.
    RowPass(const Geometry& g, std::size_t input_stride, std::size_t preamble_size);

    // Writes the preamble, then reads every input row from rows and writes
    // each output row to sink, two neighbouring input rows making one output
    // row. Returns converted, write_failed, or the rows' own complaint.
    Outcome run(RowSource& rows, ByteSink& sink, const std::uint8_t* preamble, std::size_t preamble_size);

private:
    Geometry g_;                           // g_: the run's sizes
    std::size_t stride_;                   // stride_: bytes between two input rows in a block
    std::size_t per_block_;                // per_block_: input rows read at once
    std::vector<std::uint8_t> blocks_[2];  // blocks_: two alternating blocks of input rows
    BlockWriter out_;                      // out_: the output, gathered into large writes
};

}  // namespace veldr
