// How many threads a run may use, decided in one place, and the pool that
// runs work on them.
#pragma once

#include <functional>

namespace veldr {

// The CPUs this process may run on: its affinity mask where the system has one.
unsigned usable_cpus();

// The threads one run uses: the usable CPUs, at most bounds::max_threads.
unsigned run_threads();

// The threads that may decode bands of rows: the usable CPUs, at most bounds::max_decoding_threads.
unsigned decoding_threads();

// Runs work(0) to work(n - 1), each on a thread of its own, work(0) on the
// caller's; where no more threads can be had, the caller runs the rest
// itself after its own. Returns once every one has returned.
void run_on_threads(unsigned n, const std::function<void(unsigned)>& work);

}  // namespace veldr
