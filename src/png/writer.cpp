#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "core/unpack.hpp"
#include "deflate/pool.hpp"
#include "png/filters.hpp"
#include "png/png.hpp"

namespace veldr {

namespace {
// put_slice: the most bytes copied into the output blocks at a time.
constexpr std::size_t put_slice = std::size_t{64} << 10;
}  // namespace

// Encoder: the header chunks by libspng, the image data compressed by a
// pool of threads, and the output in whole blocks.
struct PngWriter::Encoder {
    spng_ctx* ctx = nullptr;                  // ctx: writes the signature and the chunks before the image data
    BlockWriter out{block_bytes, put_slice};  // out: the PNG, leaving in writes of one block
    std::size_t row_bytes = 0;                // row_bytes: a row as compressed, its filter byte and its pixels
    std::uint32_t width = 0;                  // width: pixels in a row
    std::vector<std::uint8_t> unpacked;       // unpacked: the row being made, where rows are packed to 1 bit
    std::uint8_t filter = 0;                  // filter: every scanline's filter type
    std::vector<std::uint8_t> above;          // above: the last row of the last piece handed in, unfiltered
    std::size_t rows_per_piece = 0;           // rows_per_piece: rows compressed together
    std::size_t in_piece = 0;                 // in_piece: rows in the piece being filled
    std::uint64_t rows_left = 0;              // rows_left: rows not yet put
    std::uint32_t adler = 1;                  // adler: the checksum of the rows compressed so far
    bool first = true;                        // first: the next image data chunk opens the zlib stream
    std::optional<DeflatePool> pool;          // pool: compresses pieces of rows
    std::array<std::uint8_t, 2> zlib_head{};  // zlib_head: what opens the zlib stream
    std::optional<DeflateTrial> trial;        // trial: weighs the filters on the first piece, until it is sent
    std::vector<std::uint8_t> weighed;        // weighed: the first piece filtered up, while it is weighed
    ~Encoder() { spng_ctx_free(ctx); }

    // The first piece of n rows: its first rows, as many as weighed holds,
    // are weighed filtered up and unfiltered, and every row keeps the filter
    // that deflates them smaller, up where they tie.
    void choose_filter(std::uint8_t* piece, std::size_t n) {
        const std::size_t w = row_bytes - 1, weighed_rows = std::min(n, weighed.size() / row_bytes);
        for (std::size_t r = 0; r < n; ++r) piece[r * row_bytes] = SPNG_FILTER_NONE;
        for (std::size_t r = 0; r < weighed_rows; ++r) {
            const std::uint8_t* row = piece + r * row_bytes + 1;
            const std::uint8_t* prior = r > 0 ? row - row_bytes : above.data();  // the first row's is zeros
            std::uint8_t* up = weighed.data() + r * row_bytes;
            up[0] = SPNG_FILTER_UP;
            png_filter_into(SPNG_FILTER_UP, row, prior, 1, 0, w, up + 1);
        }
        const std::size_t bytes = weighed_rows * row_bytes;
        filter =
            trial->size_of(weighed.data(), bytes) <= trial->size_of(piece, bytes) ? SPNG_FILTER_UP : SPNG_FILTER_NONE;
        trial.reset();
        std::vector<std::uint8_t>().swap(weighed);
    }

    // Filters a piece of n bytes of whole rows in place, each behind its
    // filter byte, above being the row above its first, unfiltered. On the
    // thread that deflates the piece: a pass over the rows costs the
    // caller's thread as much as the deflating of several pieces on others.
    void filter_piece(std::uint8_t* piece, std::size_t n, const std::uint8_t* above_first) const {
        // From the last row, so that each is filtered from the one above unfiltered.
        for (std::size_t r = n / row_bytes; r-- > 0;) {
            std::uint8_t* row = piece + r * row_bytes + 1;
            row[-1] = filter;
            png_filter_in_place(filter, row, r > 0 ? row - row_bytes : above_first, 1, row_bytes - 1);
        }
    }
    // The row above the next piece's first, handed in with it where the up
    // filter needs it, and the piece's own last row kept for the piece after.
    void hand_above(const std::uint8_t* piece, std::size_t rows) {
        if (filter != SPNG_FILTER_UP) return;
        std::memcpy(pool->context(), above.data(), above.size());
        std::memcpy(above.data(), piece + (rows - 1) * row_bytes + 1, above.size());
    }

    bool put(const std::uint8_t* p, std::size_t n) {
        for (std::size_t k; n != 0 && out.ok(); p += k, n -= k) {
            k = std::min(n, put_slice);
            std::memcpy(out.reserve(k), p, k);
        }
        return out.ok();
    }
    // One chunk of the given type from up to two pieces of data.
    bool chunk(const char* type, const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
        std::uint8_t head[8];
        put_be32(head, static_cast<std::uint32_t>(an + bn));
        std::memcpy(head + 4, type, 4);
        std::uint8_t tail[4];
        put_be32(tail, crc_after(crc_after(crc_after(0, head + 4, 4), a, an), b, bn));
        return put(head, 8) && put(a, an) && put(b, bn) && put(tail, 4);
    }
    // A compressed piece of rows leaves as an image data chunk; the first opens the zlib stream.
    bool take(const std::uint8_t* data, std::size_t n, std::uint32_t piece_adler, std::size_t raw) {
        adler = adler_after(adler, piece_adler, raw);
        const bool put_ok = chunk("IDAT", zlib_head.data(), first ? zlib_head.size() : 0, data, n);
        first = false;
        return put_ok;
    }
    // The chunks before the image data, for libspng to write: the header,
    // the palette and, where the resolution is given, pHYs.
    void describe(std::uint32_t map_width, std::uint32_t map_height, bool packed, std::optional<Resolution> resolution);
    static void put_be32(std::uint8_t* p, std::uint32_t v) {
        p[0] = static_cast<std::uint8_t>(v >> 24);
        p[1] = static_cast<std::uint8_t>(v >> 16);
        p[2] = static_cast<std::uint8_t>(v >> 8);
        p[3] = static_cast<std::uint8_t>(v);
    }
};

namespace {

// libspng's bytes, the signature and the chunks before the image data.
int write_to(spng_ctx*, void* user, void* src, std::size_t n) {
    PngWriter::Encoder& e = *static_cast<PngWriter::Encoder*>(user);
    return e.put(static_cast<const std::uint8_t*>(src), n) ? 0 : SPNG_IO_ERROR;
}

// Rows are compressed in pieces of about this size, each piece on its own.
constexpr std::size_t piece_target = std::size_t{256} << 10;
// The filters are weighed on about this much of the first piece's rows:
// a quarter of its deflating, a small part of a large map's.
constexpr std::size_t weighed_target = std::size_t{64} << 10;

}  // namespace

void PngWriter::Encoder::describe(std::uint32_t map_width, std::uint32_t map_height, bool packed,
                                  std::optional<Resolution> resolution) {
    ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (ctx == nullptr) throw std::bad_alloc();
    spng_ihdr ihdr{};
    ihdr.width = map_width;
    ihdr.height = map_height;
    ihdr.bit_depth = packed ? 1 : 8;
    ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
    spng_set_ihdr(ctx, &ihdr);
    spng_plte plte{};
    plte.n_entries = packed ? 2 : 256;
    for (unsigned i = 0; i < plte.n_entries; ++i) {  // entry 0 white to the last black, as in the BMP output
        const auto grey = static_cast<std::uint8_t>(255 - 255 * i / (plte.n_entries - 1));
        plte.entries[i].red = plte.entries[i].green = plte.entries[i].blue = grey;
    }
    spng_set_plte(ctx, &plte);
    // pHYs holds whole pixels per metre, unsigned; one it cannot hold is left out.
    if (resolution) {
        const double across = std::round(resolution->across), down = std::round(resolution->down);
        if (across >= 1 && down >= 1 && across <= 2147483647.0 && down <= 2147483647.0) {
            spng_phys phys{};
            phys.ppu_x = static_cast<std::uint32_t>(across);
            phys.ppu_y = static_cast<std::uint32_t>(down);
            phys.unit_specifier = 1;
            spng_set_phys(ctx, &phys);
        }
    }
}

PngMapCoding png_map_coding() {
    return {SPNG_FILTER_NONE, true, {1, Z_DEFAULT_STRATEGY}};
}

PngWriter::PngWriter(std::uint32_t width, std::uint32_t height, unsigned threads, unsigned bits,
                     std::optional<Resolution> resolution)
    : PngWriter(width, height, threads, png_map_coding(), bits, resolution) {}

PngWriter::PngWriter(std::uint32_t width, std::uint32_t height, unsigned threads, PngMapCoding coding, unsigned bits,
                     std::optional<Resolution> resolution)
    : e_(std::make_unique<Encoder>()) {
    Encoder& e = *e_;
    const bool packed = bits == 1;
    e.width = width;
    e.row_bytes = (packed ? (std::size_t{width} + 7) / 8 : std::size_t{width}) + 1;
    if (packed) e.unpacked.resize(width);
    e.rows_per_piece = std::max<std::size_t>(1, piece_target / e.row_bytes);
    e.rows_left = height;
    e.filter = coding.filter;
    // Rows so wide that two do not fit a piece are not weighed: the first
    // row alone deflates the same either way, and the trial would double
    // what such rows hold. They take the filter given, none in the chosen
    // coding, which needs no row above kept either.
    const bool weighed = coding.weighed && e.rows_per_piece >= 2;
    if (weighed || e.filter == SPNG_FILTER_UP) e.above.assign(e.row_bytes - 1, 0);  // the row above the first is zeros
    if (weighed) {
        const std::size_t rows = std::min(e.rows_per_piece, std::max<std::size_t>(2, weighed_target / e.row_bytes));
        e.trial.emplace(rows * e.row_bytes, coding.deflate);
        e.weighed.resize(rows * e.row_bytes);
    }
    e.zlib_head = zlib_header(coding.deflate);
    e.pool.emplace(e.rows_per_piece * e.row_bytes, threads > 1 ? threads : 0, DeflatePool::Framing::raw_piece,
                   coding.deflate);
    e.pool->set_output([&e](const std::uint8_t* data, std::size_t n, std::uint32_t adler, std::size_t raw) {
        return e.take(data, n, adler, raw);
    });
    e.pool->set_prepare([&e](std::uint8_t* data, std::size_t n,
                             const std::uint8_t* above_first) { e.filter_piece(data, n, above_first); },
                        e.above.size());
    e.describe(width, height, packed, resolution);
}

PngWriter::~PngWriter() = default;

bool PngWriter::start(ByteSink& sink) {
    e_->out.attach(sink);
    spng_set_png_stream(e_->ctx, write_to, e_.get());
    ok_ = spng_encode_chunks(e_->ctx) == 0 && e_->out.ok();
    return ok_;
}

std::uint8_t* PngWriter::row() {
    Encoder& e = *e_;
    if (!e.unpacked.empty()) return e.unpacked.data();
    return e.pool->piece() + e.in_piece * e.row_bytes + 1;
}

void PngWriter::put() {
    Encoder& e = *e_;
    if (!ok_ || e.rows_left == 0) return;
    if (!e.unpacked.empty()) pack_bits(e.unpacked.data(), e.pool->piece() + e.in_piece * e.row_bytes + 1, e.width);
    --e.rows_left;
    if (++e.in_piece == e.rows_per_piece || e.rows_left == 0) {
        if (e.trial) e.choose_filter(e.pool->piece(), e.in_piece);
        e.hand_above(e.pool->piece(), e.in_piece);
        ok_ = e.pool->submit(e.in_piece * e.row_bytes, e.rows_left == 0);
        e.in_piece = 0;
    }
}

bool PngWriter::finish() {
    Encoder& e = *e_;
    if (!ok_ || e.rows_left != 0 || !e.pool->finish()) return ok_ = false;
    std::uint8_t trailer[4];
    Encoder::put_be32(trailer, e.adler);
    return e.chunk("IDAT", trailer, 4, nullptr, 0) && e.chunk("IEND", nullptr, 0, nullptr, 0) && e.out.flush();
}

std::unique_ptr<MapWriter> png_writer(const ImageInfo& map, const MapRequest&, unsigned threads) {
    return std::make_unique<PngWriter>(map.width, map.height, threads, map.bits, map.resolution);
}

}  // namespace veldr
