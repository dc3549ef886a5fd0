// The row pass: every input row in, every output row out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmap/header.hpp"
#include "bitmap/outcome.hpp"
#include "bitmap/rows.hpp"
#include "bitmap/stream.hpp"

namespace veldr {

// block_bytes: the size of each block of rows read and written at once.
constexpr std::size_t block_bytes = std::size_t{256} << 10;

// BlockWriter: gathers output bytes into large writes to a sink.
class BlockWriter {
public:
    BlockWriter(ByteSink& sink, std::size_t capacity);
    // Room for n more bytes, n at most the capacity; writes out what is held first when needed.
    std::uint8_t* reserve(std::size_t n);
    // Writes out what is held; false once any write has failed.
    bool flush();
    bool ok() const { return ok_; }

private:
    ByteSink& sink_;                 // sink_: where full blocks go
    std::vector<std::uint8_t> buf_;  // buf_: the block being gathered
    std::size_t used_ = 0;           // used_: bytes of buf_ gathered so far
    bool ok_ = true;                 // ok_: every write so far succeeded
};

// Reads every input row from rows and writes each output row to out, two
// neighbouring input rows making one output row. Returns converted,
// write_failed, or the rows' own complaint.
Outcome run_row_pass(RowSource& rows, BlockWriter& out, const Geometry& g);

}  // namespace veldr
