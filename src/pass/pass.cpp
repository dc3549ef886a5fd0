#include "pass/pass.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/workers.hpp"
#include "pass/trace.hpp"

namespace veldr {

namespace {

std::size_t rows_per_block(std::size_t stride, std::uint64_t pairs) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(block_bytes / stride, pairs)));
}

}  // namespace

RowPass::RowPass(std::size_t map_width, std::uint64_t map_rows, std::size_t input_stride, bool ahead,
                 const Decision& decide)
    : map_width_(map_width),
      decide_(decide),
      map_rows_(map_rows),
      stride_(input_stride),
      per_block_(rows_per_block(input_stride, map_rows)) {
    // Reading ahead pays only where there is more than one block; rows wider
    // than half a block would make the third block a large one.
    const bool more_blocks = ahead && map_rows > per_block_ && per_block_ >= 2;
    // Each block made in its place: a block copied from a first one would hold one more for a moment.
    blocks_.resize(more_blocks ? 3 : 2);
    for (std::vector<std::uint8_t>& block : blocks_) block.resize(per_block_ * stride_);
}

std::size_t RowPass::rows_in_fill(std::uint64_t k) const {
    if (k == 0) return 1;
    const std::uint64_t before = (k - 1) * per_block_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(per_block_, map_rows_ - before));
}

void RowPass::fill(RowSource& rows, std::uint64_t k) {
    const std::size_t n = rows_in_fill(k);
    std::uint8_t* block = block_of_fill(k);
    rows.fill(block, n);
    if (decide_.others)
        for (std::size_t i = 0; i < n; ++i) decide_.relabel(block + i * stride_, map_width_ + 1);
}

Outcome RowPass::trace_fill(std::uint64_t k, const std::uint8_t*& upper, RowSink& out) {
    const std::size_t n = rows_in_fill(k);
    const std::uint8_t* block = block_of_fill(k);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* lower = block + i * stride_;
        decide_(upper, lower, out.row(), map_width_);
        out.put();
        upper = lower;
    }
    if (!out.ok()) return Outcome::write_failed;
    done_ += n;
    const bool go_on = !progress_ || (*progress_)(done_, map_rows_);
    return go_on ? Outcome::converted : Outcome::interrupted;
}

// Rows are read a block at a time into alternating buffers, so the last row
// of one block stays in place as the upper row of the next block's first pair.
Outcome RowPass::run(RowSource& rows, RowSink& out) {
    if (blocks_.size() == 3) return run_ahead(rows, out);
    return run_here(rows, out);
}

Outcome RowPass::run_here(RowSource& rows, RowSink& out) {
    const std::uint64_t fills = 1 + (map_rows_ + per_block_ - 1) / per_block_;
    const std::uint8_t* upper = nullptr;
    for (std::uint64_t k = 0; k < fills; ++k) {
        fill(rows, k);
        if (k == 0) {
            upper = block_of_fill(0);
            continue;
        }
        const Outcome traced = trace_fill(k, upper, out);
        if (traced != Outcome::converted) return traced;
    }
    return end(rows, out);
}

// Three blocks: while the pass traces one, a task of the worker pool fills
// the next; the third holds the upper row of the pass's first pair. The
// fills are tasks of a group of one, so they run one at a time in order, as
// the source gives its rows; where no worker is free the pass fills them itself.
Outcome RowPass::run_ahead(RowSource& rows, RowSink& out) {
    const std::uint64_t fills = 1 + (map_rows_ + per_block_ - 1) / per_block_;
    // Reading: what a fill's task needs, behind one pointer, so that the
    // task is held in its std::function as it stands (see core/workers.cpp).
    struct Reading {
        RowPass& pass;
        RowSource& rows;
        std::atomic<std::uint64_t> filled{0};  // filled: fills made
    } reading{*this, rows};
    std::atomic<std::uint64_t>& filled = reading.filled;
    Tasks reads(1, true);
    const auto read = [&](std::uint64_t k) {
        reads.submit([&reading, k] {
            reading.pass.fill(reading.rows, k);
            reading.filled.store(k + 1);
        });
    };
    for (std::uint64_t k = 0; k < std::min<std::uint64_t>(3, fills); ++k) read(k);
    const std::uint8_t* upper = block_of_fill(0);
    for (std::uint64_t k = 1; k < fills; ++k) {
        reads.wait_until([&] { return filled.load() > k; });
        const Outcome traced = trace_fill(k, upper, out);
        if (traced != Outcome::converted) return traced;  // the fills not yet started are dropped
        // Fill k + 2 takes the block of fill k - 1, whose last row the pass no longer needs.
        if (k + 2 < fills) read(k + 2);
    }
    return end(rows, out);
}

// The finished rows leave before anything behind them is read, which a
// stream may be slow to bring, or never end.
Outcome RowPass::end(RowSource& rows, RowSink& out) {
    if (!out.finish()) return Outcome::write_failed;
    rows.finish();
    return rows.status();
}

}  // namespace veldr
