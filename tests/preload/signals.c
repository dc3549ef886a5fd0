/* Loaded into the program by the tests, to send a signal, or make a call
   fail, at a moment one from outside could hit only by chance:
   - VELDR_SIGNAL_AFTER_RENAME: SIGTERM, raised just after a rename onto a
     name ending in it is done;
   - VELDR_FAIL_RENAME_ONTO: a rename onto a name ending in it fails (EIO),
     and renames nothing;
   - VELDR_FAIL_LINK (any value): every link() fails (EPERM), as on a file
     system without hard links;
   - VELDR_SIGNAL_FROM_THREAD_AT_TEMP (any value): SIGTERM sent to the
     process from a thread of its own that lets it through, just after
     mkstemp made a temporary file, while the thread that made it still holds
     the signals;
   - VELDR_SIGINT_AT_TEMP (any value): SIGINT raised just after mkstemp made
     a map's temporary file (".veldr-" in its name), while the run is in the
     library;
   - VELDR_SIGINT_AT_OPEN: SIGINT raised just after a file whose name ends in
     it is created by open() or fopen() (a library making an output by name),
     before anything is written to it;
   - VELDR_FAIL_DLOPEN: a library whose name holds it cannot be loaded by
     dlopen(), as on a machine without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Whether name ends in the value of the environment variable named variable, where it is set and not empty. */
static int ends_in_variable(const char* name, const char* variable) {
    const char* suffix = getenv(variable);
    const size_t n = strlen(name), k = suffix != NULL ? strlen(suffix) : 0;
    return k > 0 && n >= k && strcmp(name + n - k, suffix) == 0;
}

int rename(const char* from, const char* to) {
    int (*real)(const char*, const char*);
    *(void**)&real = dlsym(RTLD_NEXT, "rename"); /* POSIX's way past ISO C's object pointers */
    if (ends_in_variable(to, "VELDR_FAIL_RENAME_ONTO")) {
        errno = EIO;
        return -1;
    }
    const int done = real(from, to);
    if (done == 0 && ends_in_variable(to, "VELDR_SIGNAL_AFTER_RENAME")) raise(SIGTERM);
    return done;
}

int link(const char* from, const char* to) {
    int (*real)(const char*, const char*);
    *(void**)&real = dlsym(RTLD_NEXT, "link");
    if (getenv("VELDR_FAIL_LINK") != NULL) {
        errno = EPERM;
        return -1;
    }
    return real(from, to);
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
    if (fd >= 0 && getenv("VELDR_SIGINT_AT_TEMP") != NULL && strstr(name, ".veldr-") != NULL) raise(SIGINT);
    return fd;
}

/* open() and open64() as a library making a file by name calls them. */
static int open_then_signal(const char* symbol, const char* name, int flags, va_list rest) {
    int (*real)(const char*, int, ...);
    *(void**)&real = dlsym(RTLD_NEXT, symbol);
    const mode_t mode = (flags & O_CREAT) != 0 ? (mode_t)va_arg(rest, int) : 0;
    const int fd = real(name, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0 && ends_in_variable(name, "VELDR_SIGINT_AT_OPEN")) raise(SIGINT);
    return fd;
}

int open(const char* name, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_then_signal("open", name, flags, rest);
    va_end(rest);
    return fd;
}

int open64(const char* name, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_then_signal("open64", name, flags, rest);
    va_end(rest);
    return fd;
}

/* fopen() and fopen64() as a library making a file by name calls them. */
static FILE* fopen_then_signal(const char* symbol, const char* name, const char* mode) {
    FILE* (*real)(const char*, const char*);
    *(void**)&real = dlsym(RTLD_NEXT, symbol);
    FILE* fp = real(name, mode);
    if (fp != NULL && strchr(mode, 'w') != NULL && ends_in_variable(name, "VELDR_SIGINT_AT_OPEN")) raise(SIGINT);
    return fp;
}

FILE* fopen(const char* name, const char* mode) {
    return fopen_then_signal("fopen", name, mode);
}

FILE* fopen64(const char* name, const char* mode) {
    return fopen_then_signal("fopen64", name, mode);
}

void* dlopen(const char* name, int flags) {
    void* (*real)(const char*, int);
    *(void**)&real = dlsym(RTLD_NEXT, "dlopen");
    const char* missing = getenv("VELDR_FAIL_DLOPEN");
    if (name != NULL && missing != NULL && *missing != '\0' && strstr(name, missing) != NULL) return NULL;
    return real(name, flags);
}
