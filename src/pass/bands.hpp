// The conversion of stored rows between two regular files, on several
// threads over bands of rows. Linux only; elsewhere every run streams.
#pragma once

#include <cstdint>

#include "bmp/header.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// BandSizes: when threads pay, and how much each does at a time.
struct BandSizes {
    std::uint64_t min_input_bytes = std::uint64_t{32} << 20;  // min_input_bytes: the smallest input worth threads
    std::uint64_t chunk_bytes = std::uint64_t{1} << 20;       // chunk_bytes: output one thread writes at a time
};

// BandPlan: how a run is split, decided, with its buffers, before the output exists.
class BandPlan {
public:
    // A plan for stored rows of a regular input file, on up to threads
    // threads; empty() when the image is too small for threads to pay.
    // Allocates the buffers; throws std::bad_alloc.
    BandPlan(const Header& h, const Geometry& g, unsigned threads, const BandSizes& sizes = {});
    ~BandPlan();
    BandPlan(const BandPlan&) = delete;
    BandPlan& operator=(const BandPlan&) = delete;
    bool empty() const { return threads_ == 0; }

    // Converts the rows of in_fd (the input file) into out_fd (a new, empty
    // regular file), header included; the output's size is set here. Returns
    // converted, write_failed or read_failed, never a signal.
    Outcome run(int in_fd, int out_fd);

private:
    struct Worker;
    Header h_;                      // h_: the input's header
    Geometry g_;                    // g_: the run's sizes
    unsigned threads_ = 0;          // threads_: threads to run, 0 for none
    std::uint64_t chunk_rows_ = 0;  // chunk_rows_: output rows one thread does at a time
    Worker* workers_ = nullptr;     // workers_: threads_ workers with their buffers
};

// The CPUs this process may run on (its affinity mask).
unsigned usable_cpus();

// For a program: makes a SIGBUS in a thread writing a mapped output, as
// when the file is cut short under the run, a write failure of that run
// rather than the end of the process.
void install_bus_error_handler();

}  // namespace veldr
