#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/unpack.hpp"
#include "deflate/pool.hpp"
#include "tiff/decoder.hpp"
#include "tiff/georef.hpp"
#include "tiff/tiff.hpp"

namespace veldr {

namespace {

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

}  // namespace

TiffRows::~TiffRows() = default;

void open_client(TiffRows::Decoder& d, RandomAccess& in, std::uint64_t max_allocation, std::uint64_t directory) {
    d.handle.in = &in;
    // The handle's own message handlers, and a bound on what libtiff allocates through its own allocator.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_message, &d);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_message, &d);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(max_allocation));
    know_added_tags();
    d.tif = open_input(d.handle, directory, options);
    TIFFOpenOptionsFree(options);
}

void make_buffers(TiffRows::Decoder& d, std::size_t raw_size) {
    d.raw.resize(raw_size);
    if (d.zlib) ready_inflater(d, raw_size);
}

namespace {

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

// Opens d's handle on page page of in, at the place an earlier opening
// found it, or finding the file's pages first where pages is empty: converted,
// or why the page cannot be had, seen telling the pages found.
Outcome open_page(TiffRows::Decoder& d, RandomAccess& in, std::uint64_t max_allocation, std::uint32_t page,
                  std::vector<std::uint64_t>& pages, ImageInfo& seen) {
    const std::uint64_t start = page < pages.size() ? pages[page] : 0;
    open_client(d, in, max_allocation, start);
    if (d.tif == nullptr) return Outcome::tiff_bad_header;
    TIFF* tif = d.tif;
    if (pages.empty() && (!find_pages(tif, pages) || pages.empty())) {
        pages.clear();
        return Outcome::tiff_bad_header;
    }
    seen.pages = static_cast<std::uint32_t>(pages.size());
    if (page >= pages.size()) return Outcome::no_such_page;
    if (start == 0) {
        d.orientation_refused = d.arrays_short = false;  // as another directory's tags said
        if (TIFFSetSubDirectory(tif, pages[page]) != 1) return Outcome::tiff_bad_header;
    }
    // The file no longer holds the page where the first opening found it.
    if (TIFFCurrentDirOffset(tif) != pages[page]) return Outcome::tiff_bad_header;
    return Outcome::converted;
}

// PageTags: what the tags of a page say of its size and its samples.
struct PageTags {
    std::uint32_t width = 0;                          // width: pixels in a row
    std::uint32_t height = 0;                         // height: rows
    std::uint16_t photometric = 0xffff;               // photometric: how samples are seen, 0xffff where not said
    std::uint16_t samples = 1;                        // samples: samples per pixel
    std::uint16_t bits = 1;                           // bits: bits of a sample
    std::uint16_t format = SAMPLEFORMAT_UINT;         // format: unsigned, signed or floating point
    std::uint16_t compression = COMPRESSION_NONE;     // compression: the strips' or tiles' codec
    std::uint16_t orientation = ORIENTATION_TOPLEFT;  // orientation: where row 0 and column 0 lie
    bool orientation_dropped = false;                 // orientation_dropped: libtiff refused the value the tag had
    std::uint16_t planar = PLANARCONFIG_CONTIG;       // planar: samples of a pixel together, or in planes
    std::uint16_t extra = 0;                          // extra: samples beyond the photometric's (alpha)

    // A colour of 8-bit samples, RGB or RGB and one more (alpha), stored
    // together, whose pixels are read as labels of their whole colour.
    bool colour() const {
        return photometric == PHOTOMETRIC_RGB && bits == 8 && format == SAMPLEFORMAT_UINT &&
               planar == PLANARCONFIG_CONTIG && ((samples == 3 && extra == 0) || (samples == 4 && extra == 1));
    }
    // The bytes of one delivered sample: the bounds count bytes, so a row
    // of 32-bit samples is four times an 8-bit row; a colour is one label of 4 bytes.
    std::size_t sample_bytes() const { return colour() ? 4 : bits >= 8 ? bits / 8 : 1; }
    std::uint64_t row_bytes() const { return std::uint64_t{width} * sample_bytes(); }
    // The samples a pixel stores, each counted as a pixel of its own against what the file holds.
    unsigned channels() const { return colour() ? samples : 1; }
};

// What the tags of the page open in d say.
PageTags read_tags(const TiffRows::Decoder& d) {
    TIFF* tif = d.tif;
    PageTags t;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    t.samples = tag_or<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    t.bits = tag_or<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    t.format = tag_or<std::uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    t.compression = tag_or<std::uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    t.orientation = tag_or<std::uint16_t>(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    t.planar = tag_or<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    std::uint16_t* kinds = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &t.extra, &kinds) != 1) t.extra = 0;
    // An Orientation tag whose value libtiff refused reads as the default: it is no orientation read here.
    std::uint16_t stated = 0;
    t.orientation_dropped = d.orientation_refused && TIFFGetField(tif, TIFFTAG_ORIENTATION, &stated) != 1;
    return t;
}

// Checks the page's size and samples: converted, or why they are refused.
Outcome check_samples(const PageTags& t, bool arrays_short, const Limits& limits) {
    // Labels are whole integers: packed ones of up to 8 bits unsigned, whole bytes of 8, 16 or 32 bits either way.
    const bool whole_bytes = t.bits == 8 || t.bits == 16 || t.bits == 32;
    const bool integer = t.format == SAMPLEFORMAT_UINT || (t.format == SAMPLEFORMAT_INT && whole_bytes);
    if (t.width == 0 || t.height == 0 || arrays_short) return Outcome::tiff_bad_header;
    if (t.samples == 1 && t.format == SAMPLEFORMAT_IEEEFP) return Outcome::tiff_float_samples;
    const bool one_sample = t.samples == 1 && (whole_bytes || t.bits == 1 || t.bits == 2 || t.bits == 4) && integer &&
                            (t.photometric == PHOTOMETRIC_PALETTE || t.photometric == PHOTOMETRIC_MINISBLACK ||
                             t.photometric == PHOTOMETRIC_MINISWHITE);
    if (!one_sample && !t.colour()) return Outcome::tiff_unsupported_pixels;
    if (refused_compression(t.compression)) return Outcome::tiff_compression_not_read;
    if (!TIFFIsCODECConfigured(t.compression)) return Outcome::tiff_unsupported_compression;
    if (t.orientation_dropped || (t.orientation != ORIENTATION_TOPLEFT && t.orientation != ORIENTATION_BOTLEFT))
        return Outcome::tiff_unsupported_orientation;
    if (t.row_bytes() > row_width_bound(limits, true)) return Outcome::too_wide;
    return Outcome::converted;
}

// Sizes d's bands, strips or rows of tiles, as the tags give them: the
// bytes of one strip or tile as decoded, or 0 where the tags give none.
tmsize_t size_bands(TiffRows::Decoder& d, const PageTags& t) {
    TIFF* tif = d.tif;
    d.tiled = TIFFIsTiled(tif) != 0;
    if (d.tiled) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        d.tile_width = tw;
        d.band_rows = th;
    } else {
        d.band_rows = std::min(tag_or<std::uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, t.height), t.height);
    }
    const tmsize_t raw_size = d.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (d.band_rows == 0 || raw_size <= 0 || (d.tiled && d.tile_width == 0)) return 0;
    return raw_size;
}

// The description of the page, as its tags give it.
ImageInfo describe(TIFF* tif, const PageTags& t, std::uint32_t pages) {
    ImageInfo info;
    info.bits = t.colour() ? 8 * t.samples : t.bits >= 8 ? t.bits : 8;
    info.is_signed = t.format == SAMPLEFORMAT_INT;
    info.width = t.width;
    info.height = t.height;
    info.pages = pages;
    info.resolution = resolution_of(tif);
    info.georef = georef_of(tif);
    info.nodata = declared_nodata(tif);
    return info;
}

// Checks what the page's bands take against the limits, strips or tiles of
// raw_size bytes in a file of file_size: converted, or why they are
// refused; d learns the most compressed bytes a strip or tile holds.
Outcome check_bands(TiffRows::Decoder& d, const PageTags& t, std::uint64_t raw_size, std::uint64_t file_size,
                    const Limits& limits) {
    TIFF* tif = d.tif;
    const std::uint64_t band_bytes = std::uint64_t{d.band_rows} * t.row_bytes();
    // One band is held at a time, within its bound whatever the file's size
    // (a sparse file can name strips of any size), and no tile may reach far
    // past the image, to be decoded whole for pixels no row uses. libtiff
    // reads a strip's compressed bytes whole before it decodes them, into a
    // buffer that its own bound does not cover: their count is bounded here.
    bool too_large = band_bytes > limits.max_band_bytes || raw_size > limits.max_band_bytes ||
                     (d.tiled && (overhangs(d.tile_width, t.width) || overhangs(d.band_rows, t.height)));
    const std::uint32_t striles = d.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const std::uint64_t scanline = TIFFScanlineSize64(tif);
    std::uint64_t absent_bytes = 0;  // absent_bytes: what the blocks without bytes decode to
    for (std::uint32_t s = 0; s < striles && !too_large; ++s) {
        const std::uint64_t count = TIFFGetStrileByteCount(tif, s);
        d.largest = std::max(d.largest, count);
        too_large = d.largest > limits.max_tiff_allocation;
        if (count == 0)
            absent_bytes +=
                d.tiled ? raw_size : std::min<std::uint64_t>(d.band_rows, t.height - s * d.band_rows) * scanline;
    }
    if (too_large) return Outcome::tiff_bands_too_large;
    // What is decoded is bounded as what is declared: every tile is decoded whole.
    Declared declared;
    // A colour counts as the samples it stores, each a pixel of its own.
    declared.pixels = t.colour() ? counted_pixels(std::uint64_t{t.width} * t.samples, t.height)
                                 : counted_pixels(t.row_bytes(), t.height);
    declared.decoded = d.tiled ? std::uint64_t{striles} * raw_size : t.height * scanline;
    declared.absent = absent_bytes;
    declared.bits = t.bits;
    declared.row_pixels = std::uint64_t{d.tiled ? d.tile_width : t.width} * t.channels();
    declared.block_pixels = declared.row_pixels * d.band_rows;
    return check_packed_size(declared, packing_of(t.compression), file_size, limits);
}

// Readies d to decode the page's strips or tiles of raw_size bytes: how
// their rows reach the band, and how zlib streams are inflated. Throws std::bad_alloc.
void ready_decoding(TiffRows::Decoder& d, const PageTags& t, std::size_t raw_size) {
    TIFF* tif = d.tif;
    d.direct = !d.tiled && t.bits >= 8 && !t.colour();
    d.band.resize(d.direct ? 0 : static_cast<std::size_t>(std::uint64_t{d.band_rows} * t.row_bytes()));
    d.zlib = zlib_streams(t.compression);
    if (d.zlib) {
        // Without a predictor a stream's bytes are the strip's as they stand,
        // so the one inflating that checks it serves; with one, libtiff decodes.
        d.inflated_here = tag_or<std::uint16_t>(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) == PREDICTOR_NONE;
        d.reversed = tag_or<std::uint16_t>(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) == FILLORDER_LSB2MSB;
    }
    make_buffers(d, raw_size);
}

// Where the page's rows lie, where its strips are uncompressed samples of
// whole bytes, one a pixel, each strip beginning where the one before ends
// and holding exactly its rows: read where they lie, as stored rows are,
// rather than through libtiff. Rows the file does not hold whole are left to
// libtiff and its messages.
std::optional<StoredLayout> stored_strips(const TiffRows::Decoder& d, const PageTags& t, std::uint64_t file_size) {
    const bool plain = !d.tiled && t.compression == COMPRESSION_NONE && t.samples == 1 &&
                       (t.bits == 8 || t.bits == 16 || t.bits == 32);
    if (!plain) return std::nullopt;
    TIFF* tif = d.tif;
    StoredLayout layout;
    layout.stride = layout.row_bytes = t.row_bytes();
    layout.rows = t.height;
    const std::uint64_t strip_bytes = std::uint64_t{d.band_rows} * layout.stride;
    const std::uint32_t strips = TIFFNumberOfStrips(tif);
    if (strips != (std::uint64_t{t.height} + d.band_rows - 1) / d.band_rows) return std::nullopt;
    layout.offset = TIFFGetStrileOffset(tif, 0);
    for (std::uint32_t s = 0; s < strips; ++s) {
        const std::uint64_t rows = std::min<std::uint64_t>(d.band_rows, t.height - std::uint64_t{s} * d.band_rows);
        if (TIFFGetStrileOffset(tif, s) != layout.offset + s * strip_bytes ||
            TIFFGetStrileByteCount(tif, s) != rows * layout.stride)
            return std::nullopt;
    }
    if (layout.end() > file_size) return std::nullopt;
    return layout;
}

}  // namespace

std::unique_ptr<TiffRows> TiffRows::open(RandomAccess& in, const Limits& limits, std::uint32_t page,
                                         std::vector<std::uint64_t>* places, Outcome& refusal, ImageInfo& seen) {
    quiet();
    std::unique_ptr<TiffRows> r(new TiffRows);
    r->d_ = std::make_unique<Decoder>();
    Decoder& d = *r->d_;
    r->max_allocation_ = limits.max_tiff_allocation;
    // The pages are found once a run: every later opening opens at its own.
    std::vector<std::uint64_t> found;
    refusal = open_page(d, in, limits.max_tiff_allocation, page, places != nullptr ? *places : found, seen);
    if (refusal != Outcome::converted) return nullptr;
    const PageTags t = read_tags(d);
    seen.bits = t.bits;
    refusal = check_samples(t, d.arrays_short, limits);
    if (refusal != Outcome::converted) return nullptr;

    r->width_ = t.width;
    r->height_ = t.height;
    r->sample_bytes_ = t.sample_bytes();
    d.bits = t.bits * t.channels();
    d.channels = t.channels();
    d.swab = TIFFIsByteSwapped(d.tif) != 0 && t.bits > 8;
    d.bottom_up = t.orientation == ORIENTATION_BOTLEFT;
    d.sample_bytes = t.sample_bytes();
    const tmsize_t raw_size = size_bands(d, t);
    if (raw_size == 0) {
        refusal = Outcome::tiff_bad_header;
        return nullptr;
    }
    r->info_ = describe(d.tif, t, seen.pages);
    d.absent_sample = absent_sample(r->info_.nodata, t.bits, t.format == SAMPLEFORMAT_INT);
    // An absent block of a colour image holds the nodata value in each of its samples, as GDAL reads its bands.
    if (t.colour()) {
        const std::uint8_t v = d.absent_sample[0];
        const std::array<std::uint8_t, 4> each{v, v, v, v};
        pack_colours(each.data(), d.absent_sample.data(), 1, t.samples);
    }
    refusal = check_bands(d, t, static_cast<std::uint64_t>(raw_size), in.size(), limits);
    if (refusal != Outcome::converted) return nullptr;
    ready_decoding(d, t, static_cast<std::size_t>(raw_size));
    r->directory_ = TIFFCurrentDirOffset(d.tif);
    if (const std::optional<StoredLayout> layout = stored_strips(d, t, in.size()))
        r->stored_ = StoredStrips{*layout, d.bottom_up ? RowOrder::bottom_first : RowOrder::top_first, d.swab};
    return r;
}

namespace {

// A page whose strips hold its rows as they lie, read there as a BMP's rows
// are: in order at their offsets, or by the bands at theirs, libtiff's
// handle closed.
Opened read_where_they_lie(const TiffRows& rows, RandomAccess& in) {
    const TiffRows::StoredStrips& strips = *rows.stored();
    Opened o;
    o.info = rows.info();
    o.info.order = strips.order;
    o.stored = strips.layout;
    o.swapped = strips.swapped;
    o.rows = std::make_unique<StoredRowsAt>(in, strips.layout);
    return o;
}

}  // namespace

Opened open_tiff(const Input& in, const Limits& limits) {
    if (in.random == nullptr) return Opened::refused(Outcome::tiff_needs_file);
    Outcome refusal = Outcome::converted;
    ImageInfo seen;
    std::unique_ptr<TiffRows> rows = TiffRows::open(*in.random, limits, in.page, in.places, refusal, seen);
    if (rows && rows->stored()) return read_where_they_lie(*rows, *in.random);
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

}  // namespace veldr
