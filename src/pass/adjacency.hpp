// Which labels meet, and over how long: the pairs of different labels in
// neighbouring pixels and in 2 x 2 blocks, counted row by row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/rows.hpp"
#include "core/stored_rows.hpp"
#include "core/stream.hpp"
#include "core/vectors.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// PairTable: the counts of each unordered pair of labels met so far, in a
// hash table that grows with the pairs, never with the image.
class PairTable {
public:
    PairTable();
    // Adds edges and corners to the pair (a, b), a < b. Throws std::bad_alloc.
    void add(std::int64_t a, std::int64_t b, std::uint64_t edges, std::uint64_t corners);
    // The pairs, sorted by (a, b). Throws std::bad_alloc.
    std::vector<LabelPair> sorted() const;
    std::size_t size() const { return used_; }

private:
    struct Slot {
        std::int64_t a = 0, b = 0;  // a, b: the pair; a == b marks an empty slot
        std::uint64_t edges = 0, corners = 0;
    };
    Slot& find(std::int64_t a, std::int64_t b);
    void grow();

    std::vector<Slot> slots_;  // slots_: open addressing, a power of two of them
    std::size_t used_ = 0;     // used_: slots that hold a pair
};

// The pairs of every table, sorted by (a, b), the counts of a pair in several
// added; sorted on up to threads threads. Throws std::bad_alloc.
std::vector<LabelPair> sorted_pairs(std::vector<PairTable*> tables, unsigned threads);

// PairCounter: the pairs of an image's rows, given one after another, top
// first or bottom first alike (the counts do not depend on the order).
// Neither label of a pair is one of the samples' nodata labels. Samples are compared
// as they stand, whatever their byte order, and read as labels only where
// two differ.
class PairCounter {
public:
    // A counter for rows of width samples described by samples. Throws std::bad_alloc.
    PairCounter(const LabelSamples& samples, std::size_t width);
    // Counts the row at row against the one given before it, which stays in
    // place until then: the edges within it and the edges and blocks it
    // shares with the row before. Throws std::bad_alloc.
    void add_row(const std::uint8_t* row);
    // Takes the row at row as the row before the next, counting nothing in
    // it: the last row of the band above, which that band counts.
    void start_below(const std::uint8_t* row);
    // Every pair counted so far. Throws std::bad_alloc.
    PairTable& table();

    // Counts the pairs within one row, or between a row and the one below it (a raw counter's).
    using RowCount = void (*)(PairCounter& counter, const std::uint8_t* upper, const std::uint8_t* lower);

    // Adds edges and corners to the pair of labels x and y, where they are two labels that meet.
    void meet(std::int64_t x, std::int64_t y, std::uint64_t edges, std::uint64_t corners) {
        if (x == y || samples_.ignored(x) || samples_.ignored(y)) return;
        if (x > y) std::swap(x, y);
        const std::uint64_t h =
            (static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15u + static_cast<std::uint64_t>(y)) * 0xBF58476D1CE4E5B9u;
        LabelPair& held = held_[h >> (64 - held_bits)];
        if (held.a != x || held.b != y) {
            if (held.a != held.b) table_.add(held.a, held.b, held.edges, held.corners);
            held = LabelPair{x, y, 0, 0};
        }
        held.edges += edges;
        held.corners += corners;
    }
    std::size_t width() const { return width_; }

private:
    // The pairs held back, into the table.
    void flush();

    LabelSamples samples_;                 // samples_: how the rows' samples read as labels
    std::size_t width_;                    // width_: samples in a row
    RowCount within_;                      // within_: counts the edges within a row
    RowCount between_;                     // between_: counts a row against the row before
    const std::uint8_t* upper_ = nullptr;  // upper_: the row before, where one came
    // held_: the pairs met of late, each in the place its hash gives, with
    // their counts since they went to the table (a == b where none is):
    // the pairs a row meets, the next row meets again, and most blocks of a
    // border along a row meet the pair of the block before
    static constexpr unsigned held_bits = 11;
    LabelPair held_[std::size_t{1} << held_bits];
    PairTable table_;  // table_: the pairs so far
};

// PairPass: the pairs of every row of a source, counted a block of rows at
// a time by tasks of the worker pool, each block into a table of its slot
// (the row above it copied in front of it), the tables merged at the end.
// The blocks are allocated when it is made; the tables grow with the pairs.
class PairPass {
public:
    // Blocks for rows of width samples described by samples, stride bytes
    // apart as the source lays them out, height rows in all, counted on up to
    // threads threads. Throws std::bad_alloc.
    PairPass(const LabelSamples& samples, std::size_t width, std::uint64_t height, std::size_t stride,
             unsigned threads);
    ~PairPass();
    PairPass(const PairPass&) = delete;
    PairPass& operator=(const PairPass&) = delete;

    // Told the rows read so far, of all the image's rows, after every block; run() stops once it returns false.
    void watch(const Progress* progress) { progress_ = progress; }
    // Counts every row of rows: converted, interrupted, out_of_memory, or the rows' own complaint.
    Outcome run(RowSource& rows);
    // Counts every stored row of input laid out as layout, each block's task
    // reading its rows, and the row above them, at their offset:
    // converted, interrupted, out_of_memory or read_failed. The rows are
    // counted in the order they are stored, whichever way up that is.
    Outcome run(RandomAccess& input, const StoredLayout& layout);
    // The pairs of every row counted, sorted by (a, b). Throws std::bad_alloc.
    std::vector<LabelPair> pairs();

private:
    struct Block;
    // Counts the rows of block, on whichever thread the task runs.
    void count(Block& block);
    // Hands out every block of rows in turn to a task of a group of
    // threads_, each once its block is free: fill readies a block's rows
    // (on the caller's thread), then count counts them on the task's. converted,
    // interrupted, out_of_memory, or what a task found.
    template <class Fill, class Count>
    Outcome hand_out(const Fill& fill, const Count& count_block);
    // The worst outcome the blocks' tasks found.
    Outcome outcome_of_blocks() const;

    LabelSamples samples_;                        // samples_: how the rows read as labels
    std::size_t width_;                           // width_: samples in a row
    std::uint64_t height_;                        // height_: rows in all
    std::size_t stride_;                          // stride_: bytes from one row to the next in a block
    std::size_t per_block_;                       // per_block_: rows read at once
    unsigned threads_;                            // threads_: blocks counted at once
    std::vector<std::unique_ptr<Block>> blocks_;  // blocks_: one more than are counted at once
    const Progress* progress_ = nullptr;          // progress_: told how far the pass has come, where set
};

}  // namespace veldr
