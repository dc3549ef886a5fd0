#include "contour/pass.hpp"

#include <algorithm>
#include <cstring>

#include "contour/trace.hpp"

namespace veldr {

BlockWriter::BlockWriter(ByteSink& sink, std::size_t capacity) : sink_(sink), buf_(capacity) {}

std::uint8_t* BlockWriter::reserve(std::size_t n) {
    if (used_ + n > buf_.size()) flush();
    std::uint8_t* p = buf_.data() + used_;
    used_ += n;
    return p;
}

bool BlockWriter::flush() {
    if (ok_ && used_ != 0) ok_ = sink_.write(buf_.data(), used_);
    used_ = 0;
    return ok_;
}

// Rows are read a block at a time into two alternating buffers, so the last
// row of one block stays in place as the upper row of the next block's first pair.
Outcome run_row_pass(RowSource& rows, BlockWriter& out, const Geometry& g) {
    const std::size_t stride = rows.stride();
    const std::uint64_t pairs = g.out_rows;  // each output row comes from one pair of input rows
    const std::size_t per_block =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(block_bytes / stride, pairs)));
    const std::size_t out_stride = static_cast<std::size_t>(g.out_stride);
    std::vector<std::uint8_t> blocks[2] = {std::vector<std::uint8_t>(per_block * stride),
                                           std::vector<std::uint8_t>(per_block * stride)};
    rows.fill(blocks[1].data(), 1);
    const std::uint8_t* bif = blocks[1].data();  // bif: the upper input row of the current pair
    std::uint64_t left = pairs;
    for (int k = 0; left != 0; k ^= 1) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, left));
        rows.fill(blocks[k].data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* baf = blocks[k].data() + i * stride;  // baf: the lower input row of the pair
            std::uint8_t* row = out.reserve(out_stride);
            trace_row(bif, baf, row, g.axis1);
            std::memset(row + g.axis1, 0, g.qwerty);
            bif = baf;
        }
        if (!out.ok()) return Outcome::write_failed;
        left -= n;
    }
    rows.finish();
    if (!out.flush()) return Outcome::write_failed;
    return rows.status();
}

}  // namespace veldr
