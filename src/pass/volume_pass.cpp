#include "pass/volume_pass.hpp"

#include <algorithm>
#include <atomic>

#include "core/stream.hpp"
#include "core/workers.hpp"

namespace veldr {

namespace {

// Rows of a block: about block_bytes of them, within the pairs of a slice.
std::size_t rows_per_block(std::size_t stride, std::uint64_t pairs) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(block_bytes / stride, pairs)));
}

// The worse of the two cursors' outcomes: damage before a warning, a warning before none.
Outcome worse_of(Outcome a, Outcome b) {
    if (!output_complete(a)) return a;
    if (!output_complete(b)) return b;
    return a != Outcome::converted ? a : b;
}

}  // namespace

VolumePass::VolumePass(std::size_t map_width, std::uint32_t height, std::uint32_t depth, std::size_t input_stride,
                       bool ahead, const Decision& decide)
    : map_width_(map_width),
      decide_(decide),
      pairs_(height > 0 ? height - 1 : 0),
      slices_(depth > 0 ? depth - 1 : 0),
      stride_(input_stride),
      per_block_(rows_per_block(input_stride, pairs_)),
      fills_per_slice_(1 + (pairs_ + per_block_ - 1) / per_block_) {
    // Reading ahead pays only where there is more than one block in all.
    const bool more_blocks = ahead && map_rows() > per_block_;
    for (auto& blocks : blocks_) {
        blocks.resize(more_blocks ? 3 : 2);
        for (std::vector<std::uint8_t>& b : blocks) b.resize(per_block_ * stride_);
    }
}

std::size_t VolumePass::rows_in_fill(std::uint64_t f) const {
    const std::uint64_t k = f % fills_per_slice_;
    if (k == 0) return 1;
    const std::uint64_t before = (k - 1) * per_block_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(per_block_, pairs_ - before));
}

void VolumePass::fill(int cursor, RowSource& rows, std::uint64_t f) {
    const std::size_t n = rows_in_fill(f);
    std::uint8_t* rows_at = block(cursor, f);
    rows.fill(rows_at, n);
    if (decide_.others)
        for (std::size_t i = 0; i < n; ++i) decide_.relabel(rows_at + i * stride_, map_width_ + 1);
}

Outcome VolumePass::trace_fill(std::uint64_t f, const std::uint8_t* upper[2], RowSink& out,
                               const NextSlice& next_slice) {
    const std::uint8_t* a = block(0, f);
    const std::uint8_t* b = block(1, f);
    if (f % fills_per_slice_ == 0) {  // a slice's first row: the upper row of its first pair
        const std::uint64_t slice = f / fills_per_slice_;
        if (slice > 0 && next_slice && !next_slice(static_cast<std::uint32_t>(slice))) return Outcome::write_failed;
        upper[0] = a, upper[1] = b;
        return Outcome::converted;
    }
    const std::size_t n = rows_in_fill(f);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* lower_a = a + i * stride_;
        const std::uint8_t* lower_b = b + i * stride_;
        decide_(upper[0], lower_a, upper[1], lower_b, out.row(), map_width_);
        out.put();
        upper[0] = lower_a, upper[1] = lower_b;
    }
    if (!out.ok()) return Outcome::write_failed;
    done_ += n;
    const bool go_on = !progress_ || (*progress_)(done_, map_rows());
    return go_on ? Outcome::converted : Outcome::interrupted;
}

Outcome VolumePass::run(RowSource& a, RowSource& b, RowSink& out, const NextSlice& next_slice) {
    done_ = 0;
    if (blocks_[0].size() == 3) return run_ahead(a, b, out, next_slice);
    return run_here(a, b, out, next_slice);
}

Outcome VolumePass::run_here(RowSource& a, RowSource& b, RowSink& out, const NextSlice& next_slice) {
    const std::uint64_t fills = fills_per_slice_ * slices_;
    const std::uint8_t* upper[2] = {nullptr, nullptr};
    for (std::uint64_t f = 0; f < fills; ++f) {
        fill(0, a, f);
        fill(1, b, f);
        const Outcome traced = trace_fill(f, upper, out, next_slice);
        if (traced != Outcome::converted) return traced;
    }
    return end(a, b, out);
}

// Three blocks a cursor: while the pass traces one fill, a task of the
// worker pool fills each cursor's next, the two cursors on two workers side
// by side; the third block holds the fill before, whose last row is the upper
// row of the first pair traced.
// Each cursor's fills are tasks of a group of one, so they run in order, as
// the cursor gives its rows; where no worker is free the pass fills them
// itself. A slice's first row is read on the pass's own thread, once the
// fills before it are done: that is where a cursor goes on to its next slice
// (a stack's next page opened, its buffers made), which then happens on one
// thread rather than on whichever worker came to it.
Outcome VolumePass::run_ahead(RowSource& a, RowSource& b, RowSink& out, const NextSlice& next_slice) {
    const std::uint64_t fills = fills_per_slice_ * slices_;
    // Reading: what a cursor's fill tasks need, behind one pointer, so that
    // each task is held in its std::function as it stands.
    struct Reading {
        VolumePass& pass;
        RowSource& rows;
        int cursor;
        std::atomic<std::uint64_t> filled{0};  // filled: fills made
        Tasks reads{1, true};
        void fill(std::uint64_t f) {
            pass.fill(cursor, rows, f);
            filled.store(f + 1);
        }
    };
    Reading reading[2] = {{*this, a, 0}, {*this, b, 1}};
    std::uint64_t next = 0;  // next: the fill handed out next
    // Hands out the fills before limit, up to the next slice's first.
    const auto hand_out = [&](std::uint64_t limit) {
        for (; next < std::min(limit, fills) && next % fills_per_slice_ != 0; ++next)
            for (Reading& r : reading) r.reads.submit([&r, f = next] { r.fill(f); });
    };
    const std::uint8_t* upper[2] = {nullptr, nullptr};
    for (std::uint64_t f = 0; f < fills; ++f) {
        if (f % fills_per_slice_ == 0) {
            for (Reading& r : reading) {
                r.reads.wait_until([&] { return r.filled.load() == f; });
                r.fill(f);
            }
            ++next;
        }
        // Fill f + 1 takes the block of fill f - 2. Not f + 2: that would take
        // the block of fill f - 1, whose last row is the upper row of fill f's first pair.
        hand_out(f + 2);
        for (Reading& r : reading) r.reads.wait_until([&] { return r.filled.load() > f; });
        const Outcome traced = trace_fill(f, upper, out, next_slice);
        // The fills not yet started are dropped as the readings go.
        if (traced != Outcome::converted) return traced;
    }
    return end(a, b, out);
}

// The finished rows leave before anything behind them is read.
Outcome VolumePass::end(RowSource& a, RowSource& b, RowSink& out) {
    if (!out.finish()) return Outcome::write_failed;
    a.finish();
    b.finish();
    return worse_of(a.status(), b.status());
}

}  // namespace veldr
