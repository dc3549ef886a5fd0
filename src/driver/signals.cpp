#include "driver/signals.hpp"

#include "driver/output.hpp"
#include "driver/platform_files.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace veldr {
namespace {

// The cleanup signals: each would end the process with the temporary file left behind.
#ifdef _WIN32
const int cleanup_signals[] = {SIGINT, SIGTERM};
#else
const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
#endif

bool handler_installed = false;  // handler_installed: install_signal_cleanup has run
Pending pending[16];             // pending: the list of temporary files, for the handler

#ifndef _WIN32
// The thread that installed the handler, and makes and commits the outputs.
pthread_t cleanup_thread;
#endif

extern "C" void remove_temps_and_die(int sig) {
#ifndef _WIN32
    // The signals are held only on the thread making a temporary file: a
    // signal caught on a helper waits for that thread, or it could end the
    // process between the file's making and its name's listing.
    if (!pthread_equal(pthread_self(), cleanup_thread)) {
        pthread_kill(cleanup_thread, sig);
        return;
    }
#endif
    for (Pending& p : pending)
        if (p.live) remove_name(p.name);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

Pending* publish(const Name& name) {
    if (!handler_installed || name.size() >= sizeof pending[0].name / sizeof(NameChar)) return nullptr;
    for (Pending& p : pending) {
        if (p.claimed.exchange(true)) continue;
        name.copy(p.name, name.size());
        p.name[name.size()] = 0;
        p.live = 1;
        return &p;
    }
    return nullptr;
}

void withdraw(Pending*& slot) {
    if (slot == nullptr) return;
    slot->live = 0;
    slot->claimed.store(false);
    slot = nullptr;
}

#ifdef _WIN32

HoldSignals::HoldSignals() {}
HoldSignals::~HoldSignals() {}

void install_signal_cleanup() {
    handler_installed = true;
    for (int sig : cleanup_signals) std::signal(sig, remove_temps_and_die);
}

#else

HoldSignals::HoldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

HoldSignals::~HoldSignals() {
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void install_signal_cleanup() {
    handler_installed = true;
    cleanup_thread = pthread_self();
    for (int sig : cleanup_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup, background jobs
        struct sigaction sa {};
        sa.sa_handler = remove_temps_and_die;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

#endif

void with_signals_held(const std::function<void()>& puts) {
    HoldSignals hold;
    puts();
}

}  // namespace veldr
