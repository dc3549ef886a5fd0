// The pass over stored rows of a regular file, or decoded rows, into a map
// whose rows lie at fixed offsets, on several threads over bands of rows.
// The files are the driver's: the pass reads the input and writes the map
// only through the interfaces it is handed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/band_output.hpp"
#include "core/limits.hpp"
#include "core/rows.hpp"
#include "core/stored_rows.hpp"
#include "core/stream.hpp"
#include "core/workers.hpp"
#include "pass/band_split.hpp"
#include "pass/trace.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// BandSizes: when threads pay, and how much each does at a time.
struct BandSizes {
    std::uint64_t min_input_bytes = bounds::min_banded_input;  // min_input_bytes: the smallest input worth threads
    std::uint64_t chunk_bytes = std::uint64_t{1} << 20;        // chunk_bytes: output one thread writes at a time
    // guard_mappings: makes a fault of a mapped write survivable (the
    // driver's bus error handler) and says whether it could, asked once
    // threads would pay; where it cannot, or is null, the map is written at
    // offsets alone, where more than three threads gain nothing.
    bool (*guard_mappings)() = nullptr;
};

// BandInput: the rows a banded run reads: stored in the input file, read at
// their offsets by every thread; decoded in bands, each thread with a
// decoder of its own; or decoded in order, by one thread at a time.
struct BandInput {
    // layout: where stored rows lie in the input file; for decoded rows, only
    // their stride (offset 0, row_bytes the stride) and their count
    StoredLayout layout;
    BandedRows* bands = nullptr;  // bands: decoded rows each thread decodes for itself, where the format can
    RowSource* rows = nullptr;    // rows: decoded rows in order, where bands are null or no decoder can be had
    bool decoded() const { return bands != nullptr || rows != nullptr; }
};

// BandPlan: how a run is split, decided, with its buffers, before the output exists.
class BandPlan {
public:
    // A plan for the stored rows of a regular input file, laid out as
    // input, into the rows of out, on up to threads threads; empty() when
    // the image is too small for threads to pay. Allocates the buffers, and
    // makes the decoders of decoded rows; throws std::bad_alloc.
    BandPlan(const BandInput& input, const FixedRows& out, unsigned threads, const BandSizes& sizes = {},
             const Decision& decide = {});
    BandPlan(const StoredLayout& input, const FixedRows& out, unsigned threads, const BandSizes& sizes = {},
             const Decision& decide = {})
        : BandPlan(BandInput{input}, out, threads, sizes, decide) {}
    ~BandPlan();
    BandPlan(const BandPlan&) = delete;
    BandPlan& operator=(const BandPlan&) = delete;
    bool empty() const { return threads_ == 0; }

    // Converts the input's rows (stored ones read from stored_input, the
    // input file; it may be null for decoded rows) into output, a new, empty
    // regular file, header included; the output's size is set here. Returns
    // converted, write_failed, read_failed or the damage the decoded rows
    // found, never a signal; interrupted once progress, where set, says to
    // stop (it is told on the calling thread, once for every chunk written,
    // by whichever thread).
    Outcome run(RandomAccess* stored_input, BandOutput& output, const Progress* progress = nullptr);

private:
    struct Worker;
    class Seams;
    struct Run;

    BandInput in_;                             // in_: where the input's rows come from
    const FixedRows& out_;                     // out_: where the map's rows go
    Decision decide_;                          // decide_: the decision of each block
    std::uint64_t map_width_ = 0;              // map_width_: pixels in a map row
    std::uint64_t out_rows_ = 0;               // out_rows_: map rows
    unsigned threads_ = 0;                     // threads_: threads to run, 0 for none
    BandSplit chunks_;                         // chunks_: the input rows one thread takes at a time
    Worker* workers_ = nullptr;                // workers_: threads_ workers with their buffers
    std::unique_ptr<Seams> seams_;             // seams_: where the threads of neighbouring chunks meet
    std::vector<unsigned> free_;               // free_: every worker, for run() to hand out
    std::atomic<std::uint64_t> rows_done_{0};  // rows_done_: map rows written so far in run()
};

}  // namespace veldr
