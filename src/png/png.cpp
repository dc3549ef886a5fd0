#include "png/png.hpp"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "contour/unpack.hpp"

namespace veldr {

namespace {

constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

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

bool is_png(const std::uint8_t* p) {
    return std::memcmp(p, signature, sizeof signature) == 0;
}

// Decoder: the libspng context and the rows' buffers.
struct PngRows::Decoder {
    spng_ctx* ctx = nullptr;        // ctx: the decoder
    std::size_t row_bytes = 0;      // row_bytes: one row as stored, packed
    std::vector<std::uint8_t> raw;  // raw: one packed row, or the whole image when interlaced
    bool whole = false;             // whole: raw holds the whole image
    ~Decoder() { spng_ctx_free(ctx); }
};

PngRows::~PngRows() = default;

std::unique_ptr<PngRows> PngRows::open(Reader& in, const PngLimits& limits, Outcome& refusal) {
    std::unique_ptr<PngRows> r(new PngRows);
    r->in_ = &in;
    r->d_ = std::make_unique<Decoder>();
    Decoder& d = *r->d_;
    d.ctx = spng_ctx_new(0);
    if (d.ctx == nullptr) throw std::bad_alloc();
    spng_set_png_stream(d.ctx, read_from, &in);
    spng_set_image_limits(d.ctx, limits.max_width, 0x7fffffff);
    spng_set_chunk_limits(d.ctx, std::size_t{1} << 24, std::size_t{1} << 26);  // text and other chunks, bounded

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

    r->width_ = ihdr.width;
    r->height_ = ihdr.height;
    r->bits_ = ihdr.bit_depth;
    d.row_bytes = (std::size_t{ihdr.width} * ihdr.bit_depth + 7) / 8;
    d.whole = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    if (d.whole) {  // the passes spread every row over the whole file: it is held, within a bound
        std::size_t size = 0;
        if (spng_decoded_image_size(d.ctx, SPNG_FMT_RAW, &size) != 0 || size > limits.max_held_bytes) {
            refusal = Outcome::png_interlaced_too_large;
            return nullptr;
        }
        d.raw.resize(size);
        const int de = spng_decode_image(d.ctx, d.raw.data(), size, SPNG_FMT_RAW, 0);
        if (de != 0) {
            refusal = damage_of(de);
            return nullptr;
        }
    } else {
        d.raw.resize(d.row_bytes);
        const int de = spng_decode_image(d.ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
        if (de != 0) {
            refusal = damage_of(de);
            return nullptr;
        }
    }
    return r;
}

Outcome PngRows::decode(std::uint64_t top, std::uint8_t* row) {
    Decoder& d = *d_;
    if (!d.whole) {
        const int e = spng_decode_row(d.ctx, d.raw.data(), d.row_bytes);
        if (e != 0 && e != SPNG_EOI) return damage_of(e);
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

// Encoder: the libspng context, the row being made, and the output buffer.
struct PngWriter::Encoder {
    spng_ctx* ctx = nullptr;         // ctx: the encoder
    std::vector<std::uint8_t> row;   // row: the output row being made
    std::vector<std::uint8_t> held;  // held: encoded bytes not yet written
    std::size_t used = 0;            // used: bytes of held in use
    ByteSink* sink = nullptr;        // sink: where the PNG goes
    bool ok = true;                  // ok: every write succeeded
    ~Encoder() { spng_ctx_free(ctx); }

    bool flush() {
        if (ok && used != 0) ok = sink->write(held.data(), used);
        used = 0;
        return ok;
    }
};

namespace {

// The encoder's bytes leave in blocks of the buffer's size.
int write_to(spng_ctx*, void* user, void* src, std::size_t n) {
    PngWriter::Encoder& e = *static_cast<PngWriter::Encoder*>(user);
    const auto* p = static_cast<const std::uint8_t*>(src);
    if (e.used + n > e.held.size() && !e.flush()) return SPNG_IO_ERROR;
    if (n >= e.held.size()) return e.sink->write(p, n) ? 0 : (e.ok = false, SPNG_IO_ERROR);
    std::memcpy(e.held.data() + e.used, p, n);
    e.used += n;
    return 0;
}

}  // namespace

PngWriter::PngWriter(std::uint32_t width, std::uint32_t height) : e_(std::make_unique<Encoder>()) {
    e_->row.resize(width);
    e_->held.resize(block_bytes);
    e_->ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (e_->ctx == nullptr) throw std::bad_alloc();
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
    spng_set_ihdr(e_->ctx, &ihdr);
    spng_plte plte{};
    plte.n_entries = 256;
    for (int i = 0; i < 256; ++i) {  // entry 0 white to entry 255 black, as in the BMP output
        const auto grey = static_cast<std::uint8_t>(255 - i);
        plte.entries[i].red = plte.entries[i].green = plte.entries[i].blue = grey;
    }
    spng_set_plte(e_->ctx, &plte);
    // Maps of 0 and 255 compress well without filters; the fastest level loses little on them.
    spng_set_option(e_->ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    spng_set_option(e_->ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(e_->ctx, SPNG_IMG_COMPRESSION_STRATEGY, 3);  // Z_RLE
}

PngWriter::~PngWriter() = default;

bool PngWriter::start(ByteSink& sink) {
    e_->sink = &sink;
    spng_set_png_stream(e_->ctx, write_to, e_.get());
    ok_ = spng_encode_image(e_->ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) == 0;
    return ok_;
}

std::uint8_t* PngWriter::row() {
    return e_->row.data();
}

void PngWriter::put() {
    if (!ok_) return;
    const int r = spng_encode_row(e_->ctx, e_->row.data(), e_->row.size());
    ok_ = (r == 0 || r == SPNG_EOI) && e_->ok;
}

bool PngWriter::finish() {
    return ok_ && e_->flush();
}

}  // namespace veldr
