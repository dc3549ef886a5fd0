#include "contour/convert.hpp"

#include <algorithm>
#include <memory>

#include "bitmap/rows.hpp"
#include "contour/pass.hpp"

namespace veldr {

Outcome convert(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                const OutputOpener& open_output) {
    const HeaderResult read = read_header(in, input_size, limits);
    if (read.outcome != Outcome::converted) return read.outcome;
    const Header& h = read.header;
    ByteSink* sink = open_output(h);
    if (sink == nullptr) return Outcome::output_refused;

    const Geometry g = derive_geometry(h);
    const std::uint64_t out_size = output_header_size + g.out_stride * g.out_rows;
    BlockWriter out(*sink, static_cast<std::size_t>(
                               std::max<std::uint64_t>(g.out_stride, std::min<std::uint64_t>(block_bytes, out_size))));
    write_output_header(out.reserve(output_header_size), g);
    std::unique_ptr<RowSource> rows;
    if (h.compression == Compression::rle8)
        rows = std::make_unique<Rle8Rows>(in, h);
    else
        rows = std::make_unique<StoredRows>(in, h, g);
    return run_row_pass(*rows, out, g);
}

}  // namespace veldr
