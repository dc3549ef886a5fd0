// Deflate on several threads: the pieces of one output compressed side by
// side and handed back in their order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace veldr {

// DeflateSetting: how zlib compresses each piece.
struct DeflateSetting {
    int level;     // level: zlib's, 1 (fastest) to 9 (smallest)
    int strategy;  // strategy: zlib's, Z_DEFAULT_STRATEGY, Z_RLE, Z_FILTERED or Z_HUFFMAN_ONLY
};

// The two bytes that open a zlib stream of pieces made with the setting.
std::array<std::uint8_t, 2> zlib_header(DeflateSetting setting);

// DeflatePool: compresses pieces of an output with zlib as tasks of the
// process's worker pool (core/workers.hpp), at most a fixed number in
// flight, and gives them back in the order they were handed in, on the
// caller's thread. Every buffer and stream it needs is made by the
// constructor; with no tasks it compresses each piece as it is handed in.
class DeflatePool {
public:
    // Framing: what a piece becomes.
    enum class Framing {
        zlib_stream,  // each piece is a whole zlib stream of its own (a TIFF strip)
        raw_piece,    // pieces follow each other in one raw deflate stream (PNG's image data)
    };
    // Output: takes a piece's compressed bytes, with the Adler-32 checksum and
    // the length of what was compressed; false stops the pool.
    using Output = std::function<bool(const std::uint8_t* data, std::size_t n, std::uint32_t adler, std::size_t raw)>;

    // Pieces of up to piece_bytes, compressed with the setting, up to
    // `threads` tasks at once, each of up to per_task pieces handed in one
    // after another; throws std::bad_alloc.
    DeflatePool(std::size_t piece_bytes, unsigned threads, Framing framing, DeflateSetting setting,
                std::size_t per_task = 1);
    ~DeflatePool();
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    // Prepare: changes a piece of n bytes in place before it is compressed,
    // on the thread that compresses it, given the context handed in with it.
    using Prepare = std::function<void(std::uint8_t* data, std::size_t n, const std::uint8_t* context)>;

    // Where the compressed pieces go; set before the first submit().
    void set_output(Output out);
    // What is done to each piece first, with room for context_bytes handed
    // in with it; set before the first submit(); throws std::bad_alloc.
    void set_prepare(Prepare prepare, std::size_t context_bytes);
    // Room for the next piece's context.
    std::uint8_t* context();
    // Room of piece_bytes for the next piece.
    std::uint8_t* piece();
    // The room given by piece() holds n bytes, the last piece when last is
    // true; false once a piece could not be compressed or taken.
    bool submit(std::size_t n, bool last);
    // Padded: a piece whose rows end in zeros, and which ends in zero rows,
    // that are compressed without being held: rows rows of held bytes lie
    // one after another in piece(), each compressed followed by padding zero
    // bytes, and the whole by tail zero bytes (a tile past its map's edges).
    struct Padded {
        std::size_t rows = 0;     // rows: the rows held
        std::size_t held = 0;     // held: the bytes of each row held
        std::size_t padding = 0;  // padding: the zero bytes behind each row
        std::size_t tail = 0;     // tail: the zero bytes behind the last row
    };
    // The room given by piece() holds the rows of padded, the last piece when
    // last is true; as submit(). Any of the lengths may pass 32 bits.
    bool submit(const Padded& padded, bool last);
    // The pieces handed in that wait for per_task more start now, as a task
    // of their own: the last of a row of tiles.
    void hand_over();
    // Waits for every piece handed in and gives them out; false when any failed.
    bool finish();
    // Pieces handed in so far.
    std::uint64_t handed_in() const;
    // Waits for the first `pieces` pieces handed in and gives them out, so
    // that what their Prepare reads may be used again; false when any failed.
    bool give_out(std::uint64_t pieces);
    // The most pieces handed in and not yet given out.
    std::size_t pieces_held() const;

    struct State;

private:
    std::unique_ptr<State> s_;  // s_: the pieces, the streams and the threads
};

// DeflateTrial: how small a piece deflates with a setting, to weigh one
// way of laying out the data against another before it goes to the pool.
class DeflateTrial {
public:
    // Pieces of up to piece_bytes; throws std::bad_alloc.
    DeflateTrial(std::size_t piece_bytes, DeflateSetting setting);
    ~DeflateTrial();
    DeflateTrial(const DeflateTrial&) = delete;
    DeflateTrial& operator=(const DeflateTrial&) = delete;
    // The bytes the n bytes of data deflate to, whole.
    std::size_t size_of(const std::uint8_t* data, std::size_t n);

    struct State;

private:
    std::unique_ptr<State> s_;  // s_: zlib's state and the room it compresses into
};

// The Adler-32 checksum of two pieces one after the other, from theirs;
// the second may be of any length.
std::uint32_t adler_after(std::uint32_t first, std::uint32_t second, std::uint64_t second_bytes);

// "zlib" and the version of the zlib the program runs with, and libdeflate's
// where it makes the checksums.
const char* zlib_in_use();

// The Adler-32 checksum of data, continued from adler (1 to start).
std::uint32_t adler_of(std::uint32_t adler, const std::uint8_t* data, std::size_t n);

// The CRC-32 of data, continued from crc (0 to start).
std::uint32_t crc_after(std::uint32_t crc, const std::uint8_t* data, std::size_t n);

}  // namespace veldr
