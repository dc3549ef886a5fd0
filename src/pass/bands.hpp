// The pass over stored rows of a regular file into a map whose rows lie at
// fixed offsets, on several threads over bands of rows. Linux only;
// elsewhere every run streams.
#pragma once

#include <cstdint>

#include "core/limits.hpp"
#include "core/rows.hpp"
#include "core/stored_rows.hpp"
#include "core/stream.hpp"
#include "pass/trace.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// BandSizes: when threads pay, and how much each does at a time.
struct BandSizes {
    std::uint64_t min_input_bytes = bounds::min_banded_input;  // min_input_bytes: the smallest input worth threads
    std::uint64_t chunk_bytes = std::uint64_t{1} << 20;        // chunk_bytes: output one thread writes at a time
};

// BandPlan: how a run is split, decided, with its buffers, before the output exists.
class BandPlan {
public:
    // A plan for the stored rows of a regular input file, laid out as
    // input, into the rows of out, on up to threads threads; empty() when
    // the image is too small for threads to pay, or the process cannot
    // survive a mapped write's failure. Allocates the buffers; throws std::bad_alloc.
    BandPlan(const StoredLayout& input, const FixedRows& out, unsigned threads, const BandSizes& sizes = {},
             const Decision& decide = {});
    ~BandPlan();
    BandPlan(const BandPlan&) = delete;
    BandPlan& operator=(const BandPlan&) = delete;
    bool empty() const { return threads_ == 0; }

    // Converts the rows of in_fd (the input file) into out, whose
    // descriptor is a new, empty regular file, header included; the
    // output's size is set here. Returns converted, write_failed or
    // read_failed, never a signal; interrupted once progress, where set,
    // says to stop (it is told on the calling thread, after each of its chunks).
    Outcome run(int in_fd, ByteSink& out, const Progress* progress = nullptr);

private:
    struct Worker;
    StoredLayout in_;               // in_: where the input's rows lie
    const FixedRows& out_;          // out_: where the map's rows go
    Decision decide_;               // decide_: the decision of each block
    std::uint64_t map_width_ = 0;   // map_width_: pixels in a map row
    std::uint64_t out_rows_ = 0;    // out_rows_: map rows
    unsigned threads_ = 0;          // threads_: threads to run, 0 for none
    std::uint64_t chunk_rows_ = 0;  // chunk_rows_: output rows one thread does at a time
    Worker* workers_ = nullptr;     // workers_: threads_ workers with their buffers
};

// For a program: makes a SIGBUS in a thread writing a mapped output, as
// when the file is cut short under the run, a write failure of that run
// rather than the end of the process.
void install_bus_error_handler();

}  // namespace veldr
