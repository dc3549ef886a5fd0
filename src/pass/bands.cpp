#include "pass/bands.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/cpu.hpp"
#include "core/positional.hpp"
#include "pass/trace.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#endif

namespace veldr {

namespace {

// map_alignment: the mapping starts on a 2 MiB boundary, where a large page can.
constexpr std::uint64_t map_alignment = std::uint64_t{2} << 20;

// pwrite_threads: the most threads that gain when all write with pwrite.
constexpr unsigned pwrite_threads = 3;

}  // namespace

// Worker: one thread's buffers, left uninitialised: a page costs nothing
// until a thread first uses it, and the out buffer of a thread that fills
// the mapping is never used.
struct BandPlan::Worker {
    std::unique_ptr<std::uint8_t[]> rows;  // rows: the input rows of one chunk and the row below it
    std::unique_ptr<std::uint8_t[]> out;   // out: one chunk's output rows, for a thread that writes with pwrite
};

#ifdef __linux__

namespace {

bool bus_handler_installed = false;          // bus_handler_installed: install_bus_error_handler has run
thread_local sigjmp_buf* writing = nullptr;  // writing: where a bus error in this thread's mapped writes goes

extern "C" void bus_error(int sig) {
    if (writing != nullptr) siglongjmp(*writing, 1);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Gives the output its size and its blocks. On tmpfs, where reserving is
// serial and slow, only the size is set: each chunk's pages are made
// writable before use instead, which reports a full file system as an error.
bool size_output(int fd, std::uint64_t size, bool& on_tmpfs) {
    struct statfs fs {};
    on_tmpfs = fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    if (!on_tmpfs && fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return true;
    if (!on_tmpfs && errno != EOPNOTSUPP) return false;  // a full disk, a file size limit
    return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// Maps the output on a 2 MiB boundary, so the kernel may use large pages.
std::uint8_t* map_output(int fd, std::uint64_t size) {
    const std::size_t n = static_cast<std::size_t>(size);
    void* room = mmap(nullptr, n + map_alignment, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(room);
    const std::uintptr_t aligned = (base + map_alignment - 1) / map_alignment * map_alignment;
    void* map = mmap(reinterpret_cast<void*>(aligned), n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (aligned != base) munmap(room, aligned - base);
    const std::uintptr_t end = aligned + n, room_end = base + n + map_alignment;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t tail = (end + page - 1) / page * page;
    if (tail < room_end) munmap(reinterpret_cast<void*>(tail), room_end - tail);
    if (map == MAP_FAILED) {
        munmap(reinterpret_cast<void*>(aligned), tail - aligned);
        return nullptr;
    }
    madvise(map, n, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(map);
}

// The page-aligned span around [begin, end) of the mapping.
struct Span {
    void* at;
    std::size_t length;
};
Span pages_of(std::uint8_t* map, std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t first = begin / page * page;
    return Span{map + first, static_cast<std::size_t>(end - first)};
}

}  // namespace

void install_bus_error_handler() {
    struct sigaction sa {};
    sa.sa_handler = bus_error;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;  // a later run's handler must not find it blocked
    if (sigaction(SIGBUS, &sa, nullptr) == 0) bus_handler_installed = true;
}

BandPlan::BandPlan(const StoredLayout& input, const FixedRows& out, unsigned threads, const BandSizes& sizes,
                   const Decision& decide)
    : in_(input),
      out_(out),
      decide_(decide),
      map_width_(input.row_bytes / decide.sample_bytes - 1),
      out_rows_(input.rows - 1) {
    const std::uint64_t input_bytes = in_.stride * in_.rows;
    const std::uint64_t out_stride = out_.row_stride();
    // Below the smallest input worth it, starting threads and mapping cost
    // more than they save.
    if (threads < 2 || input_bytes < sizes.min_input_bytes || map_width_ == 0) return;
    // Threads that all write with pwrite wait on the file's lock beyond three (see run()).
    if (!bus_handler_installed) threads = std::min(threads, pwrite_threads);
    chunk_rows_ = std::max<std::uint64_t>(1, sizes.chunk_bytes / out_stride);
    const std::uint64_t chunks = (out_rows_ + chunk_rows_ - 1) / chunk_rows_;
    const std::uint64_t per_worker = (chunk_rows_ + 1) * in_.stride + chunk_rows_ * out_stride;
    threads_ = static_cast<unsigned>(
        std::min<std::uint64_t>({threads, bounds::max_threads, chunks, bounds::max_band_buffers / per_worker}));
    if (threads_ < 2) {
        threads_ = 0;
        return;
    }
    workers_ = new Worker[threads_];
    for (unsigned i = 0; i < threads_; ++i) {
        workers_[i].rows.reset(new std::uint8_t[static_cast<std::size_t>((chunk_rows_ + 1) * in_.stride)]);
        workers_[i].out.reset(new std::uint8_t[static_cast<std::size_t>(chunk_rows_ * out_stride)]);
    }
}

BandPlan::~BandPlan() {
    delete[] workers_;
}

Outcome BandPlan::run(int in_fd, ByteSink& sink, const Progress* progress) {
    const int out_fd = sink.descriptor();
    const std::uint64_t header = out_.header_bytes(), out_stride = out_.row_stride();
    const std::uint64_t size = header + out_stride * out_rows_;
    bool on_tmpfs = false;
    if (!size_output(out_fd, size, on_tmpfs)) return Outcome::write_failed;
    // Without the bus error handler a mapped output cut short would end the
    // process: a library caller's threads all write with pwrite.
    const bool maps = bus_handler_installed;
    std::uint8_t* map = nullptr;
    if (maps) {
        map = map_output(out_fd, size);
        if (map == nullptr) return Outcome::write_failed;
        if (on_tmpfs && madvise(map, static_cast<std::size_t>(header), MADV_POPULATE_WRITE) != 0) {
            munmap(map, static_cast<std::size_t>(size));
            return Outcome::write_failed;
        }
        out_.write_header(map);
    } else {
        std::vector<std::uint8_t> head(static_cast<std::size_t>(header));
        out_.write_header(head.data());
        if (!sink.write_at(0, head.data(), head.size())) return Outcome::write_failed;
    }

    // Chunks are taken from both ends: threads that write with pwrite take
    // them from the front, threads that fill the mapping from the back.
    // pwrite takes the file's lock, a mapping does not, but its page faults
    // cost: up to three threads all use pwrite; beyond that, on tmpfs (4 KiB
    // pages) one thread uses pwrite and the rest the mapping, and on a disk
    // (large folios) all use the mapping.
    const std::uint64_t chunks = (out_rows_ + chunk_rows_ - 1) / chunk_rows_;
    const unsigned pwriters = !maps || threads_ <= pwrite_threads ? threads_ : on_tmpfs ? 1 : 0;
    std::mutex claims;
    std::uint64_t front = 0, back = chunks;  // chunks [front, back) are not yet taken
    const auto claim = [&](bool from_front, std::uint64_t& c) {
        std::lock_guard<std::mutex> hold(claims);
        if (front == back) return false;
        c = from_front ? front++ : --back;
        return true;
    };
    std::atomic<int> failure{0};  // 0, or the first failure: 1 a write, 2 a read, 3 told to stop
    std::atomic<std::uint64_t> rows_done{0};
    const auto work = [&](Worker& w, bool by_pwrite, bool tells) {
        sigjmp_buf here;
        writing = &here;
        if (sigsetjmp(here, 0) != 0) {  // the output was cut short under the run
            failure.store(1);
            writing = nullptr;
            return;
        }
        for (std::uint64_t c; failure.load(std::memory_order_relaxed) == 0 && claim(by_pwrite || pwriters == 0, c);) {
            const std::uint64_t r0 = c * chunk_rows_, rows = std::min(chunk_rows_, out_rows_ - r0);
            // One input row more than the output rows; the last row of the file may lack its padding.
            const std::uint64_t in_begin = in_.offset + r0 * in_.stride;
            const std::size_t in_bytes = static_cast<std::size_t>(rows * in_.stride + in_.row_bytes);
            if (read_at(in_fd, w.rows.get(), in_bytes, in_begin) != in_bytes) {
                failure.store(2);
                break;
            }
            const std::uint64_t out_begin = header + r0 * out_stride;
            const std::size_t out_bytes = static_cast<std::size_t>(rows * out_stride);
            const Span span = pages_of(map, out_begin, out_begin + out_bytes);
            if (!by_pwrite && on_tmpfs && madvise(span.at, span.length, MADV_POPULATE_WRITE) != 0) {
                failure.store(1);
                break;
            }
            std::uint8_t* const dst = by_pwrite ? w.out.get() : map + out_begin;
            for (std::uint64_t i = 0; i < rows; ++i) {
                std::uint8_t* out = dst + i * out_stride;
                const std::uint8_t* upper = w.rows.get() + i * in_.stride;
                decide_(upper, upper + in_.stride, out, static_cast<std::size_t>(map_width_));
                out_.finish_row(out);
            }
            if (by_pwrite && !sink.write_at(out_begin, w.out.get(), out_bytes)) {
                failure.store(1);
                break;
            }
            // Written pages stay in the page cache; the process need not keep them.
            if (!by_pwrite) madvise(span.at, span.length, MADV_DONTNEED);
            const std::uint64_t done = rows_done += rows;
            if (tells && !(*progress)(done, out_rows_)) failure.store(3);
        }
        writing = nullptr;
    };
    // Fewer threads than planned share the work: a worker run late finds every chunk taken.
    run_on_threads(threads_, [&](unsigned i) { work(workers_[i], i < pwriters, i == 0 && progress != nullptr); });
    // The caller's thread may have found every chunk taken: it tells the end all the same.
    if (failure.load() == 0 && progress != nullptr && !(*progress)(rows_done.load(), out_rows_)) failure.store(3);
    const bool unmapped = !maps || munmap(map, static_cast<std::size_t>(size)) == 0;
    sink.mapped_up_to(size);
    if (failure.load() == 2) return Outcome::read_failed;
    if (failure.load() == 3) return Outcome::interrupted;
    // A file cut short under the run, and grown again by later writes, has holes.
    struct stat st {};
    const bool whole = fstat(out_fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
    return failure.load() == 0 && unmapped && whole ? Outcome::converted : Outcome::write_failed;
}

#else

void install_bus_error_handler() {}

BandPlan::BandPlan(const StoredLayout& input, const FixedRows& out, unsigned, const BandSizes&, const Decision& decide)
    : in_(input), out_(out), decide_(decide) {}

BandPlan::~BandPlan() {}

Outcome BandPlan::run(int, ByteSink&, const Progress*) {
    return Outcome::write_failed;  // never planned
}

#endif

}  // namespace veldr
