#include "pass/bands.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/positional.hpp"
#include "core/workers.hpp"
#include "pass/band_split.hpp"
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
    std::unique_ptr<std::uint8_t[]> rows;   // rows: the input rows of one chunk
    std::unique_ptr<std::uint8_t[]> out;    // out: one chunk's output rows, for a thread that writes with pwrite
    std::unique_ptr<std::uint8_t[]> other;  // other: the neighbouring chunk's row at a seam
    std::unique_ptr<std::uint8_t[]> seam;   // seam: the output row made at a seam, for pwrite
    std::unique_ptr<BandDecoder> decoder;   // decoder: this thread's own, for rows decoded in bands
};

// Seams: the map row between two chunks needs the last input row of the one
// and the first of the other, which different threads hold. The first of the
// two threads there leaves its row; the second takes it and makes the map
// row, so no input row is read or decoded twice. A seam waits only while one
// of its chunks is being done or the other is the next to be taken from
// either end, so twice the threads and two slots always suffice.
class BandPlan::Seams {
public:
    Seams(unsigned threads, std::size_t row_bytes) : row_bytes_(row_bytes), slots_(2 * std::size_t{threads} + 2) {
        for (Slot& s : slots_) s.row.reset(new std::uint8_t[row_bytes]);
    }
    void clear() {
        for (Slot& s : slots_) s.used = false;
    }
    // Meets the other chunk at seam: true, its row copied into other, where
    // it came first; else mine is left for it.
    bool meet(std::uint64_t seam, const std::uint8_t* mine, std::uint8_t* other) {
        std::lock_guard<std::mutex> hold(lock_);
        Slot* free = nullptr;
        for (Slot& s : slots_) {
            if (s.used && s.seam == seam) {
                std::memcpy(other, s.row.get(), row_bytes_);
                s.used = false;
                return true;
            }
            if (!s.used) free = &s;
        }
        free->seam = seam;
        free->used = true;
        std::memcpy(free->row.get(), mine, row_bytes_);
        return false;
    }

private:
    struct Slot {
        std::uint64_t seam = 0;               // seam: the chunk above it
        bool used = false;                    // used: the row waits for the chunk on the other side
        std::unique_ptr<std::uint8_t[]> row;  // row: the input row left there
    };
    std::size_t row_bytes_;    // row_bytes_: bytes of an input row
    std::mutex lock_;          // lock_: held while a seam is met
    std::vector<Slot> slots_;  // slots_: the seams waiting
};

#ifdef __linux__

namespace {

bool bus_handler_installed = false;          // bus_handler_installed: our SIGBUS handler has been installed once
struct sigaction bus_before {};              // bus_before: the SIGBUS handler that was in place before ours
std::mutex bus_install;                      // bus_install: held while ours is installed
thread_local sigjmp_buf* writing = nullptr;  // writing: where a bus error in this thread's mapped writes goes

extern "C" void bus_error(int sig, siginfo_t* info, void* context) {
    if (writing != nullptr) siglongjmp(*writing, 1);
    // Not a band's write: the process goes on as the handler before ours says.
    if ((bus_before.sa_flags & SA_SIGINFO) != 0 && bus_before.sa_sigaction != nullptr) {
        bus_before.sa_sigaction(sig, info, context);
    } else if (bus_before.sa_handler == SIG_IGN) {
        return;
    } else if (bus_before.sa_handler != SIG_DFL && bus_before.sa_handler != nullptr) {
        bus_before.sa_handler(sig);
    } else {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

// Whether ours is the SIGBUS handler in place now.
bool ours_in_place() {
    struct sigaction now {};
    return sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == bus_error;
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

bool install_bus_error_handler() {
    std::lock_guard<std::mutex> hold(bus_install);
    if (ours_in_place()) return true;
    // Whatever replaced ours since, or was there before the first run, is the one behind it now.
    struct sigaction sa {};
    sa.sa_sigaction = bus_error;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;  // a later run's handler must not find it blocked
    struct sigaction before {};
    if (sigaction(SIGBUS, nullptr, &before) != 0) return false;
    bus_before = before;
    if (sigaction(SIGBUS, &sa, nullptr) != 0) return false;
    bus_handler_installed = true;
    return true;
}

BandPlan::BandPlan(const BandInput& input, const FixedRows& out, unsigned threads, const BandSizes& sizes,
                   const Decision& decide)
    : in_(input),
      out_(out),
      decide_(decide),
      map_width_(input.layout.row_bytes / decide.sample_bytes - 1),
      out_rows_(input.layout.rows - 1) {
    const StoredLayout& in = in_.layout;
    const std::uint64_t input_bytes = in.stride * in.rows;
    const std::uint64_t out_stride = out_.row_stride();
    // Below the smallest input worth it, starting threads and mapping cost
    // more than they save.
    if (threads < 2 || input_bytes < sizes.min_input_bytes || map_width_ == 0) return;
    // Threads that all write with pwrite wait on the file's lock beyond three (see run()).
    if (!install_bus_error_handler()) threads = std::min(threads, pwrite_threads);
    // Chunks of about chunk_bytes of map rows, of whole bands where each is decoded once.
    const std::uint64_t rows_wanted = std::max<std::uint64_t>(1, sizes.chunk_bytes / out_stride);
    std::uint64_t decoder_bytes = 0;
    if (in_.bands != nullptr) {
        const std::uint64_t band = in_.bands->band_rows();
        chunks_ = BandSplit::of_strips(in.rows, band, in_.bands->first_band_rows(), (rows_wanted + band - 1) / band);
        decoder_bytes = in_.bands->decoder_bytes();
    } else {
        chunks_ = BandSplit::of_strips(in.rows, 1, 1, rows_wanted);
    }
    const std::uint64_t chunk_rows = chunks_.band_rows;
    // A thread's rows (stored ones with the row below), its output rows, its decoder and the seams' rows.
    const std::uint64_t per_worker =
        chunk_rows * in.stride + chunk_rows * out_stride + decoder_bytes + 4 * in.stride + out_stride;
    // The image's own decoder, which opened it, holds as much as one of the threads' does.
    threads_ = static_cast<unsigned>(std::min<std::uint64_t>(
        {threads, chunks_.count(), workers_within(bounds::max_band_buffers, decoder_bytes, per_worker)}));
    if (threads_ < 2) {
        threads_ = 0;
        return;
    }
    workers_ = new Worker[threads_];
    for (unsigned i = 0; i < threads_; ++i) {
        Worker& w = workers_[i];
        w.rows.reset(new std::uint8_t[static_cast<std::size_t>((chunk_rows + (in_.decoded() ? 0 : 1)) * in.stride)]);
        w.out.reset(new std::uint8_t[static_cast<std::size_t>(chunk_rows * out_stride)]);
        w.other.reset(new std::uint8_t[static_cast<std::size_t>(in.stride)]);
        w.seam.reset(new std::uint8_t[static_cast<std::size_t>(out_stride)]);
        if (in_.bands != nullptr) w.decoder = in_.bands->decoder();
    }
    seams_ = std::make_unique<Seams>(threads_, static_cast<std::size_t>(in.stride));
    idle_.reserve(threads_);
    given_.resize(threads_);
    // Where a decoder cannot be had, the rows are decoded in order instead.
    for (unsigned i = 0; i < threads_ && in_.bands != nullptr; ++i)
        if (!workers_[i].decoder && in_.rows != nullptr) {
            in_.bands = nullptr;
            threads_ = std::min(threads_, bounds::max_threads);
        } else if (!workers_[i].decoder) {
            threads_ = 0;
        }
}

BandPlan::~BandPlan() {
    delete[] workers_;
}

Outcome BandPlan::run(int in_fd, ByteSink& sink, const Progress* progress) {
    const int out_fd = sink.descriptor();
    const StoredLayout& in = in_.layout;
    const std::uint64_t header = out_.header_bytes(), out_stride = out_.row_stride();
    const std::uint64_t size = header + out_stride * out_rows_;
    bool on_tmpfs = false;
    if (!size_output(out_fd, size, on_tmpfs)) return Outcome::write_failed;
    // Without the bus error handler a mapped output cut short would end the
    // process: then every thread writes with pwrite.
    const bool maps = bus_handler_installed && install_bus_error_handler();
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

    // Stored rows cost nothing to read twice: each chunk of them is read with
    // the row below it and makes its seam below alone, in one write with its
    // other rows. Decoded rows, which would be decoded twice, meet at seams.
    const bool stored = !in_.decoded();
    // Chunks are taken from both ends: threads that write with pwrite take
    // them from the front, threads that fill the mapping from the back.
    // pwrite takes the file's lock, a mapping does not, but its page faults
    // cost: up to three threads all use pwrite; beyond that, on tmpfs (4 KiB
    // pages) one thread uses pwrite and the rest the mapping, and on a disk
    // (large folios) all use the mapping. On tmpfs, threads writing decoded
    // rows, a seam apart from its chunk, wait on the lock: there one thread
    // uses pwrite however few there are. Rows decoded in order are decoded
    // by the caller's thread alone, which keeps the decoder's state in its
    // own cache, each chunk into the rows of a thread waiting for one.
    const std::uint64_t chunks = chunks_.count();
    const bool in_order = in_.bands == nullptr && in_.rows != nullptr;
    const bool few = threads_ <= pwrite_threads && (stored || !on_tmpfs);
    const unsigned pwriters = !maps || few ? threads_ : on_tmpfs ? 1 : 0;
    Seams& seams = *seams_;
    seams.clear();
    std::mutex claims;
    std::condition_variable fed;                 // fed: a chunk was given, a thread waits for one, or the run ends
    std::uint64_t front = 0, back = chunks;      // chunks [front, back) are not yet taken
    std::vector<unsigned>& idle = idle_;         // idle: threads waiting to be given a chunk decoded in order
    std::vector<std::uint64_t>& given = given_;  // given: the chunk given to each thread, or chunks for none
    idle.clear();
    given.assign(threads_, chunks);
    bool fed_all = false;        // fed_all: every chunk decoded in order was given
    std::uint64_t finished = 0;  // finished: chunks written so far
    std::atomic<bool> failed{false};
    Outcome failure = Outcome::converted;  // failure: the first failure, under claims
    const auto fail = [&](Outcome o) {
        std::lock_guard<std::mutex> hold(claims);
        if (!failed.load()) failure = o;
        failed.store(true);
        fed.notify_all();
    };
    const auto claim = [&](bool from_front, unsigned i, std::uint64_t& c) {
        std::unique_lock<std::mutex> hold(claims);
        if (!in_order) {
            if (front == back || failed.load()) return false;
            c = from_front ? front++ : --back;
            return true;
        }
        idle.push_back(i);
        fed.notify_all();
        fed.wait(hold, [&] { return given[i] != chunks || fed_all || failed.load(); });
        if (given[i] == chunks || failed.load()) return false;
        c = given[i];
        given[i] = chunks;
        return true;
    };
    // Brings the input rows [r0, r0 + n) of a chunk into w.rows, and for
    // stored rows the one below, where there is one.
    const auto fetch = [&](Worker& w, std::uint64_t r0, std::uint64_t n) {
        if (w.decoder) return w.decoder->decode(r0, static_cast<std::size_t>(n), w.rows.get(), in.stride);
        if (r0 + n < in.rows) ++n;
        // The last row of the file may lack its padding.
        const std::size_t bytes = static_cast<std::size_t>((n - 1) * in.stride + in.row_bytes);
        const bool read = read_at(in_fd, w.rows.get(), bytes, in.offset + r0 * in.stride) == bytes;
        return read ? Outcome::converted : Outcome::read_failed;
    };
    std::atomic<std::uint64_t>& rows_done = rows_done_;
    rows_done.store(0);
    const std::size_t width = static_cast<std::size_t>(map_width_);
    const auto make = [&](const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out) {
        decide_(upper, lower, out, width);
        out_.finish_row(out);
    };
    // Writes the map rows of chunk c, whose input rows are in w.rows; false on a failure, said by fail().
    const auto write_chunk = [&](Worker& w, std::uint64_t c, bool by_pwrite) {
        const std::uint64_t r0 = chunks_.start(c), n = chunks_.start(c + 1) - r0;
        const bool last = c + 1 == chunks;
        // Map rows [r0, r0 + inner) lie within the chunk; the one below, on
        // the seam with the next chunk, is this chunk's to write where the
        // next chunk came first.
        const std::uint64_t inner = n - 1, span_rows = last ? inner : n;
        const std::uint64_t out_begin = header + r0 * out_stride;
        const Span span = pages_of(map, out_begin, out_begin + span_rows * out_stride);
        if (!by_pwrite && on_tmpfs && span_rows > 0 && madvise(span.at, span.length, MADV_POPULATE_WRITE) != 0) {
            fail(Outcome::write_failed);
            return false;
        }
        std::uint8_t* const dst = by_pwrite ? w.out.get() : map + out_begin;
        const std::uint8_t* const rows = w.rows.get();
        for (std::uint64_t i = 0; i < inner; ++i)
            make(rows + i * in.stride, rows + (i + 1) * in.stride, dst + i * out_stride);
        std::uint64_t made = inner;
        // The seam below: its map row is the last of this chunk's span.
        const std::uint8_t* const bottom = rows + inner * in.stride;
        if (!last && stored) {
            make(bottom, bottom + in.stride, dst + inner * out_stride);
            ++made;
        } else if (!last && seams.meet(c, bottom, w.other.get())) {
            make(bottom, w.other.get(), dst + inner * out_stride);
            ++made;
        }
        if (by_pwrite && made > 0 &&
            !sink.write_at(out_begin, w.out.get(), static_cast<std::size_t>(made * out_stride))) {
            fail(Outcome::write_failed);
            return false;
        }
        // The seam above: its map row is the last of the chunk above's span.
        if (c > 0 && !stored && seams.meet(c - 1, rows, w.other.get())) {
            const std::uint64_t at = header + (r0 - 1) * out_stride;
            std::uint8_t* const row = by_pwrite ? w.seam.get() : map + at;
            make(w.other.get(), rows, row);
            if (by_pwrite && !sink.write_at(at, row, static_cast<std::size_t>(out_stride))) {
                fail(Outcome::write_failed);
                return false;
            }
            ++made;
        }
        // Written pages stay in the page cache; the process need not keep them.
        if (!by_pwrite && span_rows > 0) madvise(span.at, span.length, MADV_DONTNEED);
        rows_done += made;
        std::lock_guard<std::mutex> hold(claims);
        ++finished;
        fed.notify_all();
        return true;
    };
    // The caller's thread tells progress of every chunk written, its own and
    // the other threads', so that it hears of each however the threads share
    // them; to the end, it waits for the last.
    std::uint64_t told = 0;  // told: chunks progress has heard of
    const auto tell = [&](bool to_end) {
        std::unique_lock<std::mutex> hold(claims);
        for (;;) {
            for (; told < finished && !failed.load(); ++told) {
                hold.unlock();
                if (!(*progress)(rows_done.load(), out_rows_)) fail(Outcome::interrupted);
                hold.lock();
            }
            if (!to_end || failed.load() || told == chunks) return;
            fed.wait(hold);
        }
    };
    // A thread that takes chunks until none is left.
    const auto work = [&](unsigned i, bool by_pwrite, bool tells) {
        Worker& w = workers_[i];
        for (std::uint64_t c; claim(by_pwrite || pwriters == 0, i, c);) {
            if (!in_order) {
                const Outcome fetched = fetch(w, chunks_.start(c), chunks_.start(c + 1) - chunks_.start(c));
                if (fetched != Outcome::converted) {
                    fail(fetched);
                    return;
                }
            }
            if (!write_chunk(w, c, by_pwrite)) return;
            if (tells) tell(false);
        }
        if (tells) tell(true);
    };
    // The caller's thread, for rows decoded in order: each chunk decoded into
    // the rows of a thread waiting for one, or where none waits, into its own
    // and written here (as when no other thread could be started).
    const auto feed = [&](bool by_pwrite, bool tells) {
        for (std::uint64_t c = 0; c < chunks && !failed.load(); ++c) {
            unsigned k = 0;
            {
                std::lock_guard<std::mutex> hold(claims);
                if (!idle.empty()) {
                    k = idle.back();
                    idle.pop_back();
                }
            }
            const std::uint64_t r0 = chunks_.start(c);
            in_.rows->fill(workers_[k].rows.get(), static_cast<std::size_t>(chunks_.start(c + 1) - r0));
            const Outcome o = in_.rows->status();
            if (o != Outcome::converted) {
                fail(o);
                break;
            }
            if (k == 0) {
                if (!write_chunk(workers_[0], c, by_pwrite)) break;
            } else {
                std::lock_guard<std::mutex> hold(claims);
                given[k] = c;
                fed.notify_all();
            }
            if (tells && !(*progress)(rows_done.load(), out_rows_)) fail(Outcome::interrupted);
        }
        std::lock_guard<std::mutex> hold(claims);
        fed_all = true;
        fed.notify_all();
    };
    // Fewer threads than planned share the work: a worker run late finds every chunk taken.
    run_on_workers(threads_, threads_, [&](unsigned i) {
        sigjmp_buf here;
        writing = &here;
        if (sigsetjmp(here, 0) != 0) {  // the output was cut short under the run
            fail(Outcome::write_failed);
        } else if (in_order && i == 0) {
            feed(i < pwriters, progress != nullptr);
        } else {
            work(i, i < pwriters, i == 0 && progress != nullptr);
        }
        writing = nullptr;
    });
    // The caller's thread may have found every chunk taken: it tells the end all the same.
    if (!failed.load() && progress != nullptr && !(*progress)(rows_done.load(), out_rows_)) fail(Outcome::interrupted);
    const bool unmapped = !maps || munmap(map, static_cast<std::size_t>(size)) == 0;
    sink.mapped_up_to(size);
    if (failed.load() && failure != Outcome::write_failed) return failure;
    // Whatever the format keeps behind the last row is read, and checked, too.
    if (!failed.load() && in_.decoded()) {
        if (in_.rows != nullptr) in_.rows->finish();
        const Outcome after = in_.rows != nullptr ? in_.rows->status() : Outcome::converted;
        if (after != Outcome::converted) return after;
    }
    // A file cut short under the run, and grown again by later writes, has holes.
    struct stat st {};
    const bool whole = fstat(out_fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
    return !failed.load() && unmapped && whole ? Outcome::converted : Outcome::write_failed;
}

#else

bool install_bus_error_handler() {
    return false;
}

BandPlan::BandPlan(const BandInput& input, const FixedRows& out, unsigned, const BandSizes&, const Decision& decide)
    : in_(input), out_(out), decide_(decide) {}

BandPlan::~BandPlan() {}

Outcome BandPlan::run(int, ByteSink&, const Progress*) {
    return Outcome::write_failed;  // never planned
}

#endif

}  // namespace veldr
