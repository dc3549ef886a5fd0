#include "contour/pass.hpp"

#include <algorithm>
#include <cstring>

#include "contour/trace.hpp"

namespace veldr {

namespace {

std::size_t rows_per_block(std::size_t stride, std::uint64_t pairs) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(block_bytes / stride, pairs)));
}

}  // namespace

RowPass::RowPass(const Geometry& g, std::size_t input_stride)
    : g_(g),
      stride_(input_stride),
      per_block_(rows_per_block(input_stride, g.out_rows)),
      blocks_{std::vector<std::uint8_t>(per_block_ * stride_), std::vector<std::uint8_t>(per_block_ * stride_)} {}

// Rows are read a block at a time into two alternating buffers, so the last
// row of one block stays in place as the upper row of the next block's first pair.
Outcome RowPass::run(RowSource& rows, RowSink& out) {
    rows.fill(blocks_[1].data(), 1);
    const std::uint8_t* bif = blocks_[1].data();  // bif: the upper input row of the current pair
    std::uint64_t left = g_.out_rows;             // each output row comes from one pair of input rows
    for (int k = 0; left != 0; k ^= 1) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_block_, left));
        rows.fill(blocks_[k].data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* baf = blocks_[k].data() + i * stride_;  // baf: the lower input row of the pair
            trace_row(bif, baf, out.row(), g_.axis1);
            out.put();
            bif = baf;
        }
        if (!out.ok()) return Outcome::write_failed;
        left -= n;
    }
    // The finished rows leave before anything behind them is read, which a
    // stream may be slow to bring, or never end.
    if (!out.finish()) return Outcome::write_failed;
    rows.finish();
    return rows.status();
}

}  // namespace veldr
