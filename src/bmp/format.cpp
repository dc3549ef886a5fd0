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
        o.rows = std::make_unique<Rle8Rows>(in.stream, h);
    } else {
        o.stored = stored_layout(h);
        o.rows = std::make_unique<StoredRows>(in.stream, *o.stored);
    }
    return o;
}

std::unique_ptr<MapWriter> bmp_writer(const ImageInfo& map, const MapRequest&, unsigned) {
    return std::make_unique<BmpWriter>(map);
}

std::unique_ptr<FixedRows> bmp_rows(const ImageInfo& map) {
    return std::make_unique<BmpRows>(map);
}

constexpr Format bmp() {
    Format f;
    f.name = "BMP";
    f.suffixes = {".bmp"};
    f.probe_bytes = 2;
    f.probe = is_bmp;
    f.open = open_bmp;
    f.writer = bmp_writer;
    f.traits.any_row_order = true;
    f.traits.empty_ok = true;
    f.traits.fixed_rows = bmp_rows;
    f.not_read = Outcome::not_bmp;
    f.world_suffix = ".bpw";
    return f;
}

}  // namespace

constexpr Format bmp_format = bmp();

}  // namespace veldr
