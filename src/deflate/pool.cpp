#include "deflate/pool.hpp"

#include <zlib.h>
#ifdef VELDR_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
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

// Uninitialised: an allocator that leaves bytes as they are made: a page of
// a slot costs nothing until a piece first uses it, and most of the room
// for a compressed piece is never used; zeroed, the slots of a pool of many
// small tiles took a fifth of its caller's time on a 256 Mpx map.
template <class T>
struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <class U>
    Uninitialised(const Uninitialised<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Room: bytes a piece is held or compressed in, left uninitialised.
using Room = std::vector<std::uint8_t, Uninitialised<std::uint8_t>>;

// Slot: one piece on its way, from the caller to a worker and back.
struct Slot {
    Room in;                            // in: the piece as handed in
    Room out;                           // out: the piece compressed
    std::vector<std::uint8_t> context;  // context: what the piece is prepared with
    DeflatePool::Padded shape;          // shape: how the bytes in in stand for the piece's
    std::size_t out_n = 0;              // out_n: bytes in out
    std::uint32_t adler = 1;            // adler: the checksum of the piece
    bool last = false;                  // last: the stream ends with this piece
    bool failed = false;                // failed: zlib could not compress it

    std::size_t held_bytes() const { return shape.rows * shape.held; }
    std::size_t piece_bytes() const { return shape.rows * (shape.held + shape.padding) + shape.tail; }
};

// most_slots: the most pieces in flight however small: each holds buffers
// of its own, and tiles of two rows each, 8192 of them, took 10 MB more
// than their bytes.
constexpr std::size_t most_slots = 1024;

// zeros: what zero bytes not held are compressed from, a slice at a time.
const std::uint8_t zeros[std::size_t{64} << 10] = {};

// Adler-32 modulus: a checksum is continued over a length by that length modulo it.
constexpr std::uint32_t adler_base = 65521;

// The Adler-32 checksum continued from adler over n zero bytes: the sum of
// the bytes stays, the sum of the sums grows by it n times.
std::uint32_t adler_of_zeros(std::uint32_t adler, std::uint64_t n) {
    const std::uint64_t a = adler & 0xffff, b = adler >> 16;
    return static_cast<std::uint32_t>(((b + (n % adler_base) * a) % adler_base) << 16 | a);
}

// Deflater: a stream's input handed to zlib in pieces it can take (its
// lengths are 32 bits), its output into out from used on, out grown while
// the stream needs more room, back bytes always kept free at its end.
struct Deflater {
    z_stream& z;       // z: zlib's state, reset
    Room& out;         // out: where the stream goes
    std::size_t used;  // used: bytes of out written
    std::size_t back;  // back: bytes kept free behind the stream

    // Compresses n bytes of data, with flush after the last of them; false where zlib fails.
    bool feed(const std::uint8_t* data, std::size_t n, int flush) {
        constexpr std::size_t most = std::numeric_limits<uInt>::max();
        do {
            const std::size_t take = std::min(n, most);
            z.next_in = const_cast<std::uint8_t*>(data);
            z.avail_in = static_cast<uInt>(take);
            data += take;
            n -= take;
            if (!drain(n == 0 ? flush : Z_NO_FLUSH)) return false;
        } while (n != 0);
        return true;
    }
    // Compresses n zero bytes that are not held, with flush after the last.
    bool feed_zeros(std::uint64_t n, int flush) {
        do {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof zeros));
            n -= take;
            if (!feed(zeros, take, n == 0 ? flush : Z_NO_FLUSH)) return false;
        } while (n != 0);
        return true;
    }
    // Calls deflate until the input handed in is taken and, for a flush, all of it is out.
    bool drain(int flush) {
        constexpr std::size_t most = std::numeric_limits<uInt>::max();
        for (;;) {
            if (out.size() - back - used == 0) out.resize(std::max<std::size_t>(2 * out.size(), back + 64 * 1024));
            z.next_out = out.data() + used;
            z.avail_out = static_cast<uInt>(std::min(out.size() - back - used, most));
            const uInt room = z.avail_out, given = z.avail_in;
            const int r = deflate(&z, flush);
            used += room - z.avail_out;
            if (r == Z_STREAM_END) return true;
            if (r != Z_OK && r != Z_BUF_ERROR) return false;
            if (flush != Z_FINISH && z.avail_in == 0 && z.avail_out != 0) return true;
            if (z.avail_out == room && z.avail_in == given && z.avail_out != 0) return false;  // stuck with room
        }
    }
};

// The room a piece of n bytes deflates into at most, where zlib can tell
// (its lengths are those of a long); the stream grows beyond it otherwise.
std::size_t deflate_room(z_stream& z, std::size_t n) {
    if (n <= std::numeric_limits<uLong>::max()) return deflateBound(&z, static_cast<uLong>(n));
    return n + (n >> 12) + (n >> 14) + 64;
}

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
    std::uint64_t started = 0;                     // started: pieces handed in that a task was given for
    std::uint64_t given = 0;                       // given: pieces given to the output
    std::size_t per_task = 1;                      // per_task: the most pieces one task compresses
    bool ok = true;                                // ok: no piece failed, the output took every one
    std::unique_ptr<Tasks> tasks;                  // tasks: the pieces being compressed, or null to compress here

    void compress(Stream& st, Slot& slot) const {
        try {
            slot.failed = !deflate_piece(st.z, slot);
        } catch (const std::bad_alloc&) {  // the stream outgrew its room, and more could not be had
            slot.failed = true;
        }
    }

    // The piece of slot, prepared, into slot.out, framed and checked: false where zlib fails.
    bool deflate_piece(z_stream& z, Slot& slot) const {
        if (deflateReset(&z) != Z_OK) return false;
        const Padded& p = slot.shape;
        if (prepare) prepare(slot.in.data(), slot.held_bytes(), slot.context.data());
        const bool whole = framing == Framing::zlib_stream;
        const std::size_t front = whole ? header.size() : 0, back = whole ? zlib_frame - front : 0;
        // A piece that is not the last ends on a byte boundary with an empty
        // stored block, so the next piece, made on its own, can follow it.
        const int end = whole || slot.last ? Z_FINISH : Z_SYNC_FLUSH;
        Deflater d{z, slot.out, front, back};
        std::uint32_t adler = 1;
        bool fed = true;
        if (p.padding == 0) {  // the rows held lie one after another, as they are compressed
            fed = d.feed(slot.in.data(), slot.held_bytes(), p.tail == 0 ? end : Z_NO_FLUSH);
            adler = adler_of(adler, slot.in.data(), slot.held_bytes());
        } else {
            for (std::size_t r = 0; fed && r < p.rows; ++r) {
                const std::uint8_t* row = slot.in.data() + r * p.held;
                fed = d.feed(row, p.held, Z_NO_FLUSH) && d.feed_zeros(p.padding, Z_NO_FLUSH);
                adler = adler_of_zeros(adler_of(adler, row, p.held), p.padding);
            }
            fed = fed && (p.tail != 0 || d.feed(nullptr, 0, end));
        }
        if (fed && p.tail != 0) {
            fed = d.feed_zeros(p.tail, end);
            adler = adler_of_zeros(adler, p.tail);
        }
        slot.out_n = d.used;
        slot.adler = adler;
        if (!fed) return false;
        if (!whole) return true;
        std::copy(header.begin(), header.end(), slot.out.begin());
        for (int shift = 24; shift >= 0; shift -= 8)
            slot.out[slot.out_n++] = static_cast<std::uint8_t>(slot.adler >> shift);
        return true;
    }

    // Compresses the pieces from `first` on, n of them, with a stream no
    // other task is using: the one this thread used last where it is free,
    // whose tables are still in this CPU's cache.
    void compress_task(std::uint64_t first, std::size_t n) {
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
        for (std::uint64_t i = first; i < first + n; ++i) {
            const std::size_t k = i % slots.size();
            compress(*st, slots[k]);
            done[k].store(true);
        }
        {
            std::lock_guard<std::mutex> held(streams_lock);
            free.push_back(st);
        }
    }

    // The pieces handed in and given no task yet go to the workers, as one task.
    void start_waiting() {
        if (started == submitted) return;
        const std::uint64_t first = started;
        const auto n = static_cast<std::size_t>(submitted - started);
        started = submitted;
        tasks->submit([this, first, n] { compress_task(first, n); });
    }

    // Gives out the pieces before `until`, in order, waiting for each to be compressed.
    bool give_out(std::uint64_t until) {
        if (tasks && started < until) start_waiting();  // none waits for a piece no task was given
        while (given < until) {
            const std::size_t k = given % slots.size();
            if (tasks) tasks->wait_until([&] { return done[k].load(); });
            done[k].store(false);
            Slot& slot = slots[k];
            if (ok) ok = !slot.failed && output(slot.out.data(), slot.out_n, slot.adler, slot.piece_bytes());
            ++given;
        }
        return ok;
    }
};

DeflatePool::DeflatePool(std::size_t piece_bytes, unsigned threads, Framing framing, DeflateSetting setting,
                         std::size_t per_task)
    : s_(std::make_unique<State>()) {
    State& s = *s_;
    s.framing = framing;
    s.per_task = std::max<std::size_t>(1, per_task);
    s.header = zlib_header(setting);
    s.streams.push_back(std::make_unique<Stream>(setting));
    // A sync flush adds an empty stored block to what deflateBound allows for.
    const std::size_t bound = deflate_room(s.streams[0]->z, piece_bytes) + 16 + zlib_frame;
    // Two tasks' pieces a thread keep every worker busy while the caller
    // fills the next, within a bound: pieces of very wide rows get fewer
    // tasks at once, or none, and a task fewer pieces.
    const std::size_t fit = std::min(bounds::max_pieces_in_flight / (piece_bytes + bound), most_slots);
    s.per_task =
        std::max<std::size_t>(1, std::min(s.per_task, fit / std::max(2 * std::size_t{threads}, std::size_t{2})));
    const std::size_t count =
        std::max<std::size_t>(1, std::min<std::size_t>(2 * std::size_t{threads} * s.per_task, fit));
    if (count < 2) threads = 0;
    threads = std::min<unsigned>(threads, static_cast<unsigned>(count / (2 * s.per_task)));
    if (threads == 0) s.per_task = 1;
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
    Padded whole;
    whole.rows = 1;
    whole.held = n;
    return submit(whole, last);
}

bool DeflatePool::submit(const Padded& padded, bool last) {
    State& s = *s_;
    const std::size_t k = s.submitted % s.slots.size();
    Slot& slot = s.slots[k];
    slot.shape = padded;
    slot.last = last;
    ++s.submitted;
    if (!s.tasks) {
        s.compress(*s.streams[0], slot);
        s.done[k].store(true);
        return s.give_out(s.submitted);
    }
    if (s.submitted - s.started == s.per_task) s.start_waiting();
    // The room piece() gives next must have been given out.
    const std::uint64_t free_from = s.submitted + 1;
    return s.give_out(free_from > s.slots.size() ? free_from - s.slots.size() : 0);
}

void DeflatePool::hand_over() {
    if (s_->tasks) s_->start_waiting();
}

std::uint64_t DeflatePool::handed_in() const {
    return s_->submitted;
}

bool DeflatePool::give_out(std::uint64_t pieces) {
    return s_->give_out(std::min(pieces, s_->submitted));
}

std::size_t DeflatePool::pieces_held() const {
    return s_->slots.size();
}

bool DeflatePool::finish() {
    return s_->give_out(s_->submitted);
}

struct DeflateTrial::State {
    Stream stream;  // stream: zlib's state
    Room out;       // out: room for a piece deflated
    explicit State(DeflateSetting setting) : stream(setting) {}
};

DeflateTrial::DeflateTrial(std::size_t piece_bytes, DeflateSetting setting) : s_(std::make_unique<State>(setting)) {
    s_->out.resize(deflate_room(s_->stream.z, piece_bytes));
}

DeflateTrial::~DeflateTrial() = default;

std::size_t DeflateTrial::size_of(const std::uint8_t* data, std::size_t n) {
    z_stream& z = s_->stream.z;
    deflateReset(&z);
    Deflater d{z, s_->out, 0, 0};
    d.feed(data, n, Z_FINISH);  // the room is deflateBound's: the stream ends in it
    return d.used;
}

std::uint32_t adler_after(std::uint32_t first, std::uint32_t second, std::uint64_t second_bytes) {
    // zlib takes the length as a z_off_t, 32 bits on some systems, and uses it modulo the checksum's base.
    return static_cast<std::uint32_t>(adler32_combine(first, second, static_cast<z_off_t>(second_bytes % adler_base)));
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
