// The deflate pool: pieces compressed on several threads come back whole,
// in order, and inflate with zlib to what was handed in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "deflate/pool.hpp"

namespace veldr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the output was given: the pieces as they came, and the checksum of
// the whole as the pool's piece checksums combine into it.
struct Given {
    std::vector<Bytes> pieces;
    std::uint32_t adler = 1;
    std::size_t raw = 0;
};

Bytes inflate_all(const Bytes& data, int window_bits, std::size_t expected) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
    Bytes out(expected + 1);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);  // nothing behind the stream's end
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// Piece k: runs for compressible pieces, noise for the others, of varied lengths.
Bytes piece_of(std::size_t k, std::size_t piece_bytes, std::mt19937& rng) {
    Bytes b(k % 3 == 2 ? piece_bytes / 3 : piece_bytes);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = k % 2 == 0 ? static_cast<std::uint8_t>((i / 97) % 2 * 255) : static_cast<std::uint8_t>(rng());
    return b;
}

TEST(DeflatePool, PiecesComeBackInOrderAndInflateToWhatWentIn) {
    for (auto framing : {DeflatePool::Framing::zlib_stream, DeflatePool::Framing::raw_piece})
        for (unsigned threads : {0u, 1u, 3u, 8u})
            for (std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{37}}) {
                SCOPED_TRACE(::testing::Message() << "raw " << (framing == DeflatePool::Framing::raw_piece)
                                                  << ", threads " << threads << ", pieces " << count);
                const std::size_t piece_bytes = 5000;
                DeflatePool pool(piece_bytes, threads, framing, {1, Z_RLE});
                Given given;
                pool.set_output([&](const std::uint8_t* data, std::size_t n, std::uint32_t adler, std::size_t raw) {
                    given.pieces.emplace_back(data, data + n);
                    given.adler = adler_after(given.adler, adler, raw);
                    given.raw += raw;
                    return true;
                });
                std::mt19937 rng(static_cast<unsigned>(count));
                std::vector<Bytes> sent;
                for (std::size_t k = 0; k < count; ++k) {
                    sent.push_back(piece_of(k, piece_bytes, rng));
                    std::memcpy(pool.piece(), sent.back().data(), sent.back().size());
                    ASSERT_TRUE(pool.submit(sent.back().size(), k + 1 == count));
                }
                ASSERT_TRUE(pool.finish());
                ASSERT_EQ(given.pieces.size(), count);
                Bytes whole;
                for (const Bytes& b : sent) whole.insert(whole.end(), b.begin(), b.end());
                if (framing == DeflatePool::Framing::zlib_stream) {
                    for (std::size_t k = 0; k < count; ++k)
                        EXPECT_EQ(inflate_all(given.pieces[k], 15, sent[k].size()), sent[k]) << "piece " << k;
                } else {
                    Bytes stream;
                    for (const Bytes& b : given.pieces) stream.insert(stream.end(), b.begin(), b.end());
                    EXPECT_EQ(inflate_all(stream, -15, whole.size()), whole);
                    EXPECT_EQ(given.raw, whole.size());
                    EXPECT_EQ(given.adler, adler32(1, whole.data(), static_cast<uInt>(whole.size())));
                }
            }
}

// An output that refuses a piece stops the pool: nothing more is given out,
// and the caller learns of it, on every number of threads.
// A piece whose rows end in zeros, and which ends in zero rows, that are not
// held (a tile past its map's edges) deflates to the same bytes as the piece
// held whole, the zeros in their places: on any number of threads, framed
// either way, its checksum and its length those of the whole piece.
TEST(DeflatePool, PaddingNotHeldDeflatesAsIfItWere) {
    struct Shape {
        std::size_t rows, held, padding, tail;
    };
    const Shape shapes[] = {
        {7, 300, 0, 0}, {7, 300, 0, 90000}, {40, 3, 509, 0}, {40, 3, 509, 70000}, {1, 0, 0, 200000}};
    for (auto framing : {DeflatePool::Framing::zlib_stream, DeflatePool::Framing::raw_piece})
        for (unsigned threads : {0u, 3u})
            for (const Shape& shape : shapes) {
                SCOPED_TRACE(::testing::Message() << "raw " << (framing == DeflatePool::Framing::raw_piece)
                                                  << ", threads " << threads << ", " << shape.rows << " rows of "
                                                  << shape.held << " + " << shape.padding << ", tail " << shape.tail);
                std::mt19937 rng(static_cast<unsigned>(shape.rows * 31 + shape.tail));
                Bytes rows(shape.rows * shape.held), whole;
                for (std::size_t r = 0; r < shape.rows; ++r) {
                    for (std::size_t i = 0; i < shape.held; ++i)
                        rows[r * shape.held + i] = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : 255;
                    whole.insert(whole.end(), rows.begin() + static_cast<std::ptrdiff_t>(r * shape.held),
                                 rows.begin() + static_cast<std::ptrdiff_t>((r + 1) * shape.held));
                    whole.insert(whole.end(), shape.padding, 0);
                }
                whole.insert(whole.end(), shape.tail, 0);
                std::vector<Given> given(2);
                for (std::size_t way = 0; way < 2; ++way) {
                    DeflatePool pool(way == 0 ? whole.size() : std::max<std::size_t>(1, rows.size()), threads, framing,
                                     {3, Z_DEFAULT_STRATEGY});
                    pool.set_output(
                        [&, way](const std::uint8_t* data, std::size_t n, std::uint32_t adler, std::size_t raw) {
                            given[way].pieces.emplace_back(data, data + n);
                            given[way].adler = adler;
                            given[way].raw = raw;
                            return true;
                        });
                    if (way == 0) {
                        std::copy(whole.begin(), whole.end(), pool.piece());
                        ASSERT_TRUE(pool.submit(whole.size(), true));
                    } else {
                        std::copy(rows.begin(), rows.end(), pool.piece());
                        ASSERT_TRUE(
                            pool.submit(DeflatePool::Padded{shape.rows, shape.held, shape.padding, shape.tail}, true));
                    }
                    ASSERT_TRUE(pool.finish());
                }
                ASSERT_EQ(given[1].pieces.size(), 1u);
                EXPECT_EQ(given[1].pieces, given[0].pieces);
                EXPECT_EQ(given[1].adler, given[0].adler);
                EXPECT_EQ(given[1].raw, whole.size());
                const int window = framing == DeflatePool::Framing::zlib_stream ? 15 : -15;
                EXPECT_EQ(inflate_all(given[1].pieces[0], window, whole.size()), whole);
            }
}

TEST(DeflatePool, AFailedOutputStopsThePool) {
    for (unsigned threads : {0u, 2u, 6u}) {
        SCOPED_TRACE(threads);
        DeflatePool pool(1000, threads, DeflatePool::Framing::zlib_stream, {1, Z_DEFAULT_STRATEGY});
        int calls = 0;
        pool.set_output([&](const std::uint8_t*, std::size_t, std::uint32_t, std::size_t) { return ++calls < 2; });
        bool ok = true;
        for (int k = 0; k < 40 && ok; ++k) {
            std::fill_n(pool.piece(), 1000, static_cast<std::uint8_t>(k));
            ok = pool.submit(1000, k == 39);
        }
        EXPECT_FALSE(ok && pool.finish());
        EXPECT_EQ(calls, 2);
    }
}

// A pool dropped with pieces in flight, as when a run fails, ends its threads.
TEST(DeflatePool, DroppedWithPiecesInFlight) {
    DeflatePool pool(1 << 16, 4, DeflatePool::Framing::raw_piece, {1, Z_RLE});
    pool.set_output([](const std::uint8_t*, std::size_t, std::uint32_t, std::size_t) { return true; });
    for (int k = 0; k < 6; ++k) {
        std::fill_n(pool.piece(), 1 << 16, static_cast<std::uint8_t>(k));
        ASSERT_TRUE(pool.submit(1 << 16, false));
    }
}

}  // namespace
}  // namespace veldr
