#include "contour/pass.hpp"

#include <algorithm>
#include <cstring>

#include "contour/trace.hpp"

namespace veldr {

BlockWriter::BlockWriter(std::size_t block, std::size_t piece) : block_(block), buf_(block + piece) {}

std::uint8_t* BlockWriter::reserve(std::size_t n) {
    if (used_ >= block_) {  // every whole block held goes in one write, and less than a block stays
        const std::size_t whole = used_ / block_ * block_;
        if (ok_) ok_ = sink_->write(buf_.data(), whole);
        std::memmove(buf_.data(), buf_.data() + whole, used_ - whole);
        used_ -= whole;
    }
    std::uint8_t* p = buf_.data() + used_;
    used_ += n;
    return p;
}

bool BlockWriter::flush() {
    if (ok_ && used_ != 0) ok_ = sink_->write(buf_.data(), used_);
    used_ = 0;
    return ok_;
}

namespace {

std::size_t rows_per_block(std::size_t stride, std::uint64_t pairs) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(block_bytes / stride, pairs)));
}

// The output block: the whole output when it is small.
std::size_t output_block(const Geometry& g, std::size_t preamble_size) {
    const std::uint64_t out_size = preamble_size + g.out_stride * g.out_rows;
    return static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, out_size));
}

}  // namespace

RowPass::RowPass(const Geometry& g, std::size_t input_stride, std::size_t preamble_size)
    : g_(g),
      stride_(input_stride),
      per_block_(rows_per_block(input_stride, g.out_rows)),
      blocks_{std::vector<std::uint8_t>(per_block_ * stride_), std::vector<std::uint8_t>(per_block_ * stride_)},
      out_(output_block(g, preamble_size),
           std::max<std::size_t>(static_cast<std::size_t>(g.out_stride), preamble_size)) {}

// Rows are read a block at a time into two alternating buffers, so the last
// row of one block stays in place as the upper row of the next block's first pair.
Outcome RowPass::run(RowSource& rows, ByteSink& sink, const std::uint8_t* preamble, std::size_t preamble_size) {
    out_.attach(sink);
    std::memcpy(out_.reserve(preamble_size), preamble, preamble_size);
    const std::size_t out_stride = static_cast<std::size_t>(g_.out_stride);
    rows.fill(blocks_[1].data(), 1);
    const std::uint8_t* bif = blocks_[1].data();  // bif: the upper input row of the current pair
    std::uint64_t left = g_.out_rows;             // each output row comes from one pair of input rows
    for (int k = 0; left != 0; k ^= 1) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_block_, left));
        rows.fill(blocks_[k].data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* baf = blocks_[k].data() + i * stride_;  // baf: the lower input row of the pair
            std::uint8_t* row = out_.reserve(out_stride);
            trace_row(bif, baf, row, g_.axis1);
            std::memset(row + g_.axis1, 0, g_.qwerty);
            bif = baf;
        }
        if (!out_.ok()) return Outcome::write_failed;
        left -= n;
    }
    // The finished rows leave before anything behind them is read, which a
    // stream may be slow to bring, or never end.
    if (!out_.flush()) return Outcome::write_failed;
    rows.finish();
    return rows.status();
}

}  // namespace veldr
