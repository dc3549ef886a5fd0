/* Loaded into the program by the tests, to stop it at a known point of its
   run rather than at whatever point a test's timer hits: with
   PRELOAD_PAUSE_AT_READ set to an offset, the process stops itself (SIGSTOP)
   at the first read at an offset (pread) that reaches that far into a file,
   and goes on once the test sends it SIGCONT. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

static void pause_at(off_t offset) {
    static atomic_bool paused;
    const char* at = getenv("PRELOAD_PAUSE_AT_READ");
    if (at != NULL && offset >= atoll(at) && !atomic_exchange(&paused, 1)) raise(SIGSTOP);
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
    ssize_t (*real)(int, void*, size_t, off_t);
    *(void**)&real = dlsym(RTLD_NEXT, "pread"); /* POSIX's way past ISO C's object pointers */
    pause_at(offset);
    return real(fd, buf, n, offset);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
    ssize_t (*real)(int, void*, size_t, off_t);
    *(void**)&real = dlsym(RTLD_NEXT, "pread64");
    pause_at(offset);
    return real(fd, buf, n, offset);
}
