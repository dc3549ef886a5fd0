// The process's one pool of worker threads, and the tasks a run hands it.
#pragma once

#include <functional>
#include <memory>

namespace veldr {

// Tasks: work handed to the process's one pool of worker threads, at most
// limit tasks of the group running at once, the caller's thread among them
// while it waits. The pool holds a thread for every CPU the process may use
// but the caller's (within bounds::max_decoding_threads in all), started as
// work first needs them and kept for the runs after, so that a run has no
// more threads than its CPUs and the caller's however many of its parts
// hand out work. A task that waits for other tasks does so through
// wait_until(), which runs waiting tasks of its group meanwhile: work is
// never stuck behind busy workers.
class Tasks {
public:
    // first: the group's tasks start before those of groups without it, for
    // work the rest waits for in order (rows read or decoded ahead of the pass).
    explicit Tasks(unsigned limit, bool first = false);
    // Drops the tasks not yet started and waits for the ones running.
    ~Tasks();
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    // Hands task to the pool, to run after the group's tasks handed in before
    // it have started. Throws std::bad_alloc.
    void submit(std::function<void()> task);
    // Returns once done() holds, running waiting tasks of the group on the
    // calling thread meanwhile where no worker will: none of the group's
    // runs, or every worker is busy. done() is asked under the pool's lock, once
    // at first and again after each of the group's tasks ends: what it reads
    // is written by tasks before they end, or through atomics.
    void wait_until(const std::function<bool()>& done);
    // The same, but the calling thread runs waiting tasks of the group
    // beside the workers, on top of their limit, for a caller whose own work
    // is the group's: a group of limit - 1 with such a caller runs limit at once.
    void work_until(const std::function<bool()>& done);
    // Returns once every task handed in has ended.
    void wait_all();
    // The tasks not yet started are dropped.
    void drop_waiting();

    struct Group;

private:
    void wait(const std::function<bool()>& done, bool alongside);

    std::unique_ptr<Group> g_;  // g_: the group's queue and counts, known to the pool
};

// Runs work(0) to work(n - 1), at most limit at once, work(0) on the
// caller's thread and the rest as tasks of the pool; where no worker is
// free, the caller runs them itself after its own. Returns once every one
// has returned.
void run_on_workers(unsigned n, unsigned limit, const std::function<void(unsigned)>& work);

}  // namespace veldr
