// The arc tracer: label rows in, the borders between the labels out as arcs,
// each as soon as the rows have finished it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/arcs.hpp"
#include "core/image.hpp"
#include "core/rows.hpp"
#include "core/vectors.hpp"
#include "core/workers.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// ArcTracer: follows every border of an image down its rows. Every pixel edge
// between two different labels, and every edge of the frame beside a label,
// lies on exactly one arc; the outside of the frame and the nodata label
// count as one label, none, so that an edge with none on both sides lies on
// no arc, and the arcs with a label L on either hand are exactly the
// boundary of L's 4-connected regions. Arcs end at nodes, the grid points
// with three or four border edges: where three or more labels meet (none
// among them), where two labels meet diagonally across a 2 x 2 block, and
// where a border between two labels meets the frame. A border that meets no
// node is one closed arc, from and to a corner of it. Memory holds two
// rows and the arcs open across the row reached, never more rows.
class ArcTracer {
public:
    // A tracer of an image width pixels wide and height rows high, its rows
    // coming in order (bottom_first: the picture's bottom row first), their
    // labels read as samples says, its arcs given to out. Throws std::bad_alloc.
    ArcTracer(std::uint32_t width, std::uint32_t height, RowOrder order, const LabelSamples& samples, ArcWriter& out);

    // Takes the next row's samples.
    void put_row(const std::uint8_t* samples);
    // Takes the next row as labels (none where nodata).
    void put_labels(const std::optional<std::int64_t>* labels);
    // Ends the image after its last row, giving out every arc still open.
    void finish();

private:
    // none: the label of the outside and of nodata, which no sample of a
    // file (32 bits at most) takes; a 64-bit sample of it would read as none
    static constexpr std::int64_t none = INT64_MIN;
    using Handle = std::uint32_t;                    // Handle: an open end of a chain: its index twice, and the end
    static constexpr std::int64_t carried = -1;      // carried: the end runs along the grid line being swept
    static constexpr std::int64_t at_node = -2;      // at_node: the end is finished at a node

    // Chain: an arc being traced; its vertices from its first to its last
    // are head reversed, then tail. End 0 is its first, end 1 its last.
    struct Chain {
        std::vector<ArcPoint> head;       // head: the vertices before tail's, the first last
        std::vector<ArcPoint> tail;       // tail: the rest, in order
        std::int64_t left = none;         // left: the label on its left walking first to last
        std::int64_t right = none;        // right: the label on its right
        std::uint64_t length = 0;         // length: the edges traced so far
        std::int64_t where[2] = {0, 0};   // where: each end's column, or carried, or at_node
    };

    void sweep_line(std::uint32_t y);
    void sweep_point(std::uint32_t i, std::uint32_t y);
    Handle new_chain(std::int64_t left, std::int64_t right, ArcPoint p, std::uint64_t length);
    void place(Handle h, std::int64_t where);
    void push(Handle h, ArcPoint p);
    void end_at_node(Handle h, ArcPoint p);
    void join(Handle a, Handle b, ArcPoint p);
    void emit(std::uint32_t c);
    void release(std::uint32_t c);

    std::uint32_t width_;
    std::uint32_t height_;
    bool bottom_first_;
    LabelSamples samples_;
    ArcWriter& out_;
    std::vector<std::int64_t> above_;  // above_: the row over the grid line swept, none at both ends
    std::vector<std::int64_t> below_;  // below_: the row under it
    std::vector<Handle> ends_;         // ends_: at each column, the end of the chain on its vertical edge
    Handle carry_ = 0;                 // carry_: the end of the chain on the horizontal edge being swept
    std::vector<Chain> chains_;        // chains_: every chain slot, open or free
    std::vector<std::uint32_t> free_;  // free_: the slots free for the next chain
    std::uint32_t rows_ = 0;           // rows_: rows taken so far
    Arc arc_;                          // arc_: the arc being given out
};

// ArcsBehind: a writer's arcs handed to it on a worker thread, in batches,
// while the tracer goes on with the next rows: the vector formats' writing
// takes about as long as reading and tracing the rows.
class ArcsBehind final : public ArcWriter {
public:
    explicit ArcsBehind(ArcWriter& target) : target_(target), writing_task_(1) {}
    ~ArcsBehind() override { writing_task_.wait_all(); }
    bool start(ByteSink& sink, const ImageInfo& image) override { return target_.start(sink, image); }
    void put(const Arc& arc) override;
    // As the target was when the last batch was handed over.
    bool ok() const override { return ok_; }
    bool finish() override;
    Outcome failure() const override { return target_.failure(); }

private:
    // Batch: arcs held for the writer, their vertices' memory kept from one batch to the next.
    struct Batch {
        std::vector<Arc> arcs;       // arcs: the first used of them
        std::size_t used = 0;        // used: arcs held
        std::size_t vertices = 0;    // vertices: their vertices
    };
    // Waits for the batch being written, then hands it the one filled.
    void hand_over();

    ArcWriter& target_;
    Tasks writing_task_;  // writing_task_: the batch being written, one at a time
    Batch filling_;       // filling_: the arcs the tracer gives
    Batch writing_;       // writing_: the arcs the worker writes
    bool ok_ = true;
};

// ArcPass: the rows of an image read from their source a block at a time
// and traced, the arcs given to a writer as they are finished.
class ArcPass {
public:
    // The pass over an image width x height of rows stride bytes apart, in
    // order, their labels read as samples says. Throws std::bad_alloc.
    ArcPass(std::uint32_t width, std::uint32_t height, RowOrder order, std::size_t stride, const LabelSamples& samples,
            ArcWriter& out);
    // Told the rows done after every block; run() stops once it returns false.
    void watch(const Progress* progress) { progress_ = progress; }
    // Reads every row from rows and traces it, then finishes the writer:
    // converted, write_failed or the writer's failure, interrupted, or the
    // rows' own complaint.
    Outcome run(RowSource& rows);

private:
    std::uint32_t height_;
    std::size_t stride_;
    std::size_t per_block_;              // per_block_: rows read at once
    std::vector<std::uint8_t> block_;    // block_: the rows read
    ArcWriter& out_;
    ArcTracer tracer_;
    const Progress* progress_ = nullptr;
};

}  // namespace veldr
