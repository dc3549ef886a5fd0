#include "bmp/header.hpp"

#include <algorithm>
#include <cstring>

#include "bmp/le.hpp"

namespace veldr {
namespace {

// Kind: one kind of info header, told apart by its size.
struct Kind {
    std::uint32_t info_size;  // info_size: the size field at offset 14 that names the kind
    bool core;                // core: OS/2 1.x, with 16-bit width, height and bit count at 18, 20, 24
    bool windows;             // windows: only the low byte of the bit count at 28 is tested
    bool has_compression;     // has_compression: the compression field at 30 exists
};

constexpr Kind kinds[] = {
    {12, true, false, false}, {16, false, false, false}, {40, false, true, true},  {52, false, true, true},
    {56, false, true, true},  {64, false, false, true},  {108, false, true, true}, {124, false, true, true},
};

const Kind* find_kind(std::uint32_t info_size) {
    for (const Kind& k : kinds)
        if (k.info_size == info_size) return &k;
    return nullptr;
}

// How far into the file the fields that are read reach, and where the bit
// count ends; a file that ends before its bit count is not a 256-colour file.
std::size_t fields_end(const Kind& k) {
    return k.core ? 26 : k.has_compression ? 34 : 30;
}
std::size_t bit_count_end(const Kind& k) {
    return k.core ? 26 : k.windows ? 29 : 30;
}

bool is_8_bit(const Kind& k, const std::uint8_t* head) {
    if (k.core) return le16(head + 24) == 8;
    if (k.windows) return head[28] == 8;
    return le16(head + 28) == 8;
}

// A short read that came from a failing input is a read error, not a bad file.
HeaderResult refuse(const Reader& in, Outcome o) {
    return HeaderResult{in.failed() ? Outcome::read_failed : o, Header{}};
}

// Checks the declared image against what bounds it: the file's own size for
// stored rows in a file of known size, the limits for the rest.
Outcome check_size(const Header& h, std::optional<std::uint64_t> input_size, const Limits& limits) {
    if (h.compression == Compression::none) return check_stored_size(stored_layout(h), input_size, limits);
    if (input_size && h.start > *input_size) return Outcome::truncated;
    return check_streamed_size(h.naxis1, h.rows, limits);
}

// Pixels per metre, stored at 38 and 42 by the kinds of 40 bytes and more;
// zero or negative means none is given.
std::optional<Resolution> resolution_of(const std::uint8_t* head) {
    const auto across = static_cast<std::int32_t>(flip(head + 38)), down = static_cast<std::int32_t>(flip(head + 42));
    if (across <= 0 || down <= 0) return std::nullopt;
    return Resolution{static_cast<double>(across), static_cast<double>(down)};
}

}  // namespace

HeaderResult read_header(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits) {
    std::uint8_t head[46] = {};    // head: the file header and the info header fields that are read
    const std::uint8_t* b = head;  // b: the signature, the first two bytes
    if (in.read(head, 2) != 2 || b[0] != 'B' || b[1] != 'M') return refuse(in, Outcome::not_bmp);
    std::size_t got = 2 + in.read(head + 2, 16);
    if (got < 18) return refuse(in, Outcome::not_256_colour);
    const Kind* kind = find_kind(flip(head + 14));
    if (kind == nullptr) return refuse(in, Outcome::unsupported_header);
    got += in.read(head + 18, fields_end(*kind) - 18);
    if (got < bit_count_end(*kind) || !is_8_bit(*kind, head)) return refuse(in, Outcome::not_256_colour);
    if (got < fields_end(*kind)) return refuse(in, Outcome::truncated);
    // The resolution is read where the kind has one, and only if it is there: a stream cut short inside
    // the header still delivers what it has.
    const bool has_resolution = kind->info_size >= 40;
    if (has_resolution) got += in.read(head + got, sizeof head - got);

    Header h;
    h.start = flip(head + 10);
    h.info_size = kind->info_size;
    h.naxis1 = kind->core ? le16(head + 18) : flip(head + 18);
    h.naxis2 = kind->core ? le16(head + 20) : flip(head + 22);
    const std::uint32_t compression = kind->has_compression ? flip(head + 30) : 0;
    if (compression > 1) return refuse(in, Outcome::unsupported_compression);
    h.compression = compression == 1 ? Compression::rle8 : Compression::none;
    if (has_resolution && got == sizeof head) h.resolution = resolution_of(head);

    if (h.start < 14 + h.info_size) return refuse(in, Outcome::bad_pixel_offset);
    if (h.naxis1 == 0) return refuse(in, Outcome::zero_width);
    if (h.naxis1 > 0x7fffffffu) return refuse(in, Outcome::width_too_large);
    if (h.naxis2 == 0) return refuse(in, Outcome::zero_height);
    h.top_down = !kind->core && (h.naxis2 & 0x80000000u) != 0;
    h.rows = h.top_down ? 0u - h.naxis2 : h.naxis2;
    if (h.top_down && h.compression == Compression::rle8) return refuse(in, Outcome::rle_top_down);
    const Outcome size = check_size(h, input_size, limits);
    if (size != Outcome::converted) return refuse(in, size);

    // A stream may end here; the rows then read as missing, which the row pass reports.
    in.skip(h.start - got);
    return HeaderResult{in.failed() ? Outcome::read_failed : Outcome::converted, h};
}

Geometry derive_geometry(const Header& h) {
    Geometry g;
    g.axis1 = h.naxis1 - 1;
    g.werty = (16777216u - h.naxis1) % 4;
    g.qwerty = (16777216u - g.axis1) % 4;
    // A top-down input keeps its negative height, so the map shows the same way up.
    g.axis2 = h.top_down ? h.naxis2 + 1 : h.naxis2 - 1;
    g.in_stride = std::uint64_t{h.naxis1} + g.werty;
    g.out_stride = std::uint64_t{g.axis1} + g.qwerty;
    g.out_rows = h.rows - 1;
    g.fl = (g.axis1 + g.qwerty) * static_cast<std::uint32_t>(g.out_rows) + 1078u;
    return g;
}

ImageInfo describe(const Header& h) {
    ImageInfo info;
    info.width = h.naxis1;
    info.height = h.rows;
    info.order = h.top_down ? RowOrder::top_first : RowOrder::bottom_first;
    info.resolution = h.resolution;
    return info;
}

StoredLayout stored_layout(const Header& h) {
    const Geometry g = derive_geometry(h);
    return StoredLayout{h.start, g.in_stride, h.naxis1, h.rows};
}

Geometry map_geometry(const ImageInfo& map) {
    Geometry g;
    g.axis1 = map.width;
    g.qwerty = (16777216u - g.axis1) % 4;
    // Rows that come top first make a top-down bitmap, stored with a negative height.
    g.axis2 = map.order == RowOrder::top_first ? 0u - map.height : map.height;
    g.out_stride = std::uint64_t{g.axis1} + g.qwerty;
    g.out_rows = map.height;
    g.fl = (g.axis1 + g.qwerty) * map.height + 1078u;
    return g;
}

void write_output_header(std::uint8_t* dst, const Geometry& g) {
    std::memset(dst, 0, 54);
    dst[0] = 'B';
    dst[1] = 'M';
    put_le32(dst + 2, g.fl);
    put_le32(dst + 10, output_header_size);
    put_le32(dst + 14, 40);
    put_le32(dst + 18, g.axis1);
    put_le32(dst + 22, g.axis2);
    put_le16(dst + 26, 1);
    put_le16(dst + 28, 8);
    // Compression, image size, resolution and colour counts stay 0: a map's header is
    // the same for every map of its size, whatever resolution its input declares.
    // Entry 0 white to entry 255 black: the rows hold 0 for flat blocks, 255 for borders.
    for (int i = 0; i < 256; ++i) {
        std::uint8_t* entry = dst + 54 + 4 * i;
        entry[0] = entry[1] = entry[2] = static_cast<std::uint8_t>(255 - i);
        entry[3] = 0;
    }
}

}  // namespace veldr
