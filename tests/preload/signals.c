/* Loaded into the program by the tests, to send a signal at a moment one
   from outside could hit only by chance:
   - VELDR_SIGNAL_AFTER_RENAME: SIGTERM, raised just after a rename onto a
     name ending in it is done;
   - VELDR_SIGNAL_FROM_THREAD_AT_TEMP (any value): SIGTERM sent to the
     process from a thread of its own that lets it through, just after
     mkstemp made a temporary file, while the thread that made it still holds
     the signals. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int rename(const char* from, const char* to) {
    int (*real)(const char*, const char*);
    *(void**)&real = dlsym(RTLD_NEXT, "rename"); /* POSIX's way past ISO C's object pointers */
    const int done = real(from, to);
    const char* suffix = getenv("VELDR_SIGNAL_AFTER_RENAME");
    const size_t n = strlen(to), k = suffix != NULL ? strlen(suffix) : 0;
    if (done == 0 && k > 0 && n >= k && strcmp(to + n - k, suffix) == 0) raise(SIGTERM);
    return done;
}

static void* signal_from_here(void* unused) {
    sigset_t all;
    (void)unused;
    sigfillset(&all);
    pthread_sigmask(SIG_UNBLOCK, &all, NULL);
    kill(getpid(), SIGTERM);
    return NULL;
}

int mkstemp(char* name) {
    int (*real)(char*);
    pthread_t helper;
    *(void**)&real = dlsym(RTLD_NEXT, "mkstemp");
    const int fd = real(name);
    if (fd >= 0 && getenv("VELDR_SIGNAL_FROM_THREAD_AT_TEMP") != NULL &&
        pthread_create(&helper, NULL, signal_from_here, NULL) == 0)
        pthread_join(helper, NULL);
    return fd;
}
