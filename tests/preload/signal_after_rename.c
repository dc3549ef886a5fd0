/* Loaded into the program by the tests: a rename onto a name ending in
   VELDR_SIGNAL_AFTER_RENAME raises SIGTERM just after it is done, the
   moment a signal arriving from outside could hit only by chance. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

int rename(const char* from, const char* to) {
    int (*real)(const char*, const char*);
    *(void**)&real = dlsym(RTLD_NEXT, "rename"); /* POSIX's way past ISO C's object pointers */
    const int done = real(from, to);
    const char* suffix = getenv("VELDR_SIGNAL_AFTER_RENAME");
    const size_t n = strlen(to), k = suffix != NULL ? strlen(suffix) : 0;
    if (done == 0 && k > 0 && n >= k && strcmp(to + n - k, suffix) == 0) raise(SIGTERM);
    return done;
}
