#include "core/workers.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/cpu.hpp"
#include "core/limits.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace veldr {

struct Pool;

// Queue: tasks in the order handed in, in a ring that grows as they are
// handed in and never shrinks, so that a worker taking one frees nothing. A
// worker's first free, or allocation, would give it an arena of the
// allocator's, whose mapping waits for every page fault of the run's other
// threads to end and holds up every later one meanwhile; the tasks' own
// callables fit in a std::function as they stand.
class Queue {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    void push(std::function<void()> task) {
        if (count_ == ring_.size()) {
            std::vector<std::function<void()>> larger(std::max<std::size_t>(8, 2 * ring_.size()));
            for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
            ring_.swap(larger);
            head_ = 0;
        }
        ring_[(head_ + count_) % ring_.size()] = std::move(task);
        ++count_;
    }
    std::function<void()> pop() {
        std::function<void()> task = std::move(ring_[head_]);
        ring_[head_] = nullptr;
        head_ = (head_ + 1) % ring_.size();
        --count_;
        return task;
    }
    void clear() {
        while (!empty()) pop();
    }

private:
    std::vector<std::function<void()>> ring_;  // ring_: room for the tasks
    std::size_t head_ = 0;                     // head_: where the first task lies
    std::size_t count_ = 0;                    // count_: tasks held
};

struct Tasks::Group {
    Pool* pool = nullptr;             // pool: the pool the group's tasks go to
    Queue waiting;                    // waiting: tasks not yet started, in the order handed in
    unsigned limit = 1;               // limit: the most of the group's tasks running at once
    unsigned running = 0;             // running: the group's tasks running now, but those below
    unsigned beside = 0;              // beside: the tasks callers do beside the workers, on top of the limit
    std::condition_variable changed;  // changed: a task of the group ended, or the waiting were dropped
    unsigned waiters = 0;             // waiters: threads waiting on changed
    bool first = false;               // first: its tasks start before those of groups without it
    bool runnable() const { return !waiting.empty() && running < limit; }
};

// Pool: the worker threads and the groups whose tasks they run. Its threads
// wait for work for the rest of the process and are never joined.
struct Pool {
    std::mutex lock;                    // lock: guards everything here and in every group
    std::condition_variable work;       // work: a group may have a task to start
    std::vector<Tasks::Group*> groups;  // groups: the groups alive, taken in turn
    std::size_t next = 0;               // next: the group looked at first for the next task
    unsigned workers = 0;               // workers: threads started
    unsigned idle = 0;                  // idle: threads waiting for work

    // A group with a task that may start, those that go first first, each
    // kind in turn; null where none has. Under lock.
    Tasks::Group* runnable() {
        for (const bool first : {true, false})
            for (std::size_t i = 0; i < groups.size(); ++i) {
                Tasks::Group* g = groups[(next + i) % groups.size()];
                if (g->first == first && g->runnable()) {
                    next = (next + i + 1) % groups.size();
                    return g;
                }
            }
        return nullptr;
    }

    // Starts g's first waiting task and runs it on this thread, beside the
    // workers or as one of them; held is the pool's lock, held again after.
    static void run_first(Tasks::Group& g, std::unique_lock<std::mutex>& held, bool beside = false) {
        std::function<void()> task = g.waiting.pop();
        unsigned& count = beside ? g.beside : g.running;
        ++count;
        held.unlock();
        task();
        task = nullptr;  // what the task holds goes before the group may
        held.lock();
        --count;
        if (g.waiters > 0) g.changed.notify_all();
    }

    void serve() {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            Tasks::Group* g = runnable();
            if (g == nullptr) {
                ++idle;
                work.wait(held);
                --idle;
                continue;
            }
            // Whatever the group has left, this thread takes next: no other need wake.
            run_first(*g, held);
        }
    }

    // One more thread where every one is busy, the groups have tasks for
    // it, and the CPUs allow it. Under lock. A thread too many costs its
    // making, in the middle of a run: its stack's mapping waits for every
    // page fault of the run's threads to end, and holds up every later one.
    void grow() {
        if (idle > 0) return;
        std::size_t wanted = 0;
        for (const Tasks::Group* g : groups) wanted += std::min<std::size_t>(g->limit, g->running + g->waiting.size());
        if (workers >= wanted || workers + 1 >= decoding_threads()) return;
        try {
            std::thread(&Pool::serve, this).detach();
            ++workers;
        } catch (const std::system_error&) {
            // No thread to be had: the groups' callers run their tasks themselves.
        }
    }
};

namespace {

// The process's pool; a child forked from a process with one starts its own,
// as the threads of the parent's are not there.
Pool& pool() {
    static Pool* one = nullptr;
#ifndef _WIN32
    static pid_t owner = 0;
    static std::mutex making;
    std::lock_guard<std::mutex> hold(making);
    if (one == nullptr || owner != getpid()) {
        one = new Pool;  // the parent's, in a forked child, is left as it was
        owner = getpid();
    }
#else
    static std::once_flag made;
    std::call_once(made, [] { one = new Pool; });
#endif
    return *one;
}

}  // namespace

Tasks::Tasks(unsigned limit, bool first) : g_(std::make_unique<Group>()) {
    g_->limit = std::max(1u, limit);
    g_->first = first;
    g_->pool = &pool();
    Pool& p = *g_->pool;
    std::lock_guard<std::mutex> held(p.lock);
    p.groups.push_back(g_.get());
}

Tasks::~Tasks() {
    Pool& p = *g_->pool;
    std::unique_lock<std::mutex> held(p.lock);
    g_->waiting.clear();
    ++g_->waiters;
    g_->changed.wait(held, [&] { return g_->running + g_->beside == 0; });
    --g_->waiters;
    p.groups.erase(std::find(p.groups.begin(), p.groups.end(), g_.get()));
    p.next = 0;
}

void Tasks::submit(std::function<void()> task) {
    Pool& p = *g_->pool;
    {
        std::lock_guard<std::mutex> held(p.lock);
        g_->waiting.push(std::move(task));
        // A group at its limit starts the task as one of its own ends, on that task's thread.
        if (g_->running >= g_->limit) return;
        p.grow();
    }
    // Told with the lock let go, so that the worker woken does not wait for it.
    p.work.notify_one();
}

void Tasks::wait_until(const std::function<bool()>& done) {
    wait(done, false);
}

void Tasks::work_until(const std::function<bool()>& done) {
    wait(done, true);
}

void Tasks::wait(const std::function<bool()>& done, bool alongside) {
    Pool& p = *g_->pool;
    std::unique_lock<std::mutex> held(p.lock);
    while (!done()) {
        // Waiting, the caller runs a task of its group where no worker will:
        // none of the group's runs, or none of the pool's is free. Where one
        // is, the caller, often the one that makes the group's work, is back
        // to making it sooner by leaving the task to the worker.
        const bool no_worker = g_->running == 0 || (g_->running < g_->limit && p.idle == 0);
        if (!g_->waiting.empty() && (alongside || no_worker)) {
            Pool::run_first(*g_, held, alongside);
        } else {
            ++g_->waiters;
            g_->changed.wait(held);
            --g_->waiters;
        }
    }
}

void Tasks::wait_all() {
    wait_until([&] { return g_->waiting.empty() && g_->running + g_->beside == 0; });
}

void Tasks::drop_waiting() {
    Pool& p = *g_->pool;
    std::lock_guard<std::mutex> held(p.lock);
    g_->waiting.clear();
    g_->changed.notify_all();
}

void run_on_workers(unsigned n, unsigned limit, const std::function<void(unsigned)>& work) {
    if (n == 0) return;
    Tasks tasks(limit > 1 ? limit - 1 : 1);
    for (unsigned i = 1; i < n; ++i) tasks.submit([&work, i] { work(i); });
    work(0);
    tasks.wait_all();
}

}  // namespace veldr
