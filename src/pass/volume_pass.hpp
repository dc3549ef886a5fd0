// The volume pass: every map slice from two consecutive slices of a volume,
// read side by side by two cursors, a few rows of each in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/rows.hpp"
#include "pass/trace.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// VolumePass: the buffers of a volume's run and the pass over its slices.
// Map slice k is made from slices k and k + 1: cursor A, from slice 0, gives
// the first of each pair and stops before the last slice; cursor B, from
// slice 1, the second. Both are read in lockstep, a block of rows at a time,
// each keeping the row before its block, so the memory is a few blocks
// whatever the slices' size. Everything is allocated when it is made; the
// pass allocates nothing.
class VolumePass {
public:
    // NextSlice: called before map slice slice's first row, from the second
    // on; false when the map cannot go on to it (the run ends as write_failed).
    using NextSlice = std::function<bool(std::uint32_t slice)>;

    // Buffers for a volume of depth slices of height rows, input_stride bytes
    // apart as the cursors lay them out, into a map map_width pixels wide;
    // with ahead, a third block for each cursor, so that both are read a
    // block ahead of the pass by workers. Throws std::bad_alloc.
    VolumePass(std::size_t map_width, std::uint32_t height, std::uint32_t depth, std::size_t input_stride,
               bool ahead = false, const Decision& decide = {});

    // Reads the (depth - 1) x height rows of each cursor and gives every map
    // row to out, slice after slice, next_slice told between slices.
    // Returns converted, write_failed, interrupted, or the cursors' own complaint.
    Outcome run(RowSource& a, RowSource& b, RowSink& out, const NextSlice& next_slice = nullptr);
    // Told the map rows done of the whole volume's after every block of rows;
    // run() stops once it returns false.
    void watch(const Progress* progress) { progress_ = progress; }
    // Map rows of the whole volume: (depth - 1) x (height - 1).
    std::uint64_t map_rows() const { return std::uint64_t{slices_} * pairs_; }

private:
    // The rows of fill f of the run (each slice's first fill its first row alone).
    std::size_t rows_in_fill(std::uint64_t f) const;
    // Reads fill f of cursor from rows into its block, its other nodata labels read as the one nodata.
    void fill(int cursor, RowSource& rows, std::uint64_t f);
    std::uint8_t* block(int cursor, std::uint64_t f) {
        return blocks_[cursor][static_cast<std::size_t>(f % blocks_[cursor].size())].data();
    }
    // Traces the pairs of fill f, whose upper rows are *upper; the run's outcome so far.
    Outcome trace_fill(std::uint64_t f, const std::uint8_t* upper[2], RowSink& out, const NextSlice& next_slice);
    Outcome run_here(RowSource& a, RowSource& b, RowSink& out, const NextSlice& next_slice);
    Outcome run_ahead(RowSource& a, RowSource& b, RowSink& out, const NextSlice& next_slice);
    Outcome end(RowSource& a, RowSource& b, RowSink& out);

    std::size_t map_width_;                             // map_width_: pixels in a map row
    Decision decide_;                                   // decide_: the decision of each block
    std::uint64_t pairs_;                               // pairs_: map rows of a slice, one fewer than its rows
    std::uint32_t slices_;                              // slices_: map slices, one fewer than the volume's
    std::size_t stride_;                                // stride_: bytes between two input rows in a block
    std::size_t per_block_;                             // per_block_: input rows read at once
    std::uint64_t fills_per_slice_;                     // fills_per_slice_: a slice's first row, then its blocks
    std::vector<std::vector<std::uint8_t>> blocks_[2];  // blocks_: each cursor's alternating blocks, two or three
    const Progress* progress_ = nullptr;                // progress_: told how far the pass has come, where set
    std::uint64_t done_ = 0;                            // done_: map rows made so far
};

}  // namespace veldr
