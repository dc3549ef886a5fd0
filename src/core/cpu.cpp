/*
 * Caps thread counts by the CPUs usable, and shares indexed work between helper threads and the
 * caller.
 */
#include "core/cpu.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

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
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned run_threads() {
    return std::min(usable_cpus(), bounds::max_threads);
}

unsigned decoding_threads() {
    return std::min(usable_cpus(), bounds::max_decoding_threads);
}

void run_on_threads(unsigned n, const std::function<void(unsigned)>& work) {
    std::vector<std::thread> helpers;
    // Room is taken before any thread starts, so growing the vector cannot throw while helpers
    // run.
    helpers.reserve(n);
    unsigned next = 1;
    try {
        for (; next < n; ++next) helpers.emplace_back(work, next);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the caller does the rest.
    }
    if (n != 0) work(0);
    // next still holds the first index left without a thread: with n = 4 and a failure at 2, the
    // caller runs 0, 2 and 3.
    for (; next < n; ++next) work(next);
    for (std::thread& t : helpers) t.join();
}

}  // namespace veldr
