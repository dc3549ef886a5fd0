#include "pass/bands.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/workers.hpp"
#include "pass/band_split.hpp"
#include "pass/trace.hpp"

namespace veldr {

namespace {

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
    std::unique_ptr<BandDecoder> decoder;   // decoder: this worker's own, for rows decoded in bands
    std::uint64_t chunk = 0;                // chunk: the chunk decoded in order into rows, to be written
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
    void free_all() {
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
    if (sizes.guard_mappings == nullptr || !sizes.guard_mappings()) threads = std::min(threads, pwrite_threads);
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
    // Where a decoder cannot be had, the rows are decoded in order instead.
    for (unsigned i = 0; i < threads_ && in_.bands != nullptr; ++i)
        if (!workers_[i].decoder && in_.rows != nullptr) {
            in_.bands = nullptr;
            threads_ = std::min(threads_, bounds::max_threads);
        } else if (!workers_[i].decoder) {
            threads_ = 0;
        }
    for (unsigned i = threads_; i > 0; --i) free_.push_back(i - 1);
}

BandPlan::~BandPlan() {
    delete[] workers_;
}

// Run: one run of the plan: which chunks are taken, which workers' buffers
// are free, what has failed, and how far the chunks have come.
struct BandPlan::Run {
    Run(BandPlan& plan, RandomAccess* stored_input, BandOutput& output, std::uint8_t* map, bool on_tmpfs, bool maps);

    // Hands chunks to tasks, a chunk each, so that twice as many as there are workers wait or run.
    void hand_out(Tasks& tasks);
    // The caller's part for rows decoded in order: each chunk decoded here,
    // which keeps the decoder's state in this thread's cache, into a free
    // worker's rows, and handed to a task to be written.
    void feed(Tasks& tasks, const Progress* progress);
    // The caller runs the chunks' tasks beside the workers until the last
    // is written, telling progress once for every chunk written.
    void work_to_the_end(Tasks& tasks, const Progress* progress);
    // Tells progress, where set, of the chunks written since it was last told.
    void tell_written(const Progress* progress);
    void fail(Outcome o);

    // The task of one chunk: it takes a free worker's buffers and a chunk, from
    // the front for a worker that writes with pwrite, else from the back;
    // false where none was left to take.
    bool take_and_write();
    // Writes chunk c with the rows in worker i's buffers, fetched first where fetch is true.
    void write_with(unsigned i, std::uint64_t c, bool fetch);
    // Brings the input rows of chunk c into w.rows, and for stored rows the one below, where there is one.
    Outcome fetch(Worker& w, std::uint64_t c);
    // Relabels the input rows of chunk c in w.rows as the decision asks.
    void relabel(Worker& w, std::uint64_t c) const;
    // Writes the map rows of chunk c, whose input rows are in w.rows; false on a failure, said by fail().
    bool write_chunk(Worker& w, std::uint64_t c, bool by_pwrite);
    void make(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out) const;
    // A free worker's buffers, taken; where none is free, waits, and false where the run has failed meanwhile.
    bool take_worker(Tasks& tasks, unsigned& i);
    void give_worker(unsigned i);

    BandPlan& plan;
    const StoredLayout& in;
    RandomAccess* stored_input;              // stored_input: the input file, where its rows are stored
    BandOutput& output;                      // output: the map's file
    std::uint8_t* map;                       // map: the output mapped, or null where every thread writes with pwrite
    bool on_tmpfs;                           // on_tmpfs: the output is in a memory file system
    std::uint64_t header;                    // header: the output's header bytes
    std::uint64_t out_stride;                // out_stride: bytes of a map row
    std::uint64_t chunks;                    // chunks: chunks in all
    bool stored;                             // stored: the rows are read from the input file
    bool in_order;                           // in_order: the rows are decoded in order, on the caller's thread
    unsigned pwriters;                       // pwriters: workers 0 to pwriters - 1 write with pwrite
    std::mutex lock;                         // lock: guards the claims, the free workers and the failure
    std::uint64_t front = 0;                 // front: chunks [front, back) are not yet taken
    std::uint64_t back = 0;                  // back: see front
    std::vector<unsigned> free;              // free: the workers whose buffers no task holds
    std::atomic<unsigned> free_count{0};     // free_count: the size of free, for a wait that holds no lock of the run's
    std::condition_variable given;           // given: a worker's buffers were given back, or the run failed
    Outcome failure = Outcome::converted;    // failure: the first failure
    std::atomic<bool> failed{false};         // failed: something failed, or progress said to stop
    std::atomic<std::uint64_t> finished{0};  // finished: chunks written
    std::uint64_t told = 0;                  // told: chunks progress has been told of, on the caller's thread
    std::uint64_t handed = 0;                // handed: chunks handed to tasks, on the caller's thread
};

BandPlan::Run::Run(BandPlan& p, RandomAccess* input, BandOutput& to, std::uint8_t* mapped, bool tmpfs, bool maps)
    : plan(p),
      in(p.in_.layout),
      stored_input(input),
      output(to),
      map(mapped),
      on_tmpfs(tmpfs),
      header(p.out_.header_bytes()),
      out_stride(p.out_.row_stride()),
      chunks(p.chunks_.count()),
      // Stored rows cost nothing to read twice: each chunk of them is read
      // with the row below it and makes its seam below alone, in one write
      // with its other rows. Decoded rows, which would be decoded twice, meet at seams.
      stored(!p.in_.decoded()),
      in_order(p.in_.bands == nullptr && p.in_.rows != nullptr),
      back(chunks),
      free(p.free_),
      free_count(static_cast<unsigned>(p.free_.size())) {
    // Chunks are taken from both ends: workers that write with pwrite take
    // them from the front, workers that fill the mapping from the back.
    // pwrite takes the file's lock, a mapping does not, but its page faults
    // cost: up to three workers all use pwrite; beyond that, on tmpfs (4 KiB
    // pages) one worker uses pwrite and the rest the mapping, and on a disk
    // (large folios) all use the mapping. On tmpfs, workers writing decoded
    // rows, a seam apart from its chunk, wait on the lock: there one worker
    // uses pwrite however few there are.
    const unsigned threads = p.threads_;
    const bool few = threads <= pwrite_threads && (stored || !on_tmpfs);
    pwriters = !maps || few ? threads : on_tmpfs ? 1 : 0;
    p.seams_->free_all();
    p.rows_done_.store(0);
}

void BandPlan::Run::fail(Outcome o) {
    std::lock_guard<std::mutex> hold(lock);
    if (!failed.load()) failure = o;
    failed.store(true);
    given.notify_all();
}

bool BandPlan::Run::take_worker(Tasks& tasks, unsigned& i) {
    tasks.wait_until([&] { return failed.load() || free_count.load() > 0; });
    std::lock_guard<std::mutex> hold(lock);
    if (failed.load()) return false;
    i = free.back();
    free.pop_back();
    --free_count;
    return true;
}

void BandPlan::Run::give_worker(unsigned i) {
    std::lock_guard<std::mutex> hold(lock);
    free.push_back(i);
    ++free_count;
    given.notify_one();
}

void BandPlan::Run::hand_out(Tasks& tasks) {
    // Handed out from the caller's thread alone: a worker's first allocation
    // makes it an arena of the allocator's, whose mapping waits for every
    // page fault of the run to end and holds up every later one meanwhile.
    for (; handed < chunks && handed < finished.load() + 2 * std::uint64_t{plan.threads_}; ++handed)
        tasks.submit([this] { take_and_write(); });
}

bool BandPlan::Run::take_and_write() {
    unsigned i = 0;
    std::uint64_t c = 0;
    {
        std::unique_lock<std::mutex> hold(lock);
        // A task's buffers are given back just after its chunk is counted
        // written, and more tasks may be handed out in between: a task that
        // finds none free waits for them rather than leave its chunk unwritten.
        given.wait(hold, [&] { return failed.load() || front == back || !free.empty(); });
        if (failed.load() || front == back) return false;
        i = free.back();
        free.pop_back();
        --free_count;
        const bool from_front = i < pwriters || pwriters == 0;
        c = from_front ? front++ : --back;
    }
    write_with(i, c, true);
    give_worker(i);
    return true;
}

void BandPlan::Run::write_with(unsigned i, std::uint64_t c, bool fetch_first) {
    Worker& w = plan.workers_[i];
    const auto fetch_and_write = [&] {
        const Outcome fetched = fetch_first ? fetch(w, c) : Outcome::converted;
        if (fetched != Outcome::converted) {
            fail(fetched);
            return;
        }
        relabel(w, c);
        if (write_chunk(w, c, i < pwriters)) ++finished;
    };
    if (!output.guarded(WriteCall(fetch_and_write)))
        fail(Outcome::write_failed);  // the output was cut short under the run
}

void BandPlan::Run::relabel(Worker& w, std::uint64_t c) const {
    if (!plan.decide_.others) return;
    std::uint64_t n = plan.chunks_.rows(c);
    if (stored && plan.chunks_.start(c) + n < in.rows) ++n;  // the stored row below, fetched with them
    for (std::uint64_t i = 0; i < n; ++i)
        plan.decide_.relabel(w.rows.get() + i * in.stride, static_cast<std::size_t>(plan.map_width_ + 1));
}

Outcome BandPlan::Run::fetch(Worker& w, std::uint64_t c) {
    const std::uint64_t r0 = plan.chunks_.start(c);
    std::uint64_t n = plan.chunks_.rows(c);
    if (w.decoder) return w.decoder->decode(r0, static_cast<std::size_t>(n), w.rows.get(), in.stride);
    if (r0 + n < in.rows) ++n;
    // The last row of the file may lack its padding.
    const std::size_t bytes = static_cast<std::size_t>((n - 1) * in.stride + in.row_bytes);
    const bool read = stored_input->read_at(in.offset + r0 * in.stride, w.rows.get(), bytes) == bytes;
    return read ? Outcome::converted : Outcome::read_failed;
}

void BandPlan::Run::make(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out) const {
    plan.decide_(upper, lower, out, static_cast<std::size_t>(plan.map_width_));
    plan.out_.finish_row(out);
}

bool BandPlan::Run::write_chunk(Worker& w, std::uint64_t c, bool by_pwrite) {
    Seams& seams = *plan.seams_;
    const std::uint64_t r0 = plan.chunks_.start(c), n = plan.chunks_.rows(c);
    const bool last = c + 1 == chunks;
    // Map rows [r0, r0 + inner) lie within the chunk; the one below, on the
    // seam with the next chunk, is this chunk's to write where its rows are
    // stored or the next chunk came first.
    const std::uint64_t inner = n - 1, span_rows = last ? inner : n;
    const std::uint64_t out_begin = header + r0 * out_stride, out_end = out_begin + span_rows * out_stride;
    if (!by_pwrite && on_tmpfs && span_rows > 0 && !output.reserve(out_begin, out_end)) {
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
        !output.write_at(out_begin, w.out.get(), static_cast<std::size_t>(made * out_stride))) {
        fail(Outcome::write_failed);
        return false;
    }
    // The seam above: its map row is the last of the chunk above's span.
    if (c > 0 && !stored && seams.meet(c - 1, rows, w.other.get())) {
        const std::uint64_t at = header + (r0 - 1) * out_stride;
        std::uint8_t* const row = by_pwrite ? w.seam.get() : map + at;
        make(w.other.get(), rows, row);
        if (by_pwrite && !output.write_at(at, row, static_cast<std::size_t>(out_stride))) {
            fail(Outcome::write_failed);
            return false;
        }
        ++made;
    }
    // Written pages stay in the page cache; the process need not keep them.
    if (!by_pwrite && span_rows > 0) output.release(out_begin, out_end);
    plan.rows_done_ += made;
    return true;
}

void BandPlan::Run::feed(Tasks& tasks, const Progress* progress) {
    for (std::uint64_t c = 0; c < chunks && !failed.load(); ++c) {
        unsigned i = 0;
        if (!take_worker(tasks, i)) break;
        plan.in_.rows->fill(plan.workers_[i].rows.get(), static_cast<std::size_t>(plan.chunks_.rows(c)));
        const Outcome o = plan.in_.rows->status();
        if (o != Outcome::converted) {
            give_worker(i);
            fail(o);
            break;
        }
        plan.workers_[i].chunk = c;
        tasks.submit([this, i] {
            write_with(i, plan.workers_[i].chunk, false);
            give_worker(i);
        });
        tell_written(progress);
    }
}

void BandPlan::Run::tell_written(const Progress* progress) {
    for (; told < finished.load() && !failed.load(); ++told)
        if (progress != nullptr && !(*progress)(plan.rows_done_.load(), plan.out_rows_)) fail(Outcome::interrupted);
}

void BandPlan::Run::work_to_the_end(Tasks& tasks, const Progress* progress) {
    while (!failed.load() && told < chunks) {
        // Handed out before the wait: where every task handed out finished
        // before progress was told of them, a wait for one more chunk
        // written would wait for a task that no one handed out.
        if (!in_order) hand_out(tasks);
        tasks.work_until([&] { return failed.load() || finished.load() > told; });
        tell_written(progress);
    }
}

Outcome BandPlan::run(RandomAccess* stored_input, BandOutput& output, const Progress* progress) {
    const std::uint64_t header = out_.header_bytes(), out_stride = out_.row_stride();
    const std::uint64_t size = header + out_stride * out_rows_;
    if (!output.set_size(size)) return Outcome::write_failed;
    const bool on_tmpfs = output.in_memory();
    // Where a mapped output cut short would end the process, every thread writes with pwrite.
    const bool maps = output.may_map();
    std::uint8_t* map = nullptr;
    if (maps) {
        map = output.map(size);
        if (map == nullptr) return Outcome::write_failed;
        if (on_tmpfs && !output.reserve(0, header)) {
            output.unmap();
            return Outcome::write_failed;
        }
        out_.write_header(map);
    } else {
        std::vector<std::uint8_t> head(static_cast<std::size_t>(header));
        out_.write_header(head.data());
        if (!output.write_at(0, head.data(), head.size())) return Outcome::write_failed;
    }

    Run r(*this, stored_input, output, map, on_tmpfs, maps);
    // The caller works beside the workers: a thread of the run's is its.
    Tasks tasks(threads_ - 1);
    if (r.in_order) r.feed(tasks, progress);
    r.work_to_the_end(tasks, progress);
    tasks.wait_all();
    // The last report tells the end, whatever the chunks told.
    if (!r.failed.load() && progress != nullptr && !(*progress)(rows_done_.load(), out_rows_))
        r.fail(Outcome::interrupted);
    const bool failed = r.failed.load();
    const Outcome failure = r.failure;
    const bool unmapped = output.unmap();
    output.reached(size);
    if (failed && failure != Outcome::write_failed) return failure;
    // Whatever the format keeps behind the last row is read, and checked, too.
    if (!failed && in_.decoded()) {
        if (in_.rows != nullptr) in_.rows->finish();
        const Outcome after = in_.rows != nullptr ? in_.rows->status() : Outcome::converted;
        if (after != Outcome::converted) return after;
    }
    // A file cut short under the run, and grown again by later writes, has holes.
    const bool whole = output.holds(size);
    return !failed && unmapped && whole ? Outcome::converted : Outcome::write_failed;
}

}  // namespace veldr
