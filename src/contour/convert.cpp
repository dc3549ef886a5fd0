#include "contour/convert.hpp"

#include <memory>
#include <new>

#include "bitmap/rows.hpp"
#include "bitmap/writer.hpp"
#include "contour/pass.hpp"

namespace veldr {

Outcome convert(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                const OutputOpener& open_output) {
    const HeaderResult read = read_header(in, input_size, limits);
    if (read.outcome != Outcome::converted) return read.outcome;
    return convert_rows(in, read.header, open_output);
}

Outcome convert_rows(Reader& in, const Header& h, const OutputOpener& open_output) {
    const Geometry g = derive_geometry(h);

    std::unique_ptr<RowSource> rows;
    std::unique_ptr<RowPass> pass;
    std::unique_ptr<BmpWriter> out;
    try {
        if (h.compression == Compression::rle8)
            rows = std::make_unique<Rle8Rows>(in, h);
        else
            rows = std::make_unique<StoredRows>(in, h, g);
        pass = std::make_unique<RowPass>(g, rows->stride());
        out = std::make_unique<BmpWriter>(g);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }

    ByteSink* sink = open_output(h);
    if (sink == nullptr) return Outcome::output_refused;
    out->start(*sink);
    return pass->run(*rows, *out);
}

Outcome convert_memory(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    out.clear();
    MemorySource source(data, size);
    MemorySink sink;
    Outcome o;
    try {
        Reader reader(source);
        o = convert(reader, size, Limits{}, [&](const Header&) -> ByteSink* { return &sink; });
    } catch (const std::bad_alloc&) {
        o = Outcome::out_of_memory;  // the output grows as it is written
    }
    if (output_complete(o)) out = std::move(sink.bytes);
    return o;
}

}  // namespace veldr
