#include "png/png.hpp"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/unpack.hpp"
#include "deflate/pool.hpp"

namespace veldr {

namespace {

// The stream callback's view of the input.
int read_from(spng_ctx*, void* user, void* dst, std::size_t n) {
    Reader& in = *static_cast<Reader*>(user);
    if (in.read(static_cast<std::uint8_t*>(dst), n) == n) return 0;
    return in.failed() ? SPNG_IO_ERROR : SPNG_IO_EOF;
}

// What a decoding error says about the data.
Outcome damage_of(int error) {
    switch (error) {
        case SPNG_IO_EOF:
        case SPNG_EIDAT_TOO_SHORT: return Outcome::png_cut_short;
        case SPNG_ECHUNK_CRC:
        case SPNG_ECHUNK_STDLEN:
        case SPNG_ECHUNK_SIZE: return Outcome::png_bad_checksum;
        case SPNG_IO_ERROR: return Outcome::read_failed;
        default: return Outcome::png_damaged;
    }
}

}  // namespace

// Decoder: the libspng context and the rows' buffers.
struct PngRows::Decoder {
    spng_ctx* ctx = nullptr;        // ctx: the decoder
    std::size_t row_bytes = 0;      // row_bytes: one row as stored, packed
    std::vector<std::uint8_t> raw;  // raw: one packed row, or the whole image when interlaced
    bool whole = false;             // whole: raw holds the whole image
    ~Decoder() { spng_ctx_free(ctx); }
};

PngRows::~PngRows() = default;

// The resolution, where a pHYs chunk gives it in pixels per metre. It lies
// before the image data, so it is read before the image is: asked for after
// a whole image, libspng would read on to the end mark. False, with the
// damage in refusal, where the chunks before the image data are damaged.
bool read_resolution(spng_ctx* ctx, ImageInfo& info, Outcome& refusal) {
    spng_phys phys{};
    const int e = spng_get_phys(ctx, &phys);
    if (e == SPNG_ECHUNKAVAIL) return true;
    if (e != 0) {
        refusal = damage_of(e);
        return false;
    }
    if (phys.unit_specifier == 1 && phys.ppu_x != 0 && phys.ppu_y != 0)
        info.resolution = Resolution{static_cast<double>(phys.ppu_x), static_cast<double>(phys.ppu_y)};
    return true;
}

std::unique_ptr<PngRows> PngRows::open(Reader& in, const Limits& limits, std::optional<std::uint64_t> input_size,
                                       Outcome& refusal) {
    std::unique_ptr<PngRows> r(new PngRows);
    r->in_ = &in;
    r->d_ = std::make_unique<Decoder>();
    Decoder& d = *r->d_;
    d.ctx = spng_ctx_new(0);
    if (d.ctx == nullptr) throw std::bad_alloc();
    spng_set_png_stream(d.ctx, read_from, &in);
    spng_set_image_limits(d.ctx, row_width_bound(limits, true), 0x7fffffff);
    spng_set_chunk_limits(d.ctx, bounds::max_text_chunk, bounds::max_chunk);

    spng_ihdr ihdr{};
    const int e = spng_get_ihdr(d.ctx, &ihdr);
    if (e == SPNG_EUSER_WIDTH)
        refusal = Outcome::too_wide;
    else if (e == SPNG_IO_EOF)
        refusal = Outcome::png_cut_short;
    else if (e != 0)
        refusal = e == SPNG_IO_ERROR ? Outcome::read_failed : Outcome::png_bad_header;
    else if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED && ihdr.color_type != SPNG_COLOR_TYPE_GRAYSCALE)
        refusal = Outcome::png_unsupported_colour;
    else if (ihdr.bit_depth > 8)
        refusal = Outcome::png_unsupported_depth;
    if (refusal != Outcome::converted) return nullptr;
    const bool too_large = counted_pixels(ihdr.width, ihdr.height) > compressed_pixel_bound(limits, input_size);

    r->width_ = ihdr.width;
    r->height_ = ihdr.height;
    r->bits_ = ihdr.bit_depth;
    d.row_bytes = (std::size_t{ihdr.width} * ihdr.bit_depth + 7) / 8;
    d.whole = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    if (d.whole) {  // the passes spread every row over the whole file: it is held, within a bound
        std::size_t size = 0;
        if (spng_decoded_image_size(d.ctx, SPNG_FMT_RAW, &size) != 0 || size > limits.max_interlaced_bytes) {
            refusal = Outcome::png_interlaced_too_large;
            return nullptr;
        }
        if (too_large) {  // refused from the header, before the whole image is decoded
            refusal = Outcome::too_large_compressed;
            return nullptr;
        }
        if (!read_resolution(d.ctx, r->info_, refusal)) return nullptr;
        d.raw.resize(size);
        const int de = spng_decode_image(d.ctx, d.raw.data(), size, SPNG_FMT_RAW, 0);
        if (de != 0) {
            refusal = damage_of(de);
            return nullptr;
        }
    } else {
        if (!read_resolution(d.ctx, r->info_, refusal)) return nullptr;
        d.raw.resize(r->bits_ == 8 ? 0 : d.row_bytes);  // 8-bit rows need no room of their own
        const int de = spng_decode_image(d.ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
        if (de != 0) {
            refusal = damage_of(de);
            return nullptr;
        }
        if (too_large) {
            refusal = Outcome::too_large_compressed;
            return nullptr;
        }
    }
    r->info_.width = ihdr.width;
    r->info_.height = ihdr.height;
    return r;
}

Opened open_png(const Input& in, const Limits& limits) {
    Outcome refusal = Outcome::converted;
    std::unique_ptr<PngRows> rows = PngRows::open(in.stream, limits, in.size, refusal);
    return decoded(std::move(rows), refusal);
}

const char* png_libraries() {
    static const std::string v = std::string("libspng ") + spng_version_string() + ", " + zlib_in_use();
    return v.c_str();
}

std::unique_ptr<MapWriter> png_writer(const ImageInfo& map, unsigned threads) {
    return std::make_unique<PngWriter>(map.width, map.height, threads);
}

Outcome PngRows::decode(std::uint64_t top, std::uint8_t* row) {
    Decoder& d = *d_;
    if (!d.whole) {
        // Rows of whole bytes are decoded where the pass wants them; packed ones are unpacked there.
        std::uint8_t* into = bits_ == 8 ? row : d.raw.data();
        const int e = spng_decode_row(d.ctx, into, d.row_bytes);
        if (e != 0 && e != SPNG_EOI) return damage_of(e);
        if (bits_ == 8) return Outcome::converted;
    }
    unpack_pixels(d.raw.data() + (d.whole ? top * d.row_bytes : 0), row, width_, bits_);
    return Outcome::converted;
}

// The rest of the file, up to its end mark, is read and checked too: a bad
// checksum after the last row still means the file is damaged.
void PngRows::finish() {
    if (damage_ != Outcome::converted) return;
    const int e = spng_decode_chunks(d_->ctx);
    if (e != 0) damage_ = damage_of(e);
}

Outcome PngRows::status() const {
    if (in_->failed()) return Outcome::read_failed;
    return damage_;
}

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
    std::size_t rows_per_piece = 0;           // rows_per_piece: rows compressed together
    std::size_t in_piece = 0;                 // in_piece: rows in the piece being filled
    std::uint64_t rows_left = 0;              // rows_left: rows not yet put
    std::uint32_t adler = 1;                  // adler: the checksum of the rows compressed so far
    bool first = true;                        // first: the next image data chunk opens the zlib stream
    std::optional<DeflatePool> pool;          // pool: compresses pieces of rows
    ~Encoder() { spng_ctx_free(ctx); }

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
        static constexpr std::uint8_t zlib_head[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest level
        adler = adler_after(adler, piece_adler, raw);
        const bool put_ok = chunk("IDAT", zlib_head, first ? 2 : 0, data, n);
        first = false;
        return put_ok;
    }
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

}  // namespace

PngWriter::PngWriter(std::uint32_t width, std::uint32_t height, unsigned threads) : e_(std::make_unique<Encoder>()) {
    Encoder& e = *e_;
    e.row_bytes = std::size_t{width} + 1;
    e.rows_per_piece = std::max<std::size_t>(1, piece_target / e.row_bytes);
    e.rows_left = height;
    // Maps of 0 and 255 compress well without filters, with the run-length strategy at the fastest level.
    e.pool.emplace(e.rows_per_piece * e.row_bytes, threads > 1 ? threads : 0, DeflatePool::Framing::raw_piece, Z_RLE);
    e.pool->set_output([&e](const std::uint8_t* data, std::size_t n, std::uint32_t adler, std::size_t raw) {
        return e.take(data, n, adler, raw);
    });
    e.ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (e.ctx == nullptr) throw std::bad_alloc();
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
    spng_set_ihdr(e.ctx, &ihdr);
    spng_plte plte{};
    plte.n_entries = 256;
    for (int i = 0; i < 256; ++i) {  // entry 0 white to entry 255 black, as in the BMP output
        const auto grey = static_cast<std::uint8_t>(255 - i);
        plte.entries[i].red = plte.entries[i].green = plte.entries[i].blue = grey;
    }
    spng_set_plte(e.ctx, &plte);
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
    return e.pool->piece() + e.in_piece * e.row_bytes + 1;
}

void PngWriter::put() {
    Encoder& e = *e_;
    if (!ok_ || e.rows_left == 0) return;
    e.pool->piece()[e.in_piece * e.row_bytes] = 0;  // filter type None
    --e.rows_left;
    if (++e.in_piece == e.rows_per_piece || e.rows_left == 0) {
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

}  // namespace veldr
