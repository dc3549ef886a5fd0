// The cleanup signals: SIGINT, SIGTERM and SIGHUP remove every temporary
// file still pending before they end the process.
#pragma once

#include <atomic>
#include <csignal>

#include "driver/output_names.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

namespace veldr {

// Pending: one slot of the list of temporary files still pending, kept for
// the signal handler as version-control tools keep their lock files: a
// fixed list of slots, each claimed by one output while its file exists.
// Only a process that installed the handler keeps them.
struct Pending {
    std::atomic<bool> claimed{false};     // claimed: an output holds the slot
    volatile std::sig_atomic_t live = 0;  // live: name names a file that exists
    NameChar name[4096];                  // name: the temporary file's name
};

// Puts a name on the list, called with the signals held; the slot it took,
// or none where the handler is not installed, the name too long or the list full.
Pending* publish(const Name& name);

// Takes a name off the list, called with the signals held.
void withdraw(Pending*& slot);

// HoldSignals: the cleanup signals wait while a temporary file comes into
// being or moves into place, so the handler never sees it half made.
class HoldSignals {
public:
    HoldSignals();
    ~HoldSignals();
    HoldSignals(const HoldSignals&) = delete;
    HoldSignals& operator=(const HoldSignals&) = delete;

private:
#ifndef _WIN32
    sigset_t old_;  // old_: the mask before
#endif
};

}  // namespace veldr
