// How many threads a run may use, decided in one place; the threads
// themselves are the pool's (core/workers.hpp).
#pragma once

namespace veldr {

// The CPUs this process may run on: its affinity mask where the system has one.
unsigned usable_cpus();

// The threads one run uses: the usable CPUs, at most bounds::max_threads.
unsigned run_threads();

// The threads that may decode bands of rows: the usable CPUs, at most bounds::max_decoding_threads.
unsigned decoding_threads();

}  // namespace veldr
