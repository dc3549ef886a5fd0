#include "deflate/pool.hpp"

#include <zlib.h>
#ifdef VELDR_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/limits.hpp"
#include "core/workers.hpp"

namespace veldr {

namespace {

// zlib_frame: the bytes a zlib stream adds around its raw deflate data,
// two in front and its checksum behind.
constexpr std::size_t zlib_frame = 6;

// Stream: one raw deflate stream, made once and reset for every piece. A
// zlib stream is framed around it here, its checksum made by adler_of,
// faster than zlib's own where libdeflate makes it.
struct Stream {
    z_stream z{};          // z: zlib's state
    bool made = false;     // made: deflateInit2 succeeded
    std::thread::id user;  // user: the thread that used it last
    explicit Stream(DeflateSetting setting) {
        if (deflateInit2(&z, setting.level, Z_DEFLATED, -15, 8, setting.strategy) != Z_OK) throw std::bad_alloc();
        made = true;
    }
    ~Stream() {
        if (made) deflateEnd(&z);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

// Slot: one piece on its way, from the caller to a worker and back.
struct Slot {
    std::vector<std::uint8_t> in;       // in: the piece as handed in
    std::vector<std::uint8_t> out;      // out: the piece compressed
    std::vector<std::uint8_t> context;  // context: what the piece is prepared with
    std::size_t in_n = 0;               // in_n: bytes in in
    std::size_t out_n = 0;              // out_n: bytes in out
    std::uint32_t adler = 1;            // adler: the checksum of in
    bool last = false;                  // last: the stream ends with this piece
    bool failed = false;                // failed: zlib could not compress it
};

}  // namespace

struct DeflatePool::State {
    Framing framing;                               // framing: what a piece becomes
    std::array<std::uint8_t, 2> header{};          // header: what opens a zlib stream
    std::vector<Slot> slots;                       // slots: the pieces in flight, piece s in slots[s % size]
    std::vector<std::unique_ptr<Stream>> streams;  // streams: one for each task running at once, or the caller's
    std::mutex streams_lock;                       // streams_lock: guards free
    std::vector<Stream*> free;                     // free: the streams no task is using
    std::unique_ptr<std::atomic<bool>[]> done;     // done: the slot holds a finished piece not yet given out
    Output output;                                 // output: where the finished pieces go
    Prepare prepare;                               // prepare: done to each piece first, where set
    std::uint64_t submitted = 0;                   // submitted: pieces handed in
    std::uint64_t given = 0;                       // given: pieces given to the output
    bool ok = true;                                // ok: no piece failed, the output took every one
    std::unique_ptr<Tasks> tasks;                  // tasks: the pieces being compressed, or null to compress here

    void compress(Stream& st, Slot& slot) const {
        z_stream& z = st.z;
        slot.failed = deflateReset(&z) != Z_OK;
        if (slot.failed) return;
        if (prepare) prepare(slot.in.data(), slot.in_n, slot.context.data());
        const bool whole = framing == Framing::zlib_stream;
        const std::size_t front = whole ? header.size() : 0, back = whole ? zlib_frame - front : 0;
        z.next_in = slot.in.data();
        z.avail_in = static_cast<uInt>(slot.in_n);
        z.next_out = slot.out.data() + front;
        z.avail_out = static_cast<uInt>(slot.out.size() - front - back);
        // A piece that is not the last ends on a byte boundary with an empty
        // stored block, so the next piece, made on its own, can follow it.
        const bool finishing = whole || slot.last;
        const int r = deflate(&z, finishing ? Z_FINISH : Z_SYNC_FLUSH);
        slot.failed = finishing ? r != Z_STREAM_END : (r != Z_OK || z.avail_in != 0);
        slot.out_n = slot.out.size() - back - z.avail_out;
        slot.adler = adler_of(1, slot.in.data(), slot.in_n);
        if (!whole || slot.failed) return;
        std::copy(header.begin(), header.end(), slot.out.begin());
        for (int shift = 24; shift >= 0; shift -= 8)
            slot.out[slot.out_n++] = static_cast<std::uint8_t>(slot.adler >> shift);
    }

    // Compresses the piece in slot k with a stream no other task is using:
    // the one this thread used last where it is free, whose tables are still
    // in this CPU's cache.
    void compress_task(std::size_t k) {
        Stream* st = nullptr;
        {
            std::lock_guard<std::mutex> held(streams_lock);
            const std::thread::id me = std::this_thread::get_id();
            auto mine = std::find_if(free.begin(), free.end(), [&](const Stream* f) { return f->user == me; });
            if (mine == free.end()) mine = free.end() - 1;
            st = *mine;
            free.erase(mine);
            st->user = me;
        }
        compress(*st, slots[k]);
        {
            std::lock_guard<std::mutex> held(streams_lock);
            free.push_back(st);
        }
        done[k].store(true);
    }

    // Gives out the pieces before `until`, in order, waiting for each to be compressed.
    bool give_out(std::uint64_t until) {
        while (given < until) {
            const std::size_t k = given % slots.size();
            if (tasks) tasks->wait_until([&] { return done[k].load(); });
            done[k].store(false);
            Slot& slot = slots[k];
            if (ok) ok = !slot.failed && output(slot.out.data(), slot.out_n, slot.adler, slot.in_n);
            ++given;
        }
        return ok;
    }
};

DeflatePool::DeflatePool(std::size_t piece_bytes, unsigned threads, Framing framing, DeflateSetting setting)
    : s_(std::make_unique<State>()) {
    State& s = *s_;
    s.framing = framing;
    s.header = zlib_header(setting);
    s.streams.push_back(std::make_unique<Stream>(setting));
    // A sync flush adds an empty stored block to what deflateBound allows for.
    const std::size_t bound = deflateBound(&s.streams[0]->z, static_cast<uLong>(piece_bytes)) + 16 + zlib_frame;
    // Two pieces a task keep every worker busy while the caller fills the
    // next, within a bound: pieces of very wide rows get fewer tasks at once, or none.
    const std::size_t fit = bounds::max_pieces_in_flight / (piece_bytes + bound);
    const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(2 * std::size_t{threads}, fit));
    if (count < 2) threads = 0;
    threads = std::min<unsigned>(threads, static_cast<unsigned>(count / 2));
    for (unsigned i = 1; i < threads; ++i) s.streams.push_back(std::make_unique<Stream>(setting));
    for (const std::unique_ptr<Stream>& st : s.streams) s.free.push_back(st.get());
    s.slots.resize(count);
    for (Slot& slot : s.slots) {
        slot.in.resize(piece_bytes);
        slot.out.resize(bound);
    }
    s.done.reset(new std::atomic<bool>[count]);
    for (std::size_t k = 0; k < count; ++k) s.done[k].store(false);
    if (threads > 0) s.tasks = std::make_unique<Tasks>(threads);
}

DeflatePool::~DeflatePool() {
    // Pieces not yet started are dropped; the ones being compressed end first.
    s_->tasks.reset();
}

void DeflatePool::set_output(Output out) {
    s_->output = std::move(out);
}

void DeflatePool::set_prepare(Prepare prepare, std::size_t context_bytes) {
    s_->prepare = std::move(prepare);
    for (Slot& slot : s_->slots) slot.context.resize(context_bytes);
}

std::uint8_t* DeflatePool::context() {
    State& s = *s_;
    return s.slots[s.submitted % s.slots.size()].context.data();
}

std::uint8_t* DeflatePool::piece() {
    State& s = *s_;
    return s.slots[s.submitted % s.slots.size()].in.data();
}

bool DeflatePool::submit(std::size_t n, bool last) {
    State& s = *s_;
    const std::size_t k = s.submitted % s.slots.size();
    Slot& slot = s.slots[k];
    slot.in_n = n;
    slot.last = last;
    ++s.submitted;
    if (!s.tasks) {
        s.compress(*s.streams[0], slot);
        s.done[k].store(true);
        return s.give_out(s.submitted);
    }
    s.tasks->submit([&s, k] { s.compress_task(k); });
    // The room piece() gives next must have been given out.
    const std::uint64_t free_from = s.submitted + 1;
    return s.give_out(free_from > s.slots.size() ? free_from - s.slots.size() : 0);
}

std::size_t DeflatePool::pieces_held() const {
    return s_->slots.size();
}

bool DeflatePool::finish() {
    return s_->give_out(s_->submitted);
}

struct DeflateTrial::State {
    Stream stream;                  // stream: zlib's state
    std::vector<std::uint8_t> out;  // out: room for a piece deflated
    explicit State(DeflateSetting setting) : stream(setting) {}
};

DeflateTrial::DeflateTrial(std::size_t piece_bytes, DeflateSetting setting) : s_(std::make_unique<State>(setting)) {
    s_->out.resize(deflateBound(&s_->stream.z, static_cast<uLong>(piece_bytes)));
}

DeflateTrial::~DeflateTrial() = default;

std::size_t DeflateTrial::size_of(const std::uint8_t* data, std::size_t n) {
    z_stream& z = s_->stream.z;
    deflateReset(&z);
    z.next_in = const_cast<std::uint8_t*>(data);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = s_->out.data();
    z.avail_out = static_cast<uInt>(s_->out.size());
    deflate(&z, Z_FINISH);  // the room is deflateBound's: the stream ends in it
    return s_->out.size() - z.avail_out;
}

std::uint32_t adler_after(std::uint32_t first, std::uint32_t second, std::size_t second_bytes) {
    return static_cast<std::uint32_t>(adler32_combine(first, second, static_cast<z_off_t>(second_bytes)));
}

std::array<std::uint8_t, 2> zlib_header(DeflateSetting setting) {
    // The level the header names, as zlib itself names it: it only tells
    // whether recompressing could pay.
    const unsigned named = setting.strategy == Z_HUFFMAN_ONLY || setting.strategy == Z_RLE || setting.level < 2 ? 0
                           : setting.level < 6                                                                  ? 1
                           : setting.level == 6                                                                 ? 2
                                                                                                                : 3;
    const unsigned method = 0x78, flags = named << 6;  // deflate with a 32 KiB window
    return {static_cast<std::uint8_t>(method), static_cast<std::uint8_t>(flags + 31 - (method << 8 | flags) % 31)};
}

// zlib takes no data at all as a call for the initial value, so none is passed on.
std::uint32_t adler_of(std::uint32_t adler, const std::uint8_t* data, std::size_t n) {
    if (n == 0) return adler;
#ifdef VELDR_LIBDEFLATE
    return libdeflate_adler32(adler, data, n);
#else
    return static_cast<std::uint32_t>(adler32_z(adler, data, n));
#endif
}

std::uint32_t crc_after(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
    if (n == 0) return crc;
#ifdef VELDR_LIBDEFLATE
    return libdeflate_crc32(crc, data, n);
#else
    return static_cast<std::uint32_t>(crc32_z(crc, data, n));
#endif
}

const char* zlib_in_use() {
#ifdef VELDR_LIBDEFLATE
    // The version apart from the name: lintian takes "deflate" and a number
    // in one string for a copy of zlib built in.
    static const std::string v = std::string("zlib ") + zlibVersion() + ", libdeflate " + LIBDEFLATE_VERSION_STRING;
#else
    static const std::string v = std::string("zlib ") + zlibVersion();
#endif
    return v.c_str();
}

}  // namespace veldr
