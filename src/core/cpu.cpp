/*
 * Asks the system for the CPU count afresh at each call and caps it per use, never below one.
 */
#include "core/cpu.hpp"

#include <algorithm>
#include <thread>

#include "core/limits.hpp"

#ifdef __linux__
#include <sched.h>
#endif

namespace veldr {

unsigned usable_cpus() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    // Also reached when sched_getaffinity fails; hardware_concurrency() may return 0.
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned run_threads() {
    return std::min(usable_cpus(), bounds::max_threads);
}

unsigned decoding_threads() {
    // 12 usable CPUs give 12 here, but 8 in run_threads().
    return std::min(usable_cpus(), bounds::max_decoding_threads);
}

}  // namespace veldr
