#include "tiff/tiff.hpp"

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/unpack.hpp"
#include "deflate/pool.hpp"

namespace veldr {

namespace {

// libtiff reports through process-wide handlers too: those stay silent, and
// each input's handle reports to its own (on_message).
void quiet() {
    static const bool silenced = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)silenced;
}

// Reading: libtiff's view of a RandomAccess input.
struct InputHandle {
    RandomAccess* in;      // in: the input
    std::uint64_t at = 0;  // at: libtiff's position
};

tmsize_t read_input(thandle_t h, void* dst, tmsize_t n) {
    auto& in = *static_cast<InputHandle*>(h);
    const std::size_t got = in.in->read_at(in.at, static_cast<std::uint8_t*>(dst), static_cast<std::size_t>(n));
    in.at += got;
    return static_cast<tmsize_t>(got);
}
tmsize_t no_write(thandle_t, void*, tmsize_t) {
    return -1;
}
toff_t seek_input(thandle_t h, toff_t offset, int whence) {
    auto& in = *static_cast<InputHandle*>(h);
    const std::uint64_t base = whence == SEEK_CUR ? in.at : whence == SEEK_END ? in.in->size() : 0;
    in.at = base + offset;
    return in.at;
}
int close_nothing(thandle_t) {
    return 0;
}
toff_t input_size(thandle_t h) {
    return static_cast<InputHandle*>(h)->in->size();
}
int no_map(thandle_t, void**, toff_t*) {
    return 0;
}
void no_unmap(thandle_t, void*, toff_t) {}

template <class T>
T tag_or(TIFF* tif, ttag_t tag, T fallback) {
    T v = fallback;
    return TIFFGetFieldDefaulted(tif, tag, &v) == 1 ? v : fallback;
}

// Compressions refused whatever the installed libtiff decodes: a few bytes
// can make each one's decoder end the process, or take memory or time that
// no bound here reaches.
//  - JBIG: libjbig allocates the whole image its own header declares, and
//    ends the process (abort) whenever an allocation fails.
//  - LZMA: libtiff gives liblzma no memory limit, so each block's header
//    names the dictionary reserved, up to 4 GiB; a block is found only by
//    decoding the one before it, so no look at the headers bounds them all.
//  - Old-style JPEG: libtiff decodes its strips only in order, and a strip
//    read before the last one read decodes every strip before it again, so
//    a bottom-left image costs the square of its strips.
bool refused_compression(std::uint16_t compression) {
    return compression == COMPRESSION_JBIG || compression == COMPRESSION_LZMA || compression == COMPRESSION_OJPEG;
}

// Whether the image's strips or tiles are zlib streams (Deflate, under either of its numbers).
bool zlib_streams(std::uint16_t compression) {
    return compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
}

// Whether a tile side reaches further past its image's side than a writer's
// fixed tile size would: past the side rounded up to a multiple of 16, and
// past max_loose_tile_side.
bool overhangs(std::uint32_t tile_side, std::uint32_t image_side) {
    const std::uint64_t rounded = (std::uint64_t{image_side} + 15) / 16 * 16;
    return tile_side > std::max<std::uint64_t>(rounded, bounds::max_loose_tile_side);
}

// The pieces a zlib stream is read and inflated in, to check it to its end.
constexpr std::size_t zlib_check_piece = std::size_t{64} << 10;

}  // namespace

// Decoder: libtiff's handle, and one band (a strip, or a row of tiles) of rows.
struct TiffRows::Decoder {
    InputHandle handle;                // handle: the input as libtiff reads it
    TIFF* tif = nullptr;               // tif: libtiff's handle
    bool tiled = false;                // tiled: the image is stored in tiles
    bool bottom_up = false;            // bottom_up: row 0 of the file is the bottom of the picture
    int bits = 8;                      // bits: bits per pixel
    std::uint32_t band_rows = 0;       // band_rows: rows in a strip, or in a row of tiles
    std::uint32_t tile_width = 0;      // tile_width: pixels across a tile
    std::vector<std::uint8_t> raw;     // raw: one strip or tile as decoded, packed
    std::vector<std::uint8_t> band;    // band: the band's rows, one byte a pixel, where raw cannot serve
    bool direct = false;               // direct: strips of whole-byte samples, whose rows are the band's as they stand
    bool swab = false;                 // swab: samples of several bytes stored in the other order than the machine's
    std::int64_t loaded = -1;          // loaded: the band in band, or -1
    bool decoding = false;             // decoding: libtiff is decoding a strip or tile
    bool troubled = false;             // troubled: libtiff reported trouble while decoding one
    bool orientation_refused = false;  // orientation_refused: libtiff refused the Orientation tag's value
    bool zlib = false;                 // zlib: strips or tiles are zlib streams, each checked to its end
    bool inflated_here = false;        // inflated_here: zlib streams without a predictor, inflated here alone
    bool reversed = false;             // reversed: compressed bytes are stored bit-reversed (fill order 2)
    z_stream inflater{};               // inflater: inflates or checks a zlib stream, once initialised
    bool inflater_ready = false;       // inflater_ready: inflater holds zlib's state
    std::vector<std::uint8_t> packed;  // packed: a piece of a zlib stream, as stored
    std::vector<std::uint8_t> spill;   // spill: what it inflates to, dropped
    ~Decoder() {
        if (tif != nullptr) TIFFClose(tif);
        if (inflater_ready) inflateEnd(&inflater);
    }
};

TiffRows::~TiffRows() = default;

namespace {

// Every message libtiff has about one input. While a strip or tile is
// decoded, any of them is damage: the CCITT and JPEG codecs report a damaged
// strip only as a warning, or as an error they go on from, and return it as
// decoded, its lost lines filled in. While the directory is read, an
// Orientation value that libtiff refuses is dropped for the default
// (top-left), and only its message tells.
int on_message(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto& d = *static_cast<TiffRows::Decoder*>(user);
    if (d.decoding) {
        d.troubled = true;
    } else {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        if (std::strstr(text, "\"Orientation\"") != nullptr) d.orientation_refused = true;
    }
    return 1;
}

// Inflates strip or tile strile, one zlib stream, into out, or where out is
// null into a spill that is dropped: true when it inflates to exactly
// expected bytes and ends there, its checksum right. libtiff stops inflating
// once a strip is full, so damage behind that point, or in the checksum,
// would pass unseen there; and a stream that holds more than its strip (a
// last strip holding a whole strip's rows) comes out of libtiff's libdeflate
// path with its end unwritten. Bytes after the stream's end are left unread,
// as libtiff leaves them.
bool inflate_whole(TiffRows::Decoder& d, std::uint32_t strile, std::uint64_t expected, std::uint8_t* out) {
    std::uint64_t at = TIFFGetStrileOffset(d.tif, strile), left = TIFFGetStrileByteCount(d.tif, strile);
    z_stream& z = d.inflater;
    if (inflateReset(&z) != Z_OK) return false;
    z.avail_in = 0;
    std::uint64_t inflated = 0;
    for (;;) {
        if (z.avail_in == 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, d.packed.size()));
            const std::size_t got = want == 0 ? 0 : d.handle.in->read_at(at, d.packed.data(), want);
            if (got == 0) return false;  // the stream stops before its end
            if (d.reversed) TIFFReverseBits(d.packed.data(), static_cast<tmsize_t>(got));
            z.next_in = d.packed.data();
            z.avail_in = static_cast<uInt>(got);
            at += got;
            left -= got;
        }
        const bool into_out = out != nullptr && inflated < expected;  // past expected, any byte is one too many
        z.next_out = into_out ? out + inflated : d.spill.data();
        z.avail_out = static_cast<uInt>(into_out ? expected - inflated : d.spill.size());
        const uInt room = z.avail_out;
        const int status = inflate(&z, Z_NO_FLUSH);
        inflated += room - z.avail_out;
        if (inflated > expected) return false;
        if (status == Z_STREAM_END) return inflated == expected;
        if (status != Z_OK) return false;
    }
}

}  // namespace

// The resolution, where the tags give it per inch or per centimetre.
std::optional<Resolution> resolution_of(TIFF* tif) {
    float x = 0, y = 0;
    const auto unit = tag_or<std::uint16_t>(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) != 1 || TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) != 1 ||
        !(x > 0) || !(y > 0) || (unit != RESUNIT_INCH && unit != RESUNIT_CENTIMETER))
        return std::nullopt;
    const double per_metre = unit == RESUNIT_INCH ? 100 / 2.54 : 100;
    return Resolution{x * per_metre, y * per_metre};
}

std::unique_ptr<TiffRows> TiffRows::open(RandomAccess& in, const Limits& limits, Outcome& refusal) {
    quiet();
    std::unique_ptr<TiffRows> r(new TiffRows);
    r->d_ = std::make_unique<Decoder>();
    Decoder& d = *r->d_;
    d.handle.in = &in;
    // The handle's own message handlers, and a bound on what libtiff allocates through its own allocator.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_message, &d);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_message, &d);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(limits.max_tiff_allocation));
    d.tif = TIFFClientOpenExt("input", "rm", &d.handle, read_input, no_write, seek_input, close_nothing, input_size,
                              no_map, no_unmap, options);
    TIFFOpenOptionsFree(options);
    if (d.tif == nullptr) {
        refusal = Outcome::tiff_bad_header;
        return nullptr;
    }
    TIFF* tif = d.tif;
    std::uint32_t w = 0, h = 0;
    std::uint16_t photometric = 0xffff, stated = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    const auto samples = tag_or<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    const auto bits = tag_or<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    const auto format = tag_or<std::uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const auto compression = tag_or<std::uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    const auto orientation = tag_or<std::uint16_t>(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // An Orientation tag whose value libtiff refused reads as the default: it is no orientation read here.
    const bool orientation_dropped = d.orientation_refused && TIFFGetField(tif, TIFFTAG_ORIENTATION, &stated) != 1;
    // Labels are whole integers: packed ones of up to 8 bits unsigned, whole bytes of 8, 16 or 32 bits either way.
    const bool whole_bytes = bits == 8 || bits == 16 || bits == 32;
    const bool integer = format == SAMPLEFORMAT_UINT || (format == SAMPLEFORMAT_INT && whole_bytes);
    if (w == 0 || h == 0)
        refusal = Outcome::tiff_bad_header;
    else if (samples == 1 && format == SAMPLEFORMAT_IEEEFP)
        refusal = Outcome::tiff_float_samples;
    else if (samples != 1 || !(whole_bytes || bits == 1 || bits == 2 || bits == 4) || !integer ||
             (photometric != PHOTOMETRIC_PALETTE && photometric != PHOTOMETRIC_MINISBLACK &&
              photometric != PHOTOMETRIC_MINISWHITE))
        refusal = Outcome::tiff_unsupported_pixels;
    else if (refused_compression(compression))
        refusal = Outcome::tiff_compression_not_read;
    else if (!TIFFIsCODECConfigured(compression))
        refusal = Outcome::tiff_unsupported_compression;
    else if (orientation_dropped || (orientation != ORIENTATION_TOPLEFT && orientation != ORIENTATION_BOTLEFT))
        refusal = Outcome::tiff_unsupported_orientation;
    // The bounds count bytes: a row of 32-bit samples is four times an 8-bit row.
    const std::size_t sample_bytes = bits >= 8 ? bits / 8 : 1;
    const std::uint64_t row_bytes = std::uint64_t{w} * sample_bytes;
    if (refusal == Outcome::converted && row_bytes > row_width_bound(limits, true)) refusal = Outcome::too_wide;
    if (refusal != Outcome::converted) return nullptr;

    r->width_ = w;
    r->height_ = h;
    r->sample_bytes_ = sample_bytes;
    r->info_.bits = bits >= 8 ? bits : 8;
    r->info_.is_signed = format == SAMPLEFORMAT_INT;
    d.bits = bits;
    d.swab = TIFFIsByteSwapped(tif) != 0 && bits > 8;
    d.bottom_up = orientation == ORIENTATION_BOTLEFT;
    d.tiled = TIFFIsTiled(tif) != 0;
    if (d.tiled) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        d.tile_width = tw;
        d.band_rows = th;
    } else {
        d.band_rows = std::min(tag_or<std::uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, h), h);
    }
    const tmsize_t raw_size = d.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    const std::uint64_t band_bytes = std::uint64_t{d.band_rows} * row_bytes;
    if (d.band_rows == 0 || raw_size <= 0 || (d.tiled && d.tile_width == 0)) {
        refusal = Outcome::tiff_bad_header;
        return nullptr;
    }
    r->info_.width = w;
    r->info_.height = h;
    r->info_.resolution = resolution_of(tif);
    // One band is held at a time, within its bound whatever the file's size
    // (a sparse file can name strips of any size), and no tile may reach far
    // past the image, to be decoded whole for pixels no row uses. libtiff
    // reads a strip's compressed bytes whole before it decodes them, into a
    // buffer that its own bound does not cover: their count is bounded here.
    bool too_large = band_bytes > limits.max_band_bytes ||
                     static_cast<std::uint64_t>(raw_size) > limits.max_band_bytes ||
                     (d.tiled && (overhangs(d.tile_width, w) || overhangs(d.band_rows, h)));
    const std::uint32_t striles = d.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (std::uint32_t s = 0; s < striles && !too_large; ++s)
        too_large = TIFFGetStrileByteCount(tif, s) > limits.max_tiff_allocation;
    if (too_large) {
        refusal = Outcome::tiff_bands_too_large;
        return nullptr;
    }
    // What is decoded is bounded as what is declared: every tile is decoded whole.
    const std::uint64_t decoded = d.tiled ? std::uint64_t{striles} * static_cast<std::uint64_t>(raw_size)
                                          : std::uint64_t{h} * TIFFScanlineSize64(tif);
    const std::uint64_t bound = compressed_pixel_bound(limits, in.size());
    if (counted_pixels(row_bytes, h) > bound || decoded > bound) {
        refusal = Outcome::too_large_compressed;
        return nullptr;
    }
    d.direct = !d.tiled && bits >= 8;
    d.raw.resize(static_cast<std::size_t>(raw_size));
    d.band.resize(d.direct ? 0 : static_cast<std::size_t>(band_bytes));
    d.zlib = zlib_streams(compression);
    if (d.zlib) {
        // Without a predictor a stream's bytes are the strip's as they stand,
        // so the one inflating that checks it serves; with one, libtiff decodes.
        d.inflated_here = tag_or<std::uint16_t>(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) == PREDICTOR_NONE;
        d.reversed = tag_or<std::uint16_t>(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) == FILLORDER_LSB2MSB;
        d.packed.resize(zlib_check_piece);
        d.spill.resize(zlib_check_piece);
        if (inflateInit(&d.inflater) != Z_OK) throw std::bad_alloc();
        d.inflater_ready = true;
    }
    return r;
}

// Decodes strip or tile strile into raw: false when libtiff fails or reports
// any trouble on the way, or a zlib stream is not whole.
bool TiffRows::read_strile(std::uint32_t strile) {
    Decoder& d = *d_;
    const std::uint32_t rows = d.tiled ? d.band_rows : std::min(d.band_rows, height_ - strile * d.band_rows);
    const std::uint64_t expected = d.tiled ? d.raw.size() : TIFFVStripSize64(d.tif, rows);
    if (d.inflated_here) {
        // libtiff turns the bytes of wider samples into the machine's order as it decodes; inflated here, so are they.
        if (!inflate_whole(d, strile, expected, d.raw.data())) return false;
        if (d.swab && d.bits == 16)
            TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(d.raw.data()), d.raw.size() / 2);
        if (d.swab && d.bits == 32)
            TIFFSwabArrayOfLong(reinterpret_cast<std::uint32_t*>(d.raw.data()), d.raw.size() / 4);
        return true;
    }
    const auto size = static_cast<tmsize_t>(d.raw.size());
    d.decoding = true;
    const bool read = (d.tiled ? TIFFReadEncodedTile(d.tif, strile, d.raw.data(), size)
                               : TIFFReadEncodedStrip(d.tif, strile, d.raw.data(), size)) >= 0;
    d.decoding = false;
    return read && !d.troubled && (!d.zlib || inflate_whole(d, strile, expected, nullptr));
}

// Decodes band b (file order) into the band buffer, or for 8-bit strips into raw alone.
bool TiffRows::load_band(std::uint32_t b) {
    Decoder& d = *d_;
    if (d.loaded == b) return true;
    const std::uint32_t first = b * d.band_rows, rows = std::min(d.band_rows, height_ - first);
    if (!d.tiled) {
        if (!read_strile(b)) return false;
        if (d.direct) {  // the strip's rows are the band's
            d.loaded = b;
            return true;
        }
        const std::size_t row_bytes = (std::size_t{width_} * static_cast<unsigned>(d.bits) + 7) / 8;
        for (std::uint32_t i = 0; i < rows; ++i)
            unpack_pixels(d.raw.data() + i * row_bytes, d.band.data() + i * stride(), width_, d.bits);
    } else {
        const std::size_t tile_row_bytes = (std::size_t{d.tile_width} * static_cast<unsigned>(d.bits) + 7) / 8;
        for (std::uint32_t x = 0; x < width_; x += d.tile_width) {
            if (!read_strile(TIFFComputeTile(d.tif, x, first, 0, 0))) return false;
            const std::size_t n = std::min(d.tile_width, width_ - x);
            for (std::uint32_t i = 0; i < rows; ++i)
                unpack_pixels(d.raw.data() + i * tile_row_bytes, d.band.data() + i * stride() + x * sample_bytes_, n,
                              d.bits);
        }
    }
    d.loaded = b;
    return true;
}

Opened open_tiff(const Input& in, const Limits& limits) {
    if (in.random == nullptr) return Opened::refused(Outcome::tiff_needs_file);
    Outcome refusal = Outcome::converted;
    std::unique_ptr<TiffRows> rows = TiffRows::open(*in.random, limits, refusal);
    return decoded(std::move(rows), refusal);
}

const char* tiff_libraries() {
    // libtiff says "LIBTIFF, Version 4.5.0" and a copyright on lines of their own.
    const std::string said = TIFFGetVersion();
    const std::size_t at = said.find("Version ");
    const std::string version = at == std::string::npos ? said : said.substr(at + 8, said.find('\n') - at - 8);
    static const std::string v = "libtiff " + version + ", " + zlib_in_use();
    return v.c_str();
}

std::unique_ptr<MapWriter> tiff_writer(const ImageInfo& map, unsigned threads) {
    return std::make_unique<TiffWriter>(map.width, map.height, threads);
}

Outcome TiffRows::decode(std::uint64_t top, std::uint8_t* row) {
    Decoder& d = *d_;
    const auto file_row = static_cast<std::uint32_t>(d.bottom_up ? height_ - 1 - top : top);
    if (!load_band(file_row / d.band_rows)) return Outcome::tiff_damaged;
    const std::uint8_t* rows = d.direct ? d.raw.data() : d.band.data();
    std::memcpy(row, rows + std::size_t{file_row % d.band_rows} * stride(), stride());
    return Outcome::converted;
}

namespace {

// Writing: libtiff's view of the output, written at offsets. libtiff seeks
// to the end it knows to append, so the size it sees is the sink's own
// extent: a file cut short under the run then shows at the commit.
struct OutputHandle {
    ByteSink* sink = nullptr;  // sink: the output
    std::uint64_t at = 0;      // at: libtiff's position
    bool ok = true;            // ok: every write so far succeeded
};

tmsize_t no_read(thandle_t, void*, tmsize_t) {
    return -1;  // a map is written once, never read back
}
tmsize_t write_output(thandle_t h, void* src, tmsize_t n) {
    auto& out = *static_cast<OutputHandle*>(h);
    if (!out.sink->write_at(out.at, static_cast<const std::uint8_t*>(src), static_cast<std::size_t>(n))) {
        out.ok = false;
        return -1;
    }
    out.at += static_cast<std::uint64_t>(n);
    return n;
}
toff_t output_size(thandle_t h) {
    return static_cast<OutputHandle*>(h)->sink->extent();
}
toff_t seek_output(thandle_t h, toff_t offset, int whence) {
    auto& out = *static_cast<OutputHandle*>(h);
    const std::uint64_t base = whence == SEEK_CUR ? out.at : whence == SEEK_END ? output_size(h) : 0;
    out.at = base + offset;
    return out.at;
}

}  // namespace

// Encoder: libtiff's handle, the output's descriptor, and the strips of
// rows compressed by a pool of threads.
struct TiffWriter::Encoder {
    OutputHandle handle;               // handle: the output as libtiff writes it
    TIFF* tif = nullptr;               // tif: libtiff's handle
    std::uint32_t width = 0;           // width: pixels in a row
    std::uint32_t height = 0;          // height: rows
    std::uint32_t rows_per_strip = 0;  // rows_per_strip: rows in a strip but the last
    std::uint32_t in_strip = 0;        // in_strip: rows in the strip being filled
    std::uint32_t rows_left = 0;       // rows_left: rows not yet put
    std::uint32_t strip = 0;           // strip: the next strip written
    bool ok = true;                    // ok: every row so far was written
    std::optional<DeflatePool> pool;   // pool: compresses strips, each a zlib stream
    ~Encoder() {
        pool.reset();  // no strip is written once the file is closed
        if (tif != nullptr) TIFFClose(tif);
    }
    bool take(const std::uint8_t* data, std::size_t n) {
        return TIFFWriteRawStrip(tif, strip++, const_cast<std::uint8_t*>(data), static_cast<tmsize_t>(n)) ==
                   static_cast<tmsize_t>(n) &&
               handle.ok;
    }
};

// Level 3 against 1: up to 7 % smaller and 4 to 8 % faster to read with
// libtiff on the bench's maps, written as fast within the noise.
DeflateSetting tiff_map_deflate() {
    return {3, Z_DEFAULT_STRATEGY};
}

TiffWriter::TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads)
    : TiffWriter(width, height, threads, tiff_map_deflate()) {}

TiffWriter::TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads, DeflateSetting coding)
    : e_(std::make_unique<Encoder>()) {
    Encoder& e = *e_;
    e.width = width;
    e.height = height;
    e.rows_left = height;
    // Strips of about 256 KiB: small enough to stream, large enough to compress well.
    e.rows_per_strip = std::min(height, std::max<std::uint32_t>(1, (256u << 10) / std::max<std::uint32_t>(1, width)));
    e.pool.emplace(std::size_t{e.rows_per_strip} * width, threads > 1 ? threads : 0, DeflatePool::Framing::zlib_stream,
                   coding);
    e.pool->set_output(
        [&e](const std::uint8_t* data, std::size_t n, std::uint32_t, std::size_t) { return e.take(data, n); });
}

TiffWriter::~TiffWriter() = default;

bool TiffWriter::start(ByteSink& sink) {
    quiet();
    Encoder& e = *e_;
    if (!sink.seekable()) return e.ok = false;
    e.handle.sink = &sink;
    // BigTIFF where the map, even stored raw, could pass what 32-bit offsets reach.
    const bool big = std::uint64_t{e.width} * e.height > (std::uint64_t{1} << 32) - (std::uint64_t{1} << 26);
    e.tif = TIFFClientOpen("output", big ? "w8" : "w", &e.handle, no_read, write_output, seek_output, close_nothing,
                           output_size, no_map, no_unmap);
    if (e.tif == nullptr) return e.ok = false;
    std::vector<std::uint16_t> map(256);
    for (int i = 0; i < 256; ++i) map[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((255 - i) * 257);
    const bool tagged =
        TIFFSetField(e.tif, TIFFTAG_IMAGEWIDTH, e.width) && TIFFSetField(e.tif, TIFFTAG_IMAGELENGTH, e.height) &&
        TIFFSetField(e.tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(e.tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
        TIFFSetField(e.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE) &&
        TIFFSetField(e.tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data()) &&
        TIFFSetField(e.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        TIFFSetField(e.tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
        TIFFSetField(e.tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
        TIFFSetField(e.tif, TIFFTAG_ROWSPERSTRIP, e.rows_per_strip);
    return e.ok = tagged;
}

std::uint8_t* TiffWriter::row() {
    Encoder& e = *e_;
    return e.pool->piece() + std::size_t{e.in_strip} * e.width;
}

void TiffWriter::put() {
    Encoder& e = *e_;
    if (!e.ok || e.rows_left == 0) return;
    --e.rows_left;
    if (++e.in_strip == e.rows_per_strip || e.rows_left == 0) {
        e.ok = e.pool->submit(std::size_t{e.in_strip} * e.width, e.rows_left == 0);
        e.in_strip = 0;
    }
}

bool TiffWriter::ok() const {
    return e_->ok;
}

bool TiffWriter::finish() {
    Encoder& e = *e_;
    if (!e.ok || e.rows_left != 0 || !e.pool->finish()) return false;
    const bool flushed = TIFFFlush(e.tif) == 1;
    TIFFClose(e.tif);
    e.tif = nullptr;
    return flushed && e.handle.ok;
}

}  // namespace veldr
