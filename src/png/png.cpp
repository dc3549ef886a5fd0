#include "png/png.hpp"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/unpack.hpp"
#include "deflate/pool.hpp"

namespace veldr {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The chunk kinds libspng keeps in memory until the end, and counts.
bool kept_kind(const std::uint8_t* type) {
    static const char* const kinds[] = {"tEXt", "zTXt", "iTXt", "sPLT", "eXIf"};
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return std::memcmp(type, k, 4) == 0; });
}

// ChunkWatch: the chunks in the bytes libspng reads, which it reads in file
// order, every byte, up to the end mark's checksum. It tells what the library
// does not: that the file ended before libspng was done with it (libspng
// lets the end mark's checksum be missing), that the end mark came whole,
// and the last four bytes of the image data, the zlib stream's checksum. And
// it stops the reading at one kept chunk too many, before libspng keeps it.
class ChunkWatch {
public:
    // Follows the next n bytes of the file; false when the reading must stop.
    bool take(const std::uint8_t* p, std::size_t n) {
        if ((taken_ += n) > most_) return false;
        while (n != 0) {
            if (part_ == Part::head) {
                head_[8 - left_] = *p++;
                --n;
                if (--left_ == 0 && !start_chunk()) return false;
                continue;
            }
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
            if (part_ == Part::data && image_data_) keep_tail(p, k);
            p += k;
            n -= k;
            if ((left_ -= k) == 0) end_part();
        }
        return true;
    }
    // Bounds the bytes the reading may take, from the signature on.
    void bound(std::uint64_t most) { most_ = most; }
    // The reading stopped at its bound.
    bool too_long() const { return taken_ > most_; }
    void ended() { ended_ = true; }
    // The file ended before libspng was done with it.
    bool cut() const { return ended_; }
    // The reading stopped at one kept chunk too many.
    bool too_many() const { return kept_ > bounds::max_kept_chunks; }
    // The end mark was read to the end of its checksum.
    bool end_mark_whole() const { return end_mark_whole_; }
    // A chunk of another kind followed the image data, so all of it was read.
    bool image_data_over() const { return image_data_over_; }
    // The last four bytes of the image data: the checksum of its zlib stream.
    std::uint32_t stored_checksum() const { return be32(tail_); }

private:
    enum class Part { signature, head, data, crc };

    // A chunk's length and type are in: what it is, and where its data ends.
    bool start_chunk() {
        const std::uint8_t* type = head_ + 4;
        image_data_ = std::memcmp(type, "IDAT", 4) == 0;
        if (image_data_)
            image_data_seen_ = true;
        else if (image_data_seen_)
            image_data_over_ = true;
        end_mark_ = std::memcmp(type, "IEND", 4) == 0;
        if (kept_kind(type) && ++kept_ > bounds::max_kept_chunks) return false;
        part_ = Part::data;
        left_ = be32(head_);
        if (left_ == 0) end_part();
        return true;
    }
    void end_part() {
        if (part_ == Part::data) {
            part_ = Part::crc;
            left_ = 4;
            return;
        }
        if (part_ == Part::crc && end_mark_) end_mark_whole_ = true;
        part_ = Part::head;
        left_ = 8;
    }
    void keep_tail(const std::uint8_t* p, std::size_t k) {
        if (k >= 4) {
            std::memcpy(tail_, p + k - 4, 4);
        } else {
            std::memmove(tail_, tail_ + k, 4 - k);
            std::memcpy(tail_ + 4 - k, p, k);
        }
    }

    Part part_ = Part::signature;   // part_: what the next byte belongs to
    std::uint64_t left_ = 8;        // left_: bytes of the part not yet seen
    std::uint8_t head_[8] = {};     // head_: the chunk's length and type
    std::uint8_t tail_[4] = {};     // tail_: the last four bytes of image data so far
    std::uint32_t kept_ = 0;        // kept_: chunks of the kinds libspng keeps
    bool image_data_ = false;       // image_data_: the chunk is image data
    bool image_data_seen_ = false;  // image_data_seen_: a chunk of image data came
    bool image_data_over_ = false;  // image_data_over_: a chunk of another kind came after it
    bool end_mark_ = false;         // end_mark_: the chunk is the end mark
    bool end_mark_whole_ = false;   // end_mark_whole_: its checksum came to its last byte
    bool ended_ = false;            // ended_: a read came up short

    std::uint64_t taken_ = 0;                                         // taken_: bytes followed so far
    std::uint64_t most_ = std::numeric_limits<std::uint64_t>::max();  // most_: the bytes the reading may take
};

// The predictions of PNG's filters for one byte from its left, upper and
// upper-left neighbours (one byte a pixel: one sample of at most 8 bits).
struct SubPrediction {
    unsigned operator()(unsigned a, unsigned, unsigned) const { return a; }
};
struct UpPrediction {
    unsigned operator()(unsigned, unsigned b, unsigned) const { return b; }
};
struct AveragePrediction {
    unsigned operator()(unsigned a, unsigned b, unsigned) const { return (a + b) / 2; }
};
struct PaethPrediction {
    // In 16 bits, every difference fits and the compiler takes eight bytes a step.
    unsigned operator()(unsigned a, unsigned b, unsigned c) const {
        const auto up_left = static_cast<std::int16_t>(b - c), left_up = static_cast<std::int16_t>(a - c);
        const auto both = static_cast<std::int16_t>(up_left + left_up);
        const auto pa = static_cast<std::int16_t>(up_left < 0 ? -up_left : up_left);  // |p - a|, p = a + b - c
        const auto pb = static_cast<std::int16_t>(left_up < 0 ? -left_up : left_up);  // |p - b|
        const auto pc = static_cast<std::int16_t>(both < 0 ? -both : both);           // |p - c|
        const unsigned b_or_c = pb <= pc ? b : c;
        return ((pa <= pb) & (pa <= pc)) ? a : b_or_c;
    }
};

// ImageChecksum: the Adler-32 of a PNG's image data, as its zlib stream
// holds it, made from the unfiltered scanlines libspng gives: each is
// filtered again as the file stored it (the filters are exact inverses of
// each other), behind its filter byte. libspng stops inflating at the last
// row, so it checks the stream's own checksum only where it happens to lie in
// the bytes already read; this checks it wherever it lies, or that it is missing.
class ImageChecksum {
public:
    // Filters reach back a pixel: bytes bytes (1 for pixels of up to 8 bits).
    void set_pixel_bytes(std::size_t bytes) { pixel_ = bytes; }
    // Adds a scanline of n bytes stored with the filter, up being the scanline above (zeros for the first).
    void add(std::uint8_t filter, const std::uint8_t* line, const std::uint8_t* up, std::size_t n) {
        adler_ = adler_of(adler_, &filter, 1);
        switch (filter) {
            case SPNG_FILTER_NONE: adler_ = adler_of(adler_, line, n); break;
            case SPNG_FILTER_SUB: add_filtered(line, up, n, SubPrediction{}); break;
            case SPNG_FILTER_UP: add_filtered(line, up, n, UpPrediction{}); break;
            case SPNG_FILTER_AVERAGE: add_filtered(line, up, n, AveragePrediction{}); break;
            default: add_filtered(line, up, n, PaethPrediction{}); break;  // libspng refuses filters above 4
        }
    }
    std::uint32_t value() const { return adler_; }

private:
    template <class Predict>
    void add_filtered(const std::uint8_t* line, const std::uint8_t* up, std::size_t n, Predict predict) {
        for (std::size_t at = 0, k = 0; at < n; at += k) {
            k = std::min(n - at, slice_.size());
            std::size_t i = 0;
            for (; at == 0 && i < std::min(pixel_, k); ++i)  // the first pixel has no left neighbours
                slice_[i] = static_cast<std::uint8_t>(line[i] - predict(0, up[i], 0));
            for (; i < k; ++i) {
                const std::size_t j = at + i;
                slice_[i] = static_cast<std::uint8_t>(line[j] - predict(line[j - pixel_], up[j], up[j - pixel_]));
            }
            adler_ = adler_of(adler_, slice_.data(), k);
        }
    }

    std::uint32_t adler_ = 1;                  // adler_: the checksum so far
    std::size_t pixel_ = 1;                    // pixel_: the bytes a filter reaches back
    std::array<std::uint8_t, 16384> slice_{};  // slice_: bytes filtered again, a slice of a scanline at a time
};

// Adam7: where each pass's pixels lie, its first column and row and its steps.
constexpr std::uint32_t adam7_x0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t adam7_dx[7] = {8, 8, 4, 4, 2, 2, 1};

// Puts count packed pixels of the given bits from a pass's scanline at their
// columns x0, x0 + dx, ... of a packed row.
void place(const std::uint8_t* line, std::uint32_t count, std::uint32_t x0, std::uint32_t dx, int bits,
           std::uint8_t* row) {
    const auto b = static_cast<unsigned>(bits);
    if (b >= 8) {  // samples of whole bytes, moved byte by byte
        const std::size_t size = b / 8;
        for (std::uint32_t k = 0; k < count; ++k)
            std::memcpy(row + (x0 + std::size_t{k} * dx) * size, line + std::size_t{k} * size, size);
        return;
    }
    const unsigned mask = (1u << b) - 1;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::size_t from = std::size_t{k} * b, to = (x0 + std::size_t{k} * dx) * b;  // bits, high first
        const unsigned v = (line[from / 8] >> (8 - b - from % 8)) & mask, shift = 8 - b - to % 8;
        row[to / 8] = static_cast<std::uint8_t>((row[to / 8] & ~(mask << shift)) | (v << shift));
    }
}

}  // namespace

// Decoder: the libspng context, the rows' buffers, and what is checked beside libspng.
struct PngRows::Decoder {
    spng_ctx* ctx = nullptr;         // ctx: the decoder
    Reader* in = nullptr;            // in: where the PNG comes from
    ChunkWatch watch;                // watch: the chunks libspng has read
    ImageChecksum checksum;          // checksum: of the scanlines decoded so far
    std::size_t row_bytes = 0;       // row_bytes: one row as stored, packed
    std::vector<std::uint8_t> raw;   // raw: one packed row, or the whole image when interlaced
    std::vector<std::uint8_t> up;    // up: the scanline above the next, where its filter needs it
    std::vector<std::uint8_t> line;  // line: one scanline of a pass, when interlaced
    std::uint8_t filter = 0;         // filter: the next scanline's
    bool whole = false;              // whole: raw holds the whole image
    ~Decoder() { spng_ctx_free(ctx); }

    // What a decoding error says about the data.
    Outcome damage_of(int error) const {
        if (watch.too_many()) return Outcome::png_too_many_chunks;
        if (watch.too_long()) return Outcome::png_too_long;
        if (watch.cut()) return Outcome::png_cut_short;  // whatever libspng made of it
        switch (error) {
            case SPNG_IO_EOF:
            case SPNG_EIDAT_TOO_SHORT: return Outcome::png_cut_short;
            case SPNG_ECHUNK_CRC:
            case SPNG_ECHUNK_STDLEN:
            case SPNG_ECHUNK_SIZE: return Outcome::png_bad_checksum;
            // The count of kept chunks is the watch's: the limits left are on their bytes.
            case SPNG_ECHUNK_LIMITS: return Outcome::png_text_too_large;
            case SPNG_IO_ERROR: return Outcome::read_failed;
            default: return Outcome::png_damaged;
        }
    }
    // The filter of the scanline libspng decodes next (0 past the last).
    std::uint8_t next_filter() const {
        spng_row_info info{};
        return spng_get_row_info(ctx, &info) == 0 ? info.filter : 0;
    }
    // A row just decoded, stored with the filter: into the checksum, and kept
    // where the next row's filter needs the row above.
    void row_decoded(std::uint8_t row_filter, const std::uint8_t* row) {
        checksum.add(row_filter, row, up.data(), row_bytes);
        filter = next_filter();
        if (filter >= SPNG_FILTER_UP) std::memcpy(up.data(), row, row_bytes);
    }
    // Decodes an interlaced image whole into raw, pass by pass; the damage found, or converted.
    Outcome decode_passes(std::uint32_t width, int bits);
};

namespace {

// The stream callback's view of the input, watched.
int read_from(spng_ctx*, void* user, void* dst, std::size_t n) {
    PngRows::Decoder& d = *static_cast<PngRows::Decoder*>(user);
    auto* p = static_cast<std::uint8_t*>(dst);
    const std::size_t got = d.in->read(p, n);
    if (!d.watch.take(p, got)) return SPNG_IO_ERROR;  // the chunk is not read: damage_of says why
    if (got == n) return 0;
    if (d.in->failed()) return SPNG_IO_ERROR;
    d.watch.ended();
    return SPNG_IO_EOF;
}

}  // namespace

Outcome PngRows::Decoder::decode_passes(std::uint32_t width, int bits) {
    line.resize(row_bytes);
    up.resize(row_bytes);
    int e = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
    while (e == 0) {
        spng_row_info info{};
        spng_get_row_info(ctx, &info);
        e = spng_decode_scanline(ctx, line.data(), line.size());
        if (e != 0 && e != SPNG_EOI) break;
        const auto pass = static_cast<std::size_t>(info.pass);
        const std::uint32_t count = (width - adam7_x0[pass] + adam7_dx[pass] - 1) / adam7_dx[pass];
        const std::size_t n = (std::size_t{count} * static_cast<unsigned>(bits) + 7) / 8;
        if (info.scanline_idx == 0) std::fill_n(up.begin(), n, std::uint8_t{0});  // a pass starts afresh
        checksum.add(info.filter, line.data(), up.data(), n);
        place(line.data(), count, adam7_x0[pass], adam7_dx[pass], bits, raw.data() + info.row_num * row_bytes);
        line.swap(up);
    }
    return e == SPNG_EOI ? Outcome::converted : damage_of(e);
}

PngRows::~PngRows() = default;

// The resolution, where a pHYs chunk gives it in pixels per metre. It lies
// before the image data, so it is read before the image is: asked for after
// a whole image, libspng would read on to the end mark. False, with the
// damage in refusal, where the chunks before the image data are damaged.
bool read_resolution(const PngRows::Decoder& d, ImageInfo& info, Outcome& refusal) {
    spng_phys phys{};
    const int e = spng_get_phys(d.ctx, &phys);
    if (e == SPNG_ECHUNKAVAIL) return true;
    if (e != 0) {
        refusal = d.damage_of(e);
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
    d.in = &in;
    // The image data's zlib checksum is ImageChecksum's to check: zlib need not make it too.
    d.ctx = spng_ctx_new(SPNG_CTX_IGNORE_ADLER32);
    if (d.ctx == nullptr) throw std::bad_alloc();
    spng_set_png_stream(d.ctx, read_from, &d);
    spng_set_image_limits(d.ctx, row_width_bound(limits, true), 0x7fffffff);
    // libspng inflates a text into a buffer it doubles from 8 KiB while the
    // double stays within the limit less the byte it adds at the end: one
    // above the bound, a power of two, lets through a text of just the bound.
    static_assert((bounds::max_text_chunk & (bounds::max_text_chunk - 1)) == 0 && bounds::max_text_chunk >= 8192,
                  "a power of two from 8 KiB");
    spng_set_chunk_limits(d.ctx, bounds::max_text_chunk + 1, bounds::max_chunk);
    spng_set_option(d.ctx, SPNG_CHUNK_COUNT_LIMIT, static_cast<int>(bounds::max_kept_chunks));
    // A bad checksum is damage in any chunk: libspng would drop an ancillary chunk with one and go on.
    spng_set_crc_action(d.ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);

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
    else if (ihdr.bit_depth > 16)
        refusal = Outcome::png_unsupported_depth;
    // The bounds count bytes: a row of 16-bit samples is twice an 8-bit row.
    const std::uint64_t sample_bytes = ihdr.bit_depth == 16 ? 2 : 1, row_bytes = sample_bytes * ihdr.width;
    if (refusal == Outcome::converted && row_bytes > row_width_bound(limits, true)) refusal = Outcome::too_wide;
    if (refusal != Outcome::converted) return nullptr;
    // A stream, which no size bounds, holds what its image needs: its
    // scanlines, twice over for whatever framing, and its other chunks.
    const std::uint64_t scanlines =
        std::uint64_t{ihdr.height} * (1 + (std::uint64_t{ihdr.width} * ihdr.bit_depth + 7) / 8);
    if (!input_size) d.watch.bound(limits.max_png_side_bytes + 2 * scanlines);
    Declared declared;
    declared.pixels = counted_pixels(row_bytes, ihdr.height);
    declared.bits = ihdr.bit_depth;
    declared.row_pixels = ihdr.width;
    const Outcome size_refusal = check_packed_size(declared, bounds::deflate_packing, input_size, limits);
    const bool too_large = size_refusal != Outcome::converted;

    r->width_ = ihdr.width;
    r->height_ = ihdr.height;
    r->bits_ = ihdr.bit_depth;
    r->sample_bytes_ = static_cast<std::size_t>(sample_bytes);
    // 16-bit samples are compared as the file stores them, high byte first.
    r->swapped_ = sample_bytes == 2 && !big_endian_machine();
    r->info_.bits = ihdr.bit_depth == 16 ? 16 : 8;
    d.row_bytes = (std::size_t{ihdr.width} * ihdr.bit_depth + 7) / 8;
    d.checksum.set_pixel_bytes(static_cast<std::size_t>(sample_bytes));
    d.whole = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    if (d.whole) {  // the passes spread every row over the whole file: it is held, within a bound
        std::size_t size = 0;
        if (spng_decoded_image_size(d.ctx, SPNG_FMT_RAW, &size) != 0 || size > limits.max_interlaced_bytes) {
            refusal = Outcome::png_interlaced_too_large;
            return nullptr;
        }
        if (too_large) {  // refused from the header, before the whole image is decoded
            refusal = size_refusal;
            return nullptr;
        }
        if (!read_resolution(d, r->info_, refusal)) return nullptr;
        d.raw.resize(size);
        refusal = d.decode_passes(ihdr.width, ihdr.bit_depth);
        if (refusal != Outcome::converted) return nullptr;
    } else {
        if (!read_resolution(d, r->info_, refusal)) return nullptr;
        d.raw.resize(r->bits_ >= 8 ? 0 : d.row_bytes);  // rows of whole bytes need no room of their own
        d.up.resize(d.row_bytes);
        const int de = spng_decode_image(d.ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
        if (de != 0) {
            refusal = d.damage_of(de);
            return nullptr;
        }
        if (too_large) {
            refusal = size_refusal;
            return nullptr;
        }
        d.filter = d.next_filter();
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

std::unique_ptr<MapWriter> png_writer(const ImageInfo& map, const MapRequest&, unsigned threads) {
    return std::make_unique<PngWriter>(map.width, map.height, threads, map.bits, map.resolution);
}

Outcome PngRows::decode(std::uint64_t top, std::uint8_t* row) {
    Decoder& d = *d_;
    if (!d.whole) {
        // Rows of whole bytes are decoded where the pass wants them; packed ones are unpacked there.
        std::uint8_t* into = bits_ >= 8 ? row : d.raw.data();
        const std::uint8_t filter = d.filter;
        const int e = spng_decode_row(d.ctx, into, d.row_bytes);
        if (e != 0 && e != SPNG_EOI) return d.damage_of(e);
        d.row_decoded(filter, into);
        if (bits_ >= 8) return Outcome::converted;
    }
    unpack_pixels(d.raw.data() + (d.whole ? top * d.row_bytes : 0), row, width_, bits_);
    return Outcome::converted;
}

// The rest of the file, up to its end mark, is read and checked too: a bad
// checksum after the last row still means the file is damaged. The image
// data's own checksum comes first, as it does in the file.
void PngRows::finish() {
    if (damage_ != Outcome::converted) return;
    const Decoder& d = *d_;
    const int e = spng_decode_chunks(d.ctx);
    if (d.watch.image_data_over() && d.checksum.value() != d.watch.stored_checksum())
        damage_ = Outcome::png_bad_checksum;
    else if (e != 0)
        damage_ = d.damage_of(e);
    else if (!d.watch.end_mark_whole())
        damage_ = Outcome::png_cut_short;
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
            const std::uint8_t* prior = r > 0 ? row - row_bytes : nullptr;  // the first row's is zeros
            std::uint8_t* up = weighed.data() + r * row_bytes;
            up[0] = SPNG_FILTER_UP;
            for (std::size_t i = 0; i < w; ++i)
                up[i + 1] = static_cast<std::uint8_t>(row[i] - (prior != nullptr ? prior[i] : 0));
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
        const std::size_t w = row_bytes - 1;
        // From the last row, so that each subtracts the one above unfiltered.
        for (std::size_t r = n / row_bytes; r-- > 0;) {
            std::uint8_t* row = piece + r * row_bytes + 1;
            row[-1] = filter;
            if (filter == SPNG_FILTER_SUB) {
                for (std::size_t i = w; i-- > 1;) row[i] = static_cast<std::uint8_t>(row[i] - row[i - 1]);
            } else if (filter == SPNG_FILTER_UP) {
                const std::uint8_t* up = r > 0 ? row - row_bytes : above_first;
                for (std::size_t i = 0; i < w; ++i) row[i] = static_cast<std::uint8_t>(row[i] - up[i]);
            }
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
    e.ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (e.ctx == nullptr) throw std::bad_alloc();
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = packed ? 1 : 8;
    ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
    spng_set_ihdr(e.ctx, &ihdr);
    spng_plte plte{};
    plte.n_entries = packed ? 2 : 256;
    for (unsigned i = 0; i < plte.n_entries; ++i) {  // entry 0 white to the last black, as in the BMP output
        const auto grey = static_cast<std::uint8_t>(255 - 255 * i / (plte.n_entries - 1));
        plte.entries[i].red = plte.entries[i].green = plte.entries[i].blue = grey;
    }
    spng_set_plte(e.ctx, &plte);
    // pHYs holds whole pixels per metre, unsigned; one it cannot hold is left out.
    if (resolution) {
        const double across = std::round(resolution->across), down = std::round(resolution->down);
        if (across >= 1 && down >= 1 && across <= 2147483647.0 && down <= 2147483647.0) {
            spng_phys phys{};
            phys.ppu_x = static_cast<std::uint32_t>(across);
            phys.ppu_y = static_cast<std::uint32_t>(down);
            phys.unit_specifier = 1;
            spng_set_phys(e.ctx, &phys);
        }
    }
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

}  // namespace veldr
