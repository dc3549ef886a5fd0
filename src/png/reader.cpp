#include <spng.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/unpack.hpp"
#include "deflate/pool.hpp"
#include "png/filters.hpp"
#include "png/png.hpp"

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
        if (filter == SPNG_FILTER_NONE) {
            adler_ = adler_of(adler_, line, n);
            return;
        }
        for (std::size_t at = 0, k = 0; at < n; at += k) {
            k = std::min(n - at, slice_.size());
            png_filter_into(filter, line, up, pixel_, at, k, slice_.data());
            adler_ = adler_of(adler_, slice_.data(), k);
        }
    }
    std::uint32_t value() const { return adler_; }

private:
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
    // Sets libspng to read the input, within the limits.
    void start(Reader& from, const Limits& limits);
    // The resolution into info; the damage found in the chunks before the image data, or converted.
    Outcome read_resolution(ImageInfo& info) const;
    // Gets an image with the header given ready for its rows, its
    // resolution into info; size_refusal: converted, or what the header's
    // size is refused as. An interlaced image (start_passes) is refused by
    // its size before it is read, and decoded whole; the rows of another
    // (start_rows) are decoded as they are asked for, once libspng has read
    // up to its image data. The refusal or the damage found, or converted.
    // bits: of a pixel as stored; channels: its samples.
    Outcome start_passes(const spng_ihdr& ihdr, int bits, const Limits& limits, Outcome size_refusal, ImageInfo& info);
    Outcome start_rows(int bits, unsigned channels, Outcome size_refusal, ImageInfo& info);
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

void PngRows::Decoder::start(Reader& from, const Limits& limits) {
    in = &from;
    // The image data's zlib checksum is ImageChecksum's to check: zlib need not make it too.
    ctx = spng_ctx_new(SPNG_CTX_IGNORE_ADLER32);
    if (ctx == nullptr) throw std::bad_alloc();
    spng_set_png_stream(ctx, read_from, this);
    spng_set_image_limits(ctx, row_width_bound(limits, true), 0x7fffffff);
    // libspng inflates a text into a buffer it doubles from 8 KiB while the
    // double stays within the limit less the byte it adds at the end: one
    // above the bound, a power of two, lets through a text of just the bound.
    static_assert((bounds::max_text_chunk & (bounds::max_text_chunk - 1)) == 0 && bounds::max_text_chunk >= 8192,
                  "a power of two from 8 KiB");
    spng_set_chunk_limits(ctx, bounds::max_text_chunk + 1, bounds::max_chunk);
    spng_set_option(ctx, SPNG_CHUNK_COUNT_LIMIT, static_cast<int>(bounds::max_kept_chunks));
    // A bad checksum is damage in any chunk: libspng would drop an ancillary chunk with one and go on.
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
}

// The resolution, where a pHYs chunk gives it in pixels per metre. It lies
// before the image data, so it is read before the image is: asked for after
// a whole image, libspng would read on to the end mark.
Outcome PngRows::Decoder::read_resolution(ImageInfo& info) const {
    spng_phys phys{};
    const int e = spng_get_phys(ctx, &phys);
    if (e == SPNG_ECHUNKAVAIL) return Outcome::converted;
    if (e != 0) return damage_of(e);
    if (phys.unit_specifier == 1 && phys.ppu_x != 0 && phys.ppu_y != 0)
        info.resolution = Resolution{static_cast<double>(phys.ppu_x), static_cast<double>(phys.ppu_y)};
    return Outcome::converted;
}

// The passes spread every row over the whole file: the image is held, within a bound.
Outcome PngRows::Decoder::start_passes(const spng_ihdr& ihdr, int bits, const Limits& limits, Outcome size_refusal,
                                       ImageInfo& info) {
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size) != 0 || size > limits.max_interlaced_bytes)
        return Outcome::png_interlaced_too_large;
    if (size_refusal != Outcome::converted) return size_refusal;  // refused from the header, before the decoding
    const Outcome damage = read_resolution(info);
    if (damage != Outcome::converted) return damage;
    raw.resize(size);
    return decode_passes(ihdr.width, bits);
}

Outcome PngRows::Decoder::start_rows(int bits, unsigned channels, Outcome size_refusal, ImageInfo& info) {
    const Outcome damage = read_resolution(info);
    if (damage != Outcome::converted) return damage;
    raw.resize(bits >= 8 && channels == 1 ? 0 : row_bytes);  // rows of whole samples need no room of their own
    up.resize(row_bytes);
    const int e = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
    if (e != 0) return damage_of(e);
    if (size_refusal != Outcome::converted) return size_refusal;
    filter = next_filter();
    return Outcome::converted;
}

namespace {

// A colour image of 8-bit samples, RGB or RGBA, whose pixels are read as
// labels of their whole colour.
bool colour_labels(const spng_ihdr& ihdr) {
    return (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) &&
           ihdr.bit_depth == 8;
}

// The samples of a pixel: 3 or 4 for a colour, 1 for an index or a grey value.
unsigned channels_of(const spng_ihdr& ihdr) {
    return ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
           : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                                                                : 1;
}

// Bytes a sample is delivered in: the bounds count bytes, and a row of
// 16-bit samples is twice an 8-bit row; a colour is one label of 4 bytes.
std::size_t sample_bytes_of(const spng_ihdr& ihdr) {
    return colour_labels(ihdr) ? 4 : ihdr.bit_depth == 16 ? 2 : 1;
}

// The bits of a pixel as the file stores it.
int pixel_bits(const spng_ihdr& ihdr) {
    return static_cast<int>(channels_of(ihdr) * ihdr.bit_depth);
}

// What the header, read with the error given, says is not converted, or converted.
Outcome header_refusal(int error, const spng_ihdr& ihdr, const Limits& limits) {
    if (error == SPNG_EUSER_WIDTH) return Outcome::too_wide;
    if (error == SPNG_IO_EOF) return Outcome::png_cut_short;
    if (error != 0) return error == SPNG_IO_ERROR ? Outcome::read_failed : Outcome::png_bad_header;
    if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED && ihdr.color_type != SPNG_COLOR_TYPE_GRAYSCALE &&
        !colour_labels(ihdr))
        return Outcome::png_unsupported_colour;
    if (ihdr.bit_depth > 16) return Outcome::png_unsupported_depth;
    if (std::uint64_t{sample_bytes_of(ihdr)} * ihdr.width > row_width_bound(limits, true)) return Outcome::too_wide;
    return Outcome::converted;
}

// The image's size against the bounds and the input's size, from the header.
Outcome declared_size_refusal(const spng_ihdr& ihdr, const Limits& limits, std::optional<std::uint64_t> input_size) {
    // A colour counts as the samples it stores, each a pixel of its own.
    const unsigned channels = channels_of(ihdr);
    const std::size_t stored_bytes = colour_labels(ihdr) ? channels : sample_bytes_of(ihdr);
    Declared declared;
    declared.pixels = counted_pixels(std::uint64_t{stored_bytes} * ihdr.width, ihdr.height);
    declared.bits = ihdr.bit_depth;
    declared.row_pixels = std::uint64_t{ihdr.width} * channels;
    return check_packed_size(declared, bounds::deflate_packing, input_size, limits);
}

// The image's scanlines as the image data holds them, each behind its filter byte.
std::uint64_t scanline_bytes(const spng_ihdr& ihdr) {
    return std::uint64_t{ihdr.height} * (1 + (std::uint64_t{ihdr.width} * pixel_bits(ihdr) + 7) / 8);
}

}  // namespace

std::unique_ptr<PngRows> PngRows::open(Reader& in, const Limits& limits, std::optional<std::uint64_t> input_size,
                                       Outcome& refusal) {
    std::unique_ptr<PngRows> r(new PngRows);
    r->in_ = &in;
    r->d_ = std::make_unique<Decoder>();
    Decoder& d = *r->d_;
    d.start(in, limits);
    spng_ihdr ihdr{};
    refusal = header_refusal(spng_get_ihdr(d.ctx, &ihdr), ihdr, limits);
    if (refusal != Outcome::converted) return nullptr;
    // A stream, which no size bounds, holds what its image needs: its
    // scanlines, twice over for whatever framing, and its other chunks.
    if (!input_size) d.watch.bound(limits.max_png_side_bytes + 2 * scanline_bytes(ihdr));
    const Outcome size_refusal = declared_size_refusal(ihdr, limits, input_size);

    const std::size_t sample_bytes = sample_bytes_of(ihdr);
    r->width_ = ihdr.width;
    r->height_ = ihdr.height;
    r->bits_ = pixel_bits(ihdr);
    r->channels_ = channels_of(ihdr);
    r->sample_bytes_ = sample_bytes;
    // 16-bit samples are compared as the file stores them, high byte first;
    // a colour's label is made in the machine's order.
    r->swapped_ = sample_bytes == 2 && !big_endian_machine();
    r->info_.bits = colour_labels(ihdr) ? 8 * r->channels_ : ihdr.bit_depth == 16 ? 16 : 8;
    d.row_bytes = (std::size_t{ihdr.width} * static_cast<unsigned>(r->bits_) + 7) / 8;
    // Filters reach back a whole pixel, at least a byte.
    d.checksum.set_pixel_bytes(std::max<std::size_t>(1, static_cast<unsigned>(r->bits_) / 8));
    d.whole = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    refusal = d.whole ? d.start_passes(ihdr, r->bits_, limits, size_refusal, r->info_)
                      : d.start_rows(r->bits_, r->channels_, size_refusal, r->info_);
    if (refusal != Outcome::converted) return nullptr;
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

Outcome PngRows::decode(std::uint64_t top, std::uint8_t* row) {
    Decoder& d = *d_;
    const bool whole_samples = bits_ >= 8 && channels_ == 1;
    if (!d.whole) {
        // Rows of whole samples are decoded where the pass wants them; packed ones and colours are unpacked there.
        std::uint8_t* into = whole_samples ? row : d.raw.data();
        const std::uint8_t filter = d.filter;
        const int e = spng_decode_row(d.ctx, into, d.row_bytes);
        if (e != 0 && e != SPNG_EOI) return d.damage_of(e);
        d.row_decoded(filter, into);
        if (whole_samples) return Outcome::converted;
    }
    const std::uint8_t* raw = d.raw.data() + (d.whole ? top * d.row_bytes : 0);
    if (channels_ > 1)
        pack_colours(raw, row, width_, channels_);
    else
        unpack_pixels(raw, row, width_, bits_);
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

}  // namespace veldr
