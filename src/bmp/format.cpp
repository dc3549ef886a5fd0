/*
 * Builds the constant BMP entry: the probe checks the signature, open_bmp validates the headers
 * before choosing how rows are decoded, and bmp_writer makes the writer for a map.
 */
#include "bmp/format.hpp"

#include <memory>

#include "bmp/header.hpp"
#include "bmp/rows.hpp"
#include "bmp/writer.hpp"

namespace veldr {
namespace {

bool is_bmp(const std::uint8_t* head) {
    return head[0] == 'B' && head[1] == 'M';
}

Opened open_bmp(const Input& in, const Limits& limits) {
    const HeaderResult read = read_header(in.stream, in.size, limits);
    if (read.outcome != Outcome::converted) return Opened::refused(read.outcome);
    const Header& h = read.header;
    Opened o;
    o.info = describe(h);
    if (h.compression == Compression::rle8) {
        // read_header has already consumed everything before the pixel data, so decoding starts at
        // the first code.
        o.rows = std::make_unique<Rle8Rows>(in.stream, h);
    } else {
        // Set only for uncompressed rows, whose offsets follow from start and stride; RLE8 rows
        // vary in length.
        o.stored = stored_layout(h);
        o.rows = std::make_unique<StoredRows>(in.stream, *o.stored);
    }
    return o;
}

std::unique_ptr<MapWriter> bmp_writer(const ImageInfo& map, const MapRequest&, unsigned) {
    return std::make_unique<BmpWriter>(map);
}

constexpr Format bmp() {
    Format f = Format::named("BMP").probed(2, is_bmp).suffixed({".bmp"});
    f.open = open_bmp;
    f.writer = bmp_writer;
    // map_geometry negates the height for top-first rows, so 3 rows are stored as 0xFFFFFFFD and
    // none need reordering.
    f.traits.any_row_order = true;
    // With width or height 0 the output is just the 1078 header and palette bytes.
    f.traits.empty_ok = true;
    f.traits.fixed_rows = fixed_rows_of<BmpRows>;
    f.not_read = Outcome::not_bmp;
    f.world_suffix = ".bpw";
    return f;
}

}  // namespace

constexpr Format bmp_format = bmp();

}  // namespace veldr
