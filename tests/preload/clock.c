/* Loaded into the program by the tests, so that a run lasts as long as a
   test needs without the test waiting for it: with PRELOAD_CLOCK_STEP_MS set,
   each reading of the monotonic clock is that many milliseconds after the
   one before, however fast the run goes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>

int clock_gettime(clockid_t id, struct timespec* ts) {
    static atomic_llong readings;
    int (*real)(clockid_t, struct timespec*);
    const char* step = getenv("PRELOAD_CLOCK_STEP_MS");
    if (id != CLOCK_MONOTONIC || step == NULL) {
        *(void**)&real = dlsym(RTLD_NEXT, "clock_gettime"); /* POSIX's way past ISO C's object pointers */
        return real(id, ts);
    }
    const long long ms = (atomic_fetch_add(&readings, 1) + 1) * atoll(step);
    ts->tv_sec = ms / 1000;
    ts->tv_nsec = ms % 1000 * 1000000;
    return 0;
}
