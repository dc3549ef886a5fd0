#include "tiff/tiff.hpp"

#include <tiffio.h>
#include <zlib.h>
#ifdef VELDR_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/scratch.hpp"
#include "core/unpack.hpp"
#include "deflate/pool.hpp"
#include "tiff/georef.hpp"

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
// The small reads of directories come from a block held here: libtiff
// walks a stack's chain of directories, a few bytes at a time, whenever a
// handle goes to a page, and each read would cost a call into the system.
constexpr std::size_t held_block = std::size_t{16} << 10;

struct InputHandle {
    RandomAccess* in;                // in: the input
    std::uint64_t at = 0;            // at: libtiff's position
    std::vector<std::uint8_t> held;  // held: the bytes of the input from held_at, for small reads
    std::uint64_t held_at = 0;       // held_at: where held begins
    // link: where link_bytes is not 0, the bytes shown at link_at in place
    // of the header's offset of the first directory (show_as_first)
    std::array<std::uint8_t, 8> link{};
    std::uint64_t link_at = 0;   // link_at: where the header holds that offset
    std::size_t link_bytes = 0;  // link_bytes: its size, or 0 while the file shows its own
};

// Reads want bytes at libtiff's position into out, small reads from the held block; the bytes read.
std::size_t read_held(InputHandle& in, std::uint8_t* out, std::size_t want) {
    if (want > held_block / 4) return in.in->read_at(in.at, out, want);
    if (in.at < in.held_at || in.at + want > in.held_at + in.held.size()) {
        in.held.resize(held_block);
        in.held_at = in.at;
        in.held.resize(in.in->read_at(in.at, in.held.data(), held_block));
    }
    const std::size_t got =
        static_cast<std::size_t>(std::min<std::uint64_t>(want, in.held_at + in.held.size() - in.at));
    std::memcpy(out, in.held.data() + (in.at - in.held_at), got);
    return got;
}

tmsize_t read_input(thandle_t h, void* dst, tmsize_t n) {
    auto& in = *static_cast<InputHandle*>(h);
    auto* out = static_cast<std::uint8_t*>(dst);
    const std::size_t got = read_held(in, out, static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < in.link_bytes; ++i)
        if (in.link_at + i >= in.at && in.link_at + i < in.at + got) out[in.link_at + i - in.at] = in.link[i];
    in.at += got;
    return static_cast<tmsize_t>(got);
}

// Makes the handle show the directory at offset directory as the file's
// first, so that libtiff opens at it: libtiff goes to any other by counting
// the chain's directories from the first, so that each opening of a page of
// a stack would cost its pages, and the stack their square.
void show_as_first(InputHandle& in, std::uint64_t directory) {
    std::uint8_t header[4];
    in.at = 0;
    if (read_held(in, header, sizeof header) != sizeof header) return;
    const bool big_endian = header[0] == 'M';
    const bool big = (big_endian ? header[3] : header[2]) == 43;  // BigTIFF: an 8-byte offset from byte 8
    in.link_at = big ? 8 : 4;
    in.link_bytes = big ? 8 : 4;
    for (std::size_t i = 0; i < in.link_bytes; ++i)
        in.link[i] = static_cast<std::uint8_t>(directory >> (8 * (big_endian ? in.link_bytes - 1 - i : i)));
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

// The densest the compression packs an image: the bound on what its file may declare.
const bounds::Packing& packing_of(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return bounds::stored_packing;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return bounds::deflate_packing;
        case COMPRESSION_LZW: return bounds::lzw_packing;
        case COMPRESSION_ZSTD: return bounds::zstd_packing;
        case COMPRESSION_PACKBITS: return bounds::packbits_packing;
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4: return bounds::ccitt_packing;
        case COMPRESSION_NEXT: return bounds::next_packing;
        case COMPRESSION_THUNDERSCAN: return bounds::thunderscan_packing;
        case COMPRESSION_PIXARLOG: return bounds::pixarlog_packing;
        case COMPRESSION_JPEG: return bounds::jpeg_packing;
        case COMPRESSION_LERC: return bounds::lerc_packing;
        case COMPRESSION_WEBP: return bounds::webp_packing;
        default: return bounds::unknown_packing;
    }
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
    bool arrays_short = false;         // arrays_short: a strip or tile array holds fewer entries than the image needs
    bool zlib = false;                 // zlib: strips or tiles are zlib streams, each checked to its end
    bool inflated_here = false;        // inflated_here: zlib streams without a predictor, inflated here alone
    bool reversed = false;             // reversed: compressed bytes are stored bit-reversed (fill order 2)
    z_stream inflater{};               // inflater: inflates or checks a zlib stream, once initialised
    bool inflater_ready = false;       // inflater_ready: inflater holds zlib's state
    std::vector<std::uint8_t> packed;  // packed: a piece of a zlib stream, as stored
    std::vector<std::uint8_t> spill;   // spill: what it inflates to, dropped
    std::uint64_t largest = 0;         // largest: the most compressed bytes a strip or tile holds
#ifdef VELDR_LIBDEFLATE
    libdeflate_decompressor* whole_inflater = nullptr;  // whole_inflater: inflates a stream held whole
    std::vector<std::uint8_t> whole;                    // whole: one stream's bytes, where they fit
#endif
    // absent_sample: what a sample of an absent strip or tile reads as, sample_bytes of it, as delivered
    std::array<std::uint8_t, 4> absent_sample{};
    std::size_t sample_bytes = 1;
    ~Decoder() {
        if (tif != nullptr) TIFFClose(tif);
        if (inflater_ready) inflateEnd(&inflater);
#ifdef VELDR_LIBDEFLATE
        if (whole_inflater != nullptr) libdeflate_free_decompressor(whole_inflater);
#endif
    }
};

TiffRows::~TiffRows() = default;

namespace {

// Every message libtiff has about one input. While a strip or tile is
// decoded, any of them is damage: the CCITT and JPEG codecs report a damaged
// strip only as a warning, or as an error they go on from, and return it as
// decoded, its lost lines filled in. While the directory is read, an
// Orientation value that libtiff refuses is dropped for the default
// (top-left), and a strip or tile array shorter than the image needs is
// filled out with entries of offset 0 and no bytes, read as the header's
// bytes or as absent: only their messages tell.
int on_message(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto& d = *static_cast<TiffRows::Decoder*>(user);
    if (d.decoding) {
        d.troubled = true;
        return 1;
    }
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (std::strstr(text, "\"Orientation\"") != nullptr) d.orientation_refused = true;
    for (const char* array : {"\"StripOffsets\"", "\"StripByteCounts\"", "\"TileOffsets\"", "\"TileByteCounts\""})
        if (std::strstr(text, "Incorrect count for ") != nullptr && std::strstr(text, array) != nullptr)
            d.arrays_short = true;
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
#ifdef VELDR_LIBDEFLATE
    // A stream that fits is read whole and inflated at once, its end and
    // checksum checked the same; one whose bytes the file lacks goes on below,
    // as its end may come before them.
    if (out != nullptr && left <= d.whole.size() &&
        d.handle.in->read_at(at, d.whole.data(), static_cast<std::size_t>(left)) == left) {
        if (d.reversed) TIFFReverseBits(d.whole.data(), static_cast<tmsize_t>(left));
        std::size_t used = 0, inflated = 0;
        const libdeflate_result r =
            libdeflate_zlib_decompress_ex(d.whole_inflater, d.whole.data(), static_cast<std::size_t>(left), out,
                                          static_cast<std::size_t>(expected), &used, &inflated);
        return r == LIBDEFLATE_SUCCESS && inflated == expected;
    }
#endif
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
        const std::uint64_t room_left = into_out ? expected - inflated : d.spill.size();
        z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(room_left, std::numeric_limits<uInt>::max()));
        const uInt room = z.avail_out;
        const int status = inflate(&z, Z_NO_FLUSH);
        inflated += room - z.avail_out;
        if (inflated > expected) return false;
        if (status == Z_STREAM_END) return inflated == expected;
        if (status != Z_OK) return false;
    }
}

// Opens libtiff's handle of d on in, reporting to d's own message handler,
// libtiff's allocations bounded by max_allocation, on the directory at
// offset directory, or the first where it is 0; d.tif stays null where the
// file is not a TIFF libtiff opens. Throws std::bad_alloc.
void open_client(TiffRows::Decoder& d, RandomAccess& in, std::uint64_t max_allocation, std::uint64_t directory = 0) {
    d.handle.in = &in;
    if (directory != 0) show_as_first(d.handle, directory);
    // The handle's own message handlers, and a bound on what libtiff allocates through its own allocator.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_message, &d);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_message, &d);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(max_allocation));
    know_added_tags();
    d.tif = TIFFClientOpenExt("input", "rm", &d.handle, read_input, no_write, seek_input, close_nothing, input_size,
                              no_map, no_unmap, options);
    d.handle.link_bytes = 0;
    TIFFOpenOptionsFree(options);
}

// Makes d's buffers: one strip or tile of raw_size bytes as decoded, and
// where strips are zlib streams, the pieces they are checked in. Throws std::bad_alloc.
void make_buffers(TiffRows::Decoder& d, std::size_t raw_size) {
    d.raw.resize(raw_size);
    if (!d.zlib) return;
    d.packed.resize(zlib_check_piece);
    d.spill.resize(zlib_check_piece);
    if (inflateInit(&d.inflater) != Z_OK) throw std::bad_alloc();
    d.inflater_ready = true;
#ifdef VELDR_LIBDEFLATE
    if (!d.inflated_here) return;
    d.whole_inflater = libdeflate_alloc_decompressor();
    if (d.whole_inflater == nullptr) throw std::bad_alloc();
    // Streams that hold far more than they decode to are rare enough to go piece by piece.
    d.whole.resize(static_cast<std::size_t>(std::min<std::uint64_t>(d.largest, 2 * std::uint64_t{raw_size} + 65536)));
#endif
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

// The directories that are pages: every image of the file but the reduced
// ones (overviews) and masks, which describe a page rather than add one.
// False when a directory cannot be read, lies in the header, or the chain
// does not end after the last: libtiff counts the directories it reaches,
// and stops without a word at a link past the file's end or back into the
// chain, where libtiff and GDAL report the file as damaged.
bool find_pages(TIFF* tif, std::vector<std::uint64_t>& pages) {
    const tdir_t count = TIFFNumberOfDirectories(tif);
    const std::uint64_t header = TIFFIsBigTIFF(tif) ? 16 : 8;
    // Each directory read after the one before: setting each by its number
    // walks the chain from the first, which costs a stack's pages squared.
    if (count > 0 && TIFFSetDirectory(tif, 0) != 1) return false;
    for (tdir_t dir = 0; dir < count; ++dir) {
        if (dir > 0 && TIFFReadDirectory(tif) != 1) return false;
        if (TIFFCurrentDirOffset(tif) < header) return false;
        if ((tag_or<std::uint32_t>(tif, TIFFTAG_SUBFILETYPE, 0) & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0)
            pages.push_back(TIFFCurrentDirOffset(tif));
    }
    return TIFFLastDirectory(tif) == 1;
}

// GDAL's nodata tag, as text, up to its first NUL.
std::optional<std::string> declared_nodata(TIFF* tif) {
    const char* text = nullptr;
    if (TIFFGetField(tif, TIFFTAG_GDAL_NODATA, &text) != 1 || text == nullptr) return std::nullopt;
    return std::string(text);
}

// What a sample of an absent strip or tile reads as, as GDAL reads it: the
// nodata value declared, rounded half away from zero and held to the
// samples' range (a packed sample's being a byte's), or 0 where none is, or
// where the text is no number; as delivered, in the machine's order.
std::array<std::uint8_t, 4> absent_sample(const std::optional<std::string>& declared, int bits, bool is_signed) {
    double value = 0;
    if (declared) {
        char* end = nullptr;
        value = std::strtod(declared->c_str(), &end);
        if (end == declared->c_str() || std::isnan(value)) value = 0;
    }
    const int width = bits > 8 ? bits : 8;
    const double low = is_signed ? -std::ldexp(1.0, width - 1) : 0;
    const double high = std::ldexp(1.0, is_signed ? width - 1 : width) - 1;
    const auto held = static_cast<std::int64_t>(std::clamp(std::round(value), low, high));
    std::array<std::uint8_t, 4> sample{};
    const auto v8 = static_cast<std::uint8_t>(held);
    const auto v16 = static_cast<std::uint16_t>(held);
    const auto v32 = static_cast<std::uint32_t>(held);
    if (width == 8) std::memcpy(sample.data(), &v8, 1);
    if (width == 16) std::memcpy(sample.data(), &v16, 2);
    if (width == 32) std::memcpy(sample.data(), &v32, 4);
    return sample;
}

std::unique_ptr<TiffRows> TiffRows::open(RandomAccess& in, const Limits& limits, std::uint32_t page,
                                         std::vector<std::uint64_t>* places, Outcome& refusal, ImageInfo& seen) {
    quiet();
    std::unique_ptr<TiffRows> r(new TiffRows);
    r->d_ = std::make_unique<Decoder>();
    Decoder& d = *r->d_;
    r->max_allocation_ = limits.max_tiff_allocation;
    // The pages are found once a run: every later opening opens at its own.
    std::vector<std::uint64_t> found;
    std::vector<std::uint64_t>& pages = places != nullptr ? *places : found;
    const std::uint64_t start = page < pages.size() ? pages[page] : 0;
    open_client(d, in, limits.max_tiff_allocation, start);
    if (d.tif == nullptr) {
        refusal = Outcome::tiff_bad_header;
        return nullptr;
    }
    TIFF* tif = d.tif;
    if (pages.empty() && (!find_pages(tif, pages) || pages.empty())) {
        pages.clear();
        refusal = Outcome::tiff_bad_header;
        return nullptr;
    }
    seen.pages = static_cast<std::uint32_t>(pages.size());
    if (page >= pages.size()) {
        refusal = Outcome::no_such_page;
        return nullptr;
    }
    if (start == 0) {
        d.orientation_refused = d.arrays_short = false;  // as another directory's tags said
        if (TIFFSetSubDirectory(tif, pages[page]) != 1) {
            refusal = Outcome::tiff_bad_header;
            return nullptr;
        }
    }
    // The file no longer holds the page where the first opening found it.
    if (TIFFCurrentDirOffset(tif) != pages[page]) {
        refusal = Outcome::tiff_bad_header;
        return nullptr;
    }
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
    seen.bits = bits;
    if (w == 0 || h == 0 || d.arrays_short)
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
    r->info_.pages = seen.pages;
    r->info_.resolution = resolution_of(tif);
    r->info_.georef = georef_of(tif);
    r->info_.nodata = declared_nodata(tif);
    d.sample_bytes = sample_bytes;
    d.absent_sample = absent_sample(r->info_.nodata, bits, format == SAMPLEFORMAT_INT);
    // One band is held at a time, within its bound whatever the file's size
    // (a sparse file can name strips of any size), and no tile may reach far
    // past the image, to be decoded whole for pixels no row uses. libtiff
    // reads a strip's compressed bytes whole before it decodes them, into a
    // buffer that its own bound does not cover: their count is bounded here.
    bool too_large = band_bytes > limits.max_band_bytes ||
                     static_cast<std::uint64_t>(raw_size) > limits.max_band_bytes ||
                     (d.tiled && (overhangs(d.tile_width, w) || overhangs(d.band_rows, h)));
    const std::uint32_t striles = d.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const std::uint64_t scanline = TIFFScanlineSize64(tif);
    std::uint64_t absent_bytes = 0;  // absent_bytes: what the blocks without bytes decode to
    for (std::uint32_t s = 0; s < striles && !too_large; ++s) {
        const std::uint64_t count = TIFFGetStrileByteCount(tif, s);
        d.largest = std::max(d.largest, count);
        too_large = d.largest > limits.max_tiff_allocation;
        if (count == 0)
            absent_bytes += d.tiled ? static_cast<std::uint64_t>(raw_size)
                                    : std::min<std::uint64_t>(d.band_rows, h - s * d.band_rows) * scanline;
    }
    if (too_large) {
        refusal = Outcome::tiff_bands_too_large;
        return nullptr;
    }
    // What is decoded is bounded as what is declared: every tile is decoded whole.
    Declared declared;
    declared.pixels = counted_pixels(row_bytes, h);
    declared.decoded = d.tiled ? std::uint64_t{striles} * static_cast<std::uint64_t>(raw_size) : h * scanline;
    declared.absent = absent_bytes;
    declared.bits = bits;
    declared.row_pixels = d.tiled ? d.tile_width : w;
    declared.block_pixels = declared.row_pixels * d.band_rows;
    refusal = check_packed_size(declared, packing_of(compression), in.size(), limits);
    if (refusal != Outcome::converted) return nullptr;
    d.direct = !d.tiled && bits >= 8;
    d.band.resize(d.direct ? 0 : static_cast<std::size_t>(band_bytes));
    d.zlib = zlib_streams(compression);
    if (d.zlib) {
        // Without a predictor a stream's bytes are the strip's as they stand,
        // so the one inflating that checks it serves; with one, libtiff decodes.
        d.inflated_here = tag_or<std::uint16_t>(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) == PREDICTOR_NONE;
        d.reversed = tag_or<std::uint16_t>(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) == FILLORDER_LSB2MSB;
    }
    make_buffers(d, static_cast<std::size_t>(raw_size));
    r->directory_ = TIFFCurrentDirOffset(tif);
    return r;
}

namespace {

// Whether strip or tile strile is absent: it holds no bytes. GDAL writes the
// blocks of a sparse file (SPARSE_OK) that hold only nodata so, at offset 0,
// and reads any block without bytes as absent.
bool absent(const TiffRows::Decoder& d, std::uint32_t strile) {
    return TIFFGetStrileByteCount(d.tif, strile) == 0;
}

// Fills n samples at dst as an absent strip or tile reads.
void fill_absent(const TiffRows::Decoder& d, std::uint8_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i * d.sample_bytes, d.absent_sample.data(), d.sample_bytes);
}

// Decodes strip or tile strile of an image height rows high into out, which
// holds d.raw.size() bytes, or the strip's rows where it is a short last
// strip: false when libtiff fails or reports any trouble on the way, or a
// zlib stream is not whole.
bool read_strile(TiffRows::Decoder& d, std::uint32_t strile, std::uint32_t height, std::uint8_t* out) {
    const std::uint32_t rows = d.tiled ? d.band_rows : std::min(d.band_rows, height - strile * d.band_rows);
    const std::uint64_t expected = d.tiled ? d.raw.size() : TIFFVStripSize64(d.tif, rows);
    if (d.inflated_here) {
        // libtiff turns the bytes of wider samples into the machine's order as it decodes; inflated here, so are they.
        if (!inflate_whole(d, strile, expected, out)) return false;
        if (d.swab && d.bits == 16) TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(out), expected / 2);
        if (d.swab && d.bits == 32) TIFFSwabArrayOfLong(reinterpret_cast<std::uint32_t*>(out), expected / 4);
        return true;
    }
    const auto size = static_cast<tmsize_t>(expected);
    d.decoding = true;
    const bool read =
        (d.tiled ? TIFFReadEncodedTile(d.tif, strile, out, size) : TIFFReadEncodedStrip(d.tif, strile, out, size)) >= 0;
    d.decoding = false;
    return read && !d.troubled && (!d.zlib || inflate_whole(d, strile, expected, nullptr));
}

// The shape of an image as its rows are laid out for the pass.
struct Shape {
    std::uint32_t width;       // width: pixels in a row
    std::uint32_t height;      // height: rows
    std::size_t sample_bytes;  // sample_bytes: bytes of one delivered sample
};

// Decodes file rows [f0, f1) of band b, which holds them all, to where
// place(f) says, through d's raw buffer; strips of whole-byte samples that
// place lays out as the file does are decoded straight into place.
template <class Place>
bool decode_band(TiffRows::Decoder& d, const Shape& s, std::uint32_t b, std::uint32_t f0, std::uint32_t f1,
                 std::size_t stride, const Place& place) {
    const std::uint32_t first = b * d.band_rows, rows = std::min(d.band_rows, s.height - first);
    const std::size_t row_bytes = std::size_t{s.width} * s.sample_bytes;
    if (!d.tiled && absent(d, b)) {
        for (std::uint32_t f = f0; f < f1; ++f) fill_absent(d, place(f), s.width);
        return true;
    }
    if (!d.tiled) {
        const bool in_place = d.direct && f0 == first && f1 == first + rows && stride == row_bytes &&
                              (rows == 1 || place(first + 1) == place(first) + stride);
        if (in_place) return read_strile(d, b, s.height, place(first));
        if (!read_strile(d, b, s.height, d.raw.data())) return false;
        const std::size_t packed_bytes = (std::size_t{s.width} * static_cast<unsigned>(d.bits) + 7) / 8;
        for (std::uint32_t f = f0; f < f1; ++f)
            unpack_pixels(d.raw.data() + (f - first) * packed_bytes, place(f), s.width, d.bits);
        return true;
    }
    const std::size_t tile_row_bytes = (std::size_t{d.tile_width} * static_cast<unsigned>(d.bits) + 7) / 8;
    for (std::uint32_t x = 0; x < s.width; x += d.tile_width) {
        const std::uint32_t tile = TIFFComputeTile(d.tif, x, first, 0, 0);
        const std::size_t n = std::min(d.tile_width, s.width - x);
        if (absent(d, tile)) {
            for (std::uint32_t f = f0; f < f1; ++f) fill_absent(d, place(f) + x * s.sample_bytes, n);
            continue;
        }
        if (!read_strile(d, tile, s.height, d.raw.data())) return false;
        for (std::uint32_t f = f0; f < f1; ++f)
            unpack_pixels(d.raw.data() + (f - first) * tile_row_bytes, place(f) + x * s.sample_bytes, n, d.bits);
    }
    return true;
}

// TiffBands: a decoder of any rows of a TIFF for one worker at a time, with a
// libtiff handle of its own on the same image.
class TiffBands final : public BandDecoder {
public:
    explicit TiffBands(const Shape& shape) : shape_(shape) {}
    Outcome decode(std::uint64_t first, std::size_t count, std::uint8_t* dst, std::size_t stride) override;
    TiffRows::Decoder d;  // d: the handle and one strip's or tile's buffer

private:
    Shape shape_;  // shape_: the image's
};

Outcome TiffBands::decode(std::uint64_t first, std::size_t count, std::uint8_t* dst, std::size_t stride) {
    if (count == 0) return Outcome::converted;
    const std::uint32_t h = shape_.height;
    // The file rows [f0, f1) the delivered rows are.
    const auto f0 = static_cast<std::uint32_t>(d.bottom_up ? h - first - count : first);
    const auto f1 = static_cast<std::uint32_t>(f0 + count);
    const auto place = [&](std::uint32_t f) {
        const std::uint64_t t = d.bottom_up ? h - 1 - f : f;
        return dst + (t - first) * stride;
    };
    for (std::uint32_t b = f0 / d.band_rows; b <= (f1 - 1) / d.band_rows; ++b) {
        const std::uint32_t lo = std::max(f0, b * d.band_rows);
        const std::uint32_t hi =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(f1, std::uint64_t{b + 1} * d.band_rows));
        if (!decode_band(d, shape_, b, lo, hi, stride, place)) return Outcome::tiff_damaged;
    }
    return Outcome::converted;
}

}  // namespace

// Decodes band b (file order) into the band buffer, or for 8-bit strips into raw alone.
bool TiffRows::load_band(std::uint32_t b) {
    Decoder& d = *d_;
    if (d.loaded == b) return true;
    const Shape shape{width_, height_, sample_bytes_};
    const std::uint32_t first = b * d.band_rows, rows = std::min(d.band_rows, height_ - first);
    if (d.direct && absent(d, b)) {
        fill_absent(d, d.raw.data(), std::size_t{rows} * width_);
    } else {
        const bool read = d.direct ? read_strile(d, b, height_, d.raw.data())  // the strip's rows are the band's
                                   : decode_band(d, shape, b, first, first + rows, stride(), [&](std::uint32_t f) {
                                         return d.band.data() + (f - first) * stride();
                                     });
        if (!read) return false;
    }
    d.loaded = b;
    return true;
}

std::uint32_t TiffRows::first_band_rows() const {
    const Decoder& d = *d_;
    const std::uint32_t last = height_ % d.band_rows;
    return d.bottom_up && last != 0 ? last : d.band_rows;
}

std::uint32_t TiffRows::band_rows() const {
    return d_->band_rows;
}

std::uint64_t TiffRows::decoder_bytes() const {
    const Decoder& d = *d_;
    // libtiff reads a strip's or tile's compressed bytes whole into a buffer of the handle's own before it decodes
    // them.
    std::uint64_t bytes = d.raw.size() + d.packed.size() + d.spill.size() + (d.inflated_here ? 0 : d.largest);
    // Each handle loads the offset and byte count of every strip or tile, 64 bits each: for a file of many small
    // strips these are most of what a handle holds.
    const std::uint64_t striles = d.tiled ? TIFFNumberOfTiles(d.tif) : TIFFNumberOfStrips(d.tif);
    bytes += striles * 2 * sizeof(std::uint64_t);
#ifdef VELDR_LIBDEFLATE
    bytes += d.whole.size();
#endif
    return bytes;
}

std::unique_ptr<BandDecoder> TiffRows::decoder() {
    const Decoder& d = *d_;
    auto bands = std::make_unique<TiffBands>(Shape{width_, height_, sample_bytes_});
    Decoder& t = bands->d;
    t.tiled = d.tiled;
    t.bottom_up = d.bottom_up;
    t.bits = d.bits;
    t.band_rows = d.band_rows;
    t.tile_width = d.tile_width;
    t.direct = d.direct;
    t.swab = d.swab;
    t.zlib = d.zlib;
    t.inflated_here = d.inflated_here;
    t.reversed = d.reversed;
    t.largest = d.largest;
    t.absent_sample = d.absent_sample;
    t.sample_bytes = d.sample_bytes;
    open_client(t, *d.handle.in, max_allocation_, directory_);
    // The file was opened once already: failing now, it changed under the run.
    if (t.tif == nullptr || TIFFCurrentDirOffset(t.tif) != directory_) return nullptr;
    make_buffers(t, d.raw.size());
    return bands;
}

Opened open_tiff(const Input& in, const Limits& limits) {
    if (in.random == nullptr) return Opened::refused(Outcome::tiff_needs_file);
    Outcome refusal = Outcome::converted;
    ImageInfo seen;
    std::unique_ptr<TiffRows> rows = TiffRows::open(*in.random, limits, in.page, in.places, refusal, seen);
    Opened opened = decoded(std::move(rows), refusal);
    if (!opened.rows) opened.info = seen;  // what a refusal names
    return opened;
}

const char* tiff_libraries() {
    // libtiff says "LIBTIFF, Version 4.5.0" and a copyright on lines of their own.
    const std::string said = TIFFGetVersion();
    const std::size_t at = said.find("Version ");
    const std::string version = at == std::string::npos ? said : said.substr(at + 8, said.find('\n') - at - 8);
    static const std::string v = "libtiff " + version + ", " + zlib_in_use() + geotiff_in_use();
    return v.c_str();
}

std::unique_ptr<MapWriter> tiff_writer(const ImageInfo& map, const MapRequest& request, unsigned threads) {
    return std::make_unique<TiffWriter>(map, request, threads);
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
// extent: a file cut short under the run then shows at the commit. libtiff
// reads back what it wrote of the file's structure (the directories it links
// a new page to, a directory it goes back to), never the pixels: those bytes
// alone are kept, and read from here, so the sink needs no reading.
struct OutputHandle {
    ByteSink* sink = nullptr;  // sink: the output
    std::uint64_t at = 0;      // at: libtiff's position
    bool ok = true;            // ok: every write so far succeeded
    bool pixels = false;       // pixels: the bytes written now are a strip's or a tile's, never read back
    // kept: the structure's bytes as last written, in pieces that do not
    // overlap, by their offsets: a stack's map writes a few pieces a page,
    // each found in the time of a look-up
    std::map<std::uint64_t, std::vector<std::uint8_t>> kept;

    void keep(std::uint64_t offset, const std::uint8_t* src, std::size_t n) {
        const std::uint64_t end = offset + n;
        auto next = kept.upper_bound(offset);
        if (next != kept.begin()) {
            const auto before = std::prev(next);
            const std::uint64_t before_end = before->first + before->second.size();
            if (before_end >= end) {  // a value patched in place
                std::copy(src, src + n, before->second.begin() + static_cast<std::ptrdiff_t>(offset - before->first));
                return;
            }
            if (before_end > offset && before->first == offset)
                kept.erase(before);
            else if (before_end > offset)
                before->second.resize(static_cast<std::size_t>(offset - before->first));
        }
        // Pieces that begin among the new bytes are written over: what reaches past them stays.
        while (next != kept.end() && next->first < end) {
            const std::uint64_t next_end = next->first + next->second.size();
            if (next_end > end) {
                std::vector<std::uint8_t> rest(next->second.begin() + static_cast<std::ptrdiff_t>(end - next->first),
                                               next->second.end());
                kept.erase(next);
                kept.emplace(end, std::move(rest));
                break;
            }
            next = kept.erase(next);
        }
        kept.emplace(offset, std::vector<std::uint8_t>(src, src + n));
    }
    // What was last written at [offset, offset + n); 0 where nothing kept is.
    void recall(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
        std::fill(dst, dst + n, 0);
        auto piece = kept.upper_bound(offset);
        if (piece != kept.begin()) --piece;
        for (; piece != kept.end() && piece->first < offset + n; ++piece) {
            const auto& [from, bytes] = *piece;
            const std::uint64_t lo = std::max(offset, from), hi = std::min(offset + n, from + bytes.size());
            if (lo < hi)
                std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(lo - from),
                          bytes.begin() + static_cast<std::ptrdiff_t>(hi - from), dst + (lo - offset));
        }
    }
};

tmsize_t read_kept(thandle_t h, void* dst, tmsize_t n) {
    auto& out = *static_cast<OutputHandle*>(h);
    const std::uint64_t end = out.sink->extent();
    const std::size_t got = out.at >= end ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(end - out.at, n));
    out.recall(out.at, static_cast<std::uint8_t*>(dst), got);
    out.at += got;
    return static_cast<tmsize_t>(got);
}
tmsize_t write_output(thandle_t h, void* src, tmsize_t n) {
    auto& out = *static_cast<OutputHandle*>(h);
    const auto* bytes = static_cast<const std::uint8_t*>(src);
    if (!out.sink->write_at(out.at, bytes, static_cast<std::size_t>(n))) {
        out.ok = false;
        return -1;
    }
    if (!out.pixels) out.keep(out.at, bytes, static_cast<std::size_t>(n));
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

// The tiles' side where a map is tiled (bounds::min_tiled_side) and no other side is asked.
constexpr std::uint32_t tile_side = 256;
// The most a row of 8-bit tiles takes held a byte a pixel (maps up to 32768
// pixels wide in tiles of 256); a wider one is held a bit a pixel.
constexpr std::size_t max_byte_band = std::size_t{8} << 20;
// Strips of about this many bytes: small enough to stream, large enough to compress well.
constexpr std::size_t strip_bytes = std::size_t{256} << 10;
// GDAL's BIGTIFF=IF_SAFER: BigTIFF once the pixels, a byte each, pass this many bytes.
constexpr double safer_bytes = 2000000000.0;

// Layout: how one page, or one level of a cloud-optimized file, is stored.
struct Layout {
    std::uint32_t width = 0;      // width: pixels in a row
    std::uint32_t height = 0;     // height: rows
    std::uint32_t tile = 0;       // tile: the tiles' side, 0 for strips
    std::uint32_t band_rows = 0;  // band_rows: rows in a strip, or in a row of tiles
    std::size_t stored_row = 0;   // stored_row: bytes of one row of a strip or of a tile, as stored

    std::uint32_t across() const { return tile == 0 ? 1 : (width + tile - 1) / tile; }
    std::uint32_t bands() const { return (height + band_rows - 1) / band_rows; }
    std::size_t piece_bytes() const { return stored_row * band_rows; }
    // The bytes of a strip or tile that are held to be compressed: a tile's
    // rows past the map's edges are padding, compressed without being held.
    std::size_t held_bytes(unsigned bits) const {
        if (tile == 0) return piece_bytes();
        const std::size_t used = (std::size_t{std::min(tile, width)} * bits + 7) / 8;
        return used * std::min(band_rows, height);
    }
};

Layout layout_of(std::uint32_t width, std::uint32_t height, unsigned bits, std::uint32_t tile) {
    Layout l;
    l.width = width;
    l.height = height;
    l.tile = tile;
    if (tile != 0) {
        l.band_rows = tile;
        l.stored_row = (std::size_t{tile} * bits + 7) / 8;
    } else {
        l.stored_row = (std::size_t{width} * bits + 7) / 8;
        l.band_rows = static_cast<std::uint32_t>(std::min<std::size_t>(
            height, std::max<std::size_t>(1, strip_bytes / std::max<std::size_t>(1, l.stored_row))));
    }
    return l;
}

// The tiles' side of a map of width x height, or 0 for strips.
std::uint32_t tiles_for(std::uint32_t width, std::uint32_t height, const MapRequest& request) {
    if (request.tile != 0) return request.tile;
    if (request.overviews) return tile_side;
    const std::size_t band = std::size_t{std::min(tile_side, height)} * ((std::size_t{width} + 7) / 8);
    const bool long_side = width >= bounds::min_tiled_side || height >= bounds::min_tiled_side;
    return long_side && band <= bounds::max_chosen_tile_band ? tile_side : 0;
}

// The sizes of a map's levels: the map, then each overview half the one
// before (rounded up), down to the first that fits in one tile.
std::vector<std::pair<std::uint32_t, std::uint32_t>> level_sizes(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t tile, bool overviews) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{width, height}};
    while (overviews && (width > tile || height > tile)) {
        width = (width + 1) / 2;
        height = (height + 1) / 2;
        sizes.emplace_back(width, height);
    }
    return sizes;
}

// n map pixels (0 or 255) from packed bits, high bits first, eight at a time
// through a table of each byte's eight pixels.
void spread_bits(const std::uint8_t* packed, std::uint8_t* dst, std::size_t n) {
    static const auto table = [] {
        std::array<std::array<std::uint8_t, 8>, 256> t{};
        for (unsigned byte = 0; byte < 256; ++byte)
            for (unsigned b = 0; b < 8; ++b) t[byte][b] = (byte >> (7 - b) & 1) != 0 ? 255 : 0;
        return t;
    }();
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) std::memcpy(dst + j, table[packed[j / 8]].data(), 8);
    for (; j < n; ++j) dst[j] = table[packed[j / 8]][j % 8];
}

// An overview row is made from two rows of the finer level: each pixel a
// border where any of the four pixels under it is one, so that thin borders
// stay when the map is zoomed out. Pixels are 0 or 255, so their max is
// their OR. The first row sets the row (into, fine pixels wide), the second
// adds to it; a lone last row stands alone.
void halve_into(const std::uint8_t* finer, std::uint32_t fine, std::uint8_t* out, bool first) {
    const std::uint32_t pairs = fine / 2;
    if (first)
        for (std::uint32_t x = 0; x < pairs; ++x) out[x] = finer[2 * x] | finer[2 * x + 1];
    else
        for (std::uint32_t x = 0; x < pairs; ++x) out[x] |= finer[2 * x] | finer[2 * x + 1];
    if (fine % 2 != 0) out[pairs] = first ? finer[fine - 1] : out[pairs] | finer[fine - 1];
}

}  // namespace

// Level: one page, or one level of a cloud-optimized file, as its rows are
// made. The rows of a row of tiles wait a byte a pixel where that takes at most
// max_byte_band, to be cut into tiles as they stand; otherwise, as map
// pixels are 0 or 255, packed a bit a pixel (as 1-bit rows always are), an
// eighth of the memory.
struct Level {
    Layout layout;                       // layout: how it is stored
    bool bytes = false;                  // bytes: band holds a byte a pixel, rows made in it; else bits
    std::size_t band_row_bytes = 0;      // band_row_bytes: bytes of a row in band
    std::vector<std::uint8_t> row;       // row: the row being made, a byte a pixel, where not made in place
    std::vector<std::uint8_t> band;      // band: tiled, the rows of the row of tiles being filled
    std::uint32_t in_band = 0;           // in_band: rows in the strip or row of tiles being filled
    std::uint32_t rows_done = 0;         // rows_done: rows made so far
    bool half_made = false;              // half_made: an overview's row holds the first of its two finer rows
    std::uint32_t given = 0;             // given: strips or tiles compressed and given out so far
    std::vector<std::uint64_t> offsets;  // offsets: cloud-optimized, where each tile lies in the spill file
    std::vector<std::uint64_t> counts;   // counts: cloud-optimized, each tile's bytes

    std::uint8_t* band_row(std::uint32_t i) { return band.data() + std::size_t{i} * band_row_bytes; }
    // Where the row being made lies: in the band, or in row to be packed.
    std::uint8_t* making() { return bytes ? band_row(in_band) : row.data(); }
};

// Encoder: libtiff's handle, the output's descriptor, the levels being made
// and their strips or tiles compressed by a pool of threads. A
// cloud-optimized file's tiles are spilled to a temporary file as they are
// compressed, and laid out once every level is known: directories first,
// then the smallest overview's tiles, the map's last.
struct TiffWriter::Encoder {
    OutputHandle handle;                // handle: the output as libtiff writes it
    TIFF* tif = nullptr;                // tif: libtiff's handle
    unsigned threads = 1;               // threads: the most threads compressing at once
    unsigned bits = 8;                  // bits: bits of a stored pixel, 8 or 1
    MapRequest request;                 // request: the layout asked for
    bool big = false;                   // big: the file is a BigTIFF
    std::vector<Level> levels;          // levels: the page, then its overviews
    bool direct = false;                // direct: 8-bit strips, whose rows are made in the pool's pieces themselves
    std::size_t piece_bytes = 0;        // piece_bytes: the largest piece the pool takes
    unsigned pool_workers = 0;          // pool_workers: the pieces the pool compresses at once, 0 where the caller does
    std::optional<DeflatePool> pool;    // pool: compresses strips and tiles, each a zlib stream
    std::vector<std::uint8_t> ring;     // ring: the level of each piece in flight and the one being filled, in order
    std::uint64_t ring_in = 0;          // ring_in: pieces handed in
    std::uint64_t ring_out = 0;         // ring_out: pieces given out
    std::FILE* spill = nullptr;         // spill: cloud-optimized, the compressed tiles until they are laid out
    std::uint64_t spilled = 0;          // spilled: bytes in spill
    std::atomic<bool> spill_failed{};   // spill_failed: spill could not be made, written or read back
    bool ok = true;                     // ok: every row so far was written
    ImageInfo carried;                  // carried: the map's resolution and georeferencing, tagged on each page
    DeflateSetting coding{};            // coding: how its strips and tiles are deflated

    ~Encoder() {
        pool.reset();  // no strip is written once the file is closed
        if (tif != nullptr) TIFFClose(tif);
        if (spill != nullptr) std::fclose(spill);
    }
    void lay_out(std::uint32_t width, std::uint32_t height);
    bool tag(const Layout& l, bool overview);
    bool take(const std::uint8_t* data, std::size_t n);
    void submit(const DeflatePool::Padded& piece, std::size_t level);
    void give_band(std::size_t level);
    void row_made(std::size_t level);
    void feed(std::size_t level, const std::uint8_t* finer);
    bool lay_out_cloud_optimized();
};

// Level 3 with the default strategy: against level 1 up to 7 % smaller and
// 4 to 8 % faster to read with libtiff on the bench's sparse, medium and
// dense maps, written as fast within the noise. The run-length strategy
// makes the 8-bit tiles of some maps smaller (0.59 against 1.52 MB on the
// 16000 x 16000 map's), but inflates a byte at a time (0.43 GB/s in zlib)
// and made the dense map 34 MB against 2.5: readers come first.
DeflateSetting tiff_map_deflate() {
    return {3, Z_DEFAULT_STRATEGY};
}

bool writes_bigtiff(const ImageInfo& map, const MapRequest& request) {
    if (request.big_offsets) return true;
    const std::uint32_t tile = tiles_for(map.width, map.height, request);
    double bytes = 0;
    for (const auto& [w, h] : level_sizes(map.width, map.height, tile, request.overviews)) {
        const Layout l = layout_of(w, h, 8, tile);
        bytes += tile == 0 ? double(w) * h : double(l.across()) * l.bands() * tile * tile;
    }
    return bytes * std::max<std::uint32_t>(1, map.pages) > safer_bytes;
}

// Lays out a page of width x height pixels, and its overviews where asked,
// and readies a pool whose pieces hold their strips or tiles.
void TiffWriter::Encoder::lay_out(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t tile = tiles_for(width, height, request);
    levels.clear();
    for (const auto& [w, h] : level_sizes(width, height, tile, request.overviews)) {
        Level v;
        v.layout = layout_of(w, h, bits, tile);
        levels.push_back(std::move(v));
    }
    direct = tile == 0 && bits == 8 && levels.size() == 1;
    std::size_t bytes = 0, pieces = 0;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        Level& v = levels[k];
        const Layout& l = v.layout;
        const std::size_t band_rows = std::min(l.band_rows, l.height);
        v.bytes = tile != 0 && bits == 8 && band_rows * std::size_t{l.width} <= max_byte_band;
        v.band_row_bytes = v.bytes ? l.width : (std::size_t{l.width} + 7) / 8;
        if (!direct && !v.bytes) v.row.resize(l.width);
        if (tile != 0) v.band.resize(band_rows * v.band_row_bytes);
        if (request.overviews) {
            const std::size_t tiles = std::size_t{v.layout.across()} * v.layout.bands();
            v.offsets.resize(tiles);
            v.counts.resize(tiles);
        }
        bytes = std::max(bytes, v.layout.held_bytes(bits));
        pieces += std::size_t{l.across()} * l.bands();
    }
    // A page of one strip or tile is compressed on the calling thread: handed
    // to a worker, it would wait on it, two thread switches a page for
    // nothing, and a stack of tiny pages took twice as long on all cores as on one.
    const unsigned workers = threads > 1 && pieces > 1 ? threads : 0;
    if (pool && bytes <= piece_bytes && workers <= pool_workers) return;
    pool.reset();
    piece_bytes = bytes;
    pool_workers = workers;
    pool.emplace(bytes, workers, DeflatePool::Framing::zlib_stream, coding);
    ring.assign(pool->pieces_held() + 1, 0);
    pool->set_output(
        [this](const std::uint8_t* data, std::size_t n, std::uint32_t, std::size_t) { return take(data, n); });
}

// The tags of a page, or of one of its overviews, the same on every page.
bool TiffWriter::Encoder::tag(const Layout& l, bool overview) {
    bool tagged = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (bits == 1) {
        // Bilevel, 0 white, as the map's 0 is.
        tagged = tagged && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    } else {
        std::vector<std::uint16_t> map(256);
        for (int i = 0; i < 256; ++i) map[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((255 - i) * 257);
        tagged = tagged && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE) &&
                 TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    if (overview) tagged = tagged && TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    if (l.tile != 0)
        tagged =
            tagged && TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile) && TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
    else
        tagged = tagged && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.band_rows);
    // The map's place on the earth and its resolution go on its own directory, not on an overview's.
    if (!overview) tagged = tagged && tag_map_metadata(tif, carried);
    return tagged;
}

// A compressed strip or tile, given out in the order handed in: into the
// file, or for a cloud-optimized file to the spill file.
bool TiffWriter::Encoder::take(const std::uint8_t* data, std::size_t n) {
    Level& v = levels[ring[ring_out++ % ring.size()]];
    const std::uint32_t index = v.given++;
    if (spill != nullptr) {
        v.offsets[index] = spilled;
        v.counts[index] = n;
        spilled += n;
        if (std::fwrite(data, 1, n, spill) == n) return true;
        spill_failed = true;
        return false;
    }
    handle.pixels = true;
    auto* bytes = const_cast<std::uint8_t*>(data);
    const auto size = static_cast<tmsize_t>(n);
    const bool written = (v.layout.tile != 0 ? TIFFWriteRawTile(tif, index, bytes, size)
                                             : TIFFWriteRawStrip(tif, index, bytes, size)) == size;
    handle.pixels = false;
    return written && handle.ok;
}

void TiffWriter::Encoder::submit(const DeflatePool::Padded& piece, std::size_t level) {
    ring[ring_in++ % ring.size()] = static_cast<std::uint8_t>(level);
    ok = pool->submit(piece, false) && ok;
}

// The strip or row of tiles of a level, whole or the last, leaves: a row of
// tiles cut into its tiles, padded with 0 past the map.
void TiffWriter::Encoder::give_band(std::size_t level) {
    Level& v = levels[level];
    const Layout& l = v.layout;
    if (l.tile == 0) {
        submit(DeflatePool::Padded{1, v.in_band * l.stored_row, 0, 0}, level);
    } else {
        // A tile past the map's right or bottom edge is padded with 0, compressed without being held.
        for (std::uint32_t x = 0; x < l.width; x += l.tile) {
            std::uint8_t* piece = pool->piece();
            const std::uint32_t n = std::min(l.tile, l.width - x);
            const std::size_t used = bits == 1 ? (std::size_t{n} + 7) / 8 : n;
            for (std::uint32_t i = 0; i < v.in_band; ++i) {
                std::uint8_t* dst = piece + i * used;
                if (v.bytes)
                    std::memcpy(dst, v.band_row(i) + x, n);
                else if (bits == 1)
                    std::memcpy(dst, v.band_row(i) + x / 8, used);  // a tile starts on a multiple of 16
                else
                    spread_bits(v.band_row(i) + x / 8, dst, n);
            }
            submit(DeflatePool::Padded{v.in_band, used, l.stored_row - used,
                                       std::size_t{l.tile - v.in_band} * l.stored_row},
                   level);
        }
    }
    v.in_band = 0;
}

// The row being made of a level is done: it takes its place in the strip or
// row of tiles, goes on to the next overview, and a full or last band leaves.
void TiffWriter::Encoder::row_made(std::size_t level) {
    Level& v = levels[level];
    const Layout& l = v.layout;
    const std::uint8_t* made = v.making();
    if (l.tile != 0 && !v.bytes)
        pack_bits(made, v.band_row(v.in_band), l.width);
    else if (l.tile == 0 && !direct)
        pack_bits(made, pool->piece() + std::size_t{v.in_band} * l.stored_row, l.width);
    ++v.in_band;
    ++v.rows_done;
    if (level + 1 < levels.size()) feed(level + 1, made);
    if (v.in_band == l.band_rows || v.rows_done == l.height) give_band(level);
}

// A row of the finer level reaches an overview: every second one makes a row of it.
void TiffWriter::Encoder::feed(std::size_t level, const std::uint8_t* finer) {
    Level& v = levels[level];
    halve_into(finer, levels[level - 1].layout.width, v.making(), !v.half_made);
    v.half_made = !v.half_made;
    if (!v.half_made) row_made(level);
}

// Lays the spilled tiles out: every directory first, the map's then its
// overviews', then each level's tiles in order, the smallest level first.
// libtiff writes each directory with room for its tiles' offsets, and fills
// them in once the tiles are in place.
bool TiffWriter::Encoder::lay_out_cloud_optimized() {
    if (std::fflush(spill) != 0) return !(spill_failed = true);
    tif = TIFFClientOpen("output", big ? "w8" : "w", &handle, read_kept, write_output, seek_output, close_nothing,
                         output_size, no_map, no_unmap);
    if (tif == nullptr) return false;
    for (std::size_t k = 0; k < levels.size(); ++k)
        if (!tag(levels[k].layout, k != 0) || TIFFDeferStrileArrayWriting(tif) != 1 ||
            TIFFWriteCheck(tif, 1, "map") != 1 || TIFFWriteDirectory(tif) != 1)
            return false;
    std::uint64_t largest = 0;
    for (const Level& v : levels)
        for (std::uint64_t c : v.counts) largest = std::max(largest, c);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(largest));
    for (std::size_t k = levels.size(); k-- > 0;) {
        const Level& v = levels[k];
        if (TIFFSetDirectory(tif, static_cast<tdir_t>(k)) != 1) return false;
        for (std::size_t t = 0; t < v.counts.size(); ++t) {
            const auto n = static_cast<std::size_t>(v.counts[t]);
            if (fseeko(spill, static_cast<off_t>(v.offsets[t]), SEEK_SET) != 0 ||
                std::fread(tile.data(), 1, n, spill) != n)
                return !(spill_failed = true);
            handle.pixels = true;
            const bool written = TIFFWriteRawTile(tif, static_cast<std::uint32_t>(t), tile.data(),
                                                  static_cast<tmsize_t>(n)) == static_cast<tmsize_t>(n);
            handle.pixels = false;
            if (!written || !handle.ok) return false;
        }
        if (TIFFForceStrileArrayWriting(tif) != 1) return false;
    }
    return true;
}

namespace {

// The description of a plain 8-bit map of width x height.
ImageInfo plain_map(std::uint32_t width, std::uint32_t height) {
    ImageInfo map;
    map.width = width;
    map.height = height;
    return map;
}

}  // namespace

TiffWriter::TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads)
    : TiffWriter(plain_map(width, height), MapRequest{}, threads, tiff_map_deflate()) {}

TiffWriter::TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads, DeflateSetting coding)
    : TiffWriter(plain_map(width, height), MapRequest{}, threads, coding) {}

TiffWriter::TiffWriter(const ImageInfo& map, const MapRequest& request, unsigned threads, DeflateSetting coding)
    : e_(std::make_unique<Encoder>()) {
    Encoder& e = *e_;
    e.threads = threads;
    e.coding = coding;
    e.carried = map;
    e.bits = map.bits == 1 ? 1 : 8;
    e.request = request;
    e.big = writes_bigtiff(map, request);
    e.lay_out(map.width, map.height);
}

TiffWriter::~TiffWriter() = default;

bool TiffWriter::start(ByteSink& sink) {
    quiet();
    know_added_tags();
    Encoder& e = *e_;
    if (!sink.seekable()) return e.ok = false;
    e.handle.sink = &sink;
    if (e.request.overviews) {  // the file is laid out at the end
        e.spill = scratch_file();
        e.spill_failed = e.spill == nullptr;
        return e.ok = e.spill != nullptr;
    }
    e.tif = TIFFClientOpen("output", e.big ? "w8" : "w", &e.handle, read_kept, write_output, seek_output, close_nothing,
                           output_size, no_map, no_unmap);
    if (e.tif == nullptr) return e.ok = false;
    return e.ok = e.tag(e.levels[0].layout, false);
}

bool TiffWriter::next_page(const ImageInfo& page) {
    Encoder& e = *e_;
    const Level& v = e.levels[0];
    if (!e.ok || e.tif == nullptr || e.spill != nullptr || v.rows_done != v.layout.height || page.width == 0 ||
        page.height == 0)
        return e.ok = false;
    // Every strip of the page ends in the file before its directory does.
    if (!e.pool->finish() || TIFFWriteDirectory(e.tif) != 1 || !e.handle.ok) return e.ok = false;
    e.lay_out(page.width, page.height);
    e.carried = page;
    return e.ok = e.tag(e.levels[0].layout, false);
}

std::uint8_t* TiffWriter::row() {
    Encoder& e = *e_;
    Level& v = e.levels[0];
    if (e.direct) return e.pool->piece() + std::size_t{v.in_band} * v.layout.width;
    return v.making();
}

void TiffWriter::put() {
    Encoder& e = *e_;
    if (!e.ok || e.levels[0].rows_done == e.levels[0].layout.height) return;
    e.row_made(0);
}

bool TiffWriter::ok() const {
    return e_->ok;
}

Outcome TiffWriter::failure() const {
    return e_->spill_failed ? Outcome::temporary_failed : Outcome::write_failed;
}

bool TiffWriter::finish() {
    Encoder& e = *e_;
    if (!e.ok || e.levels[0].rows_done != e.levels[0].layout.height) return false;
    // An overview of an odd number of rows ends on a row of its own.
    for (std::size_t k = 1; k < e.levels.size(); ++k) {
        Level& v = e.levels[k];
        if (!v.half_made) continue;
        v.half_made = false;
        e.row_made(k);
    }
    if (!e.ok || !e.pool->finish()) return false;
    if (e.spill != nullptr && !e.lay_out_cloud_optimized()) return false;
    const bool flushed = TIFFFlush(e.tif) == 1;
    TIFFClose(e.tif);
    e.tif = nullptr;
    return flushed && e.handle.ok;
}

}  // namespace veldr
