#include "contour/convert.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "bitmap/rows.hpp"
#include "bitmap/writer.hpp"
#include "contour/pass.hpp"
#include "contour/reverse.hpp"

#ifdef VELDR_PNG
#include "png/png.hpp"
#endif

namespace veldr {

namespace {

// max_turned_pixels: the largest map turned over in memory (32 MiB of bits).
constexpr std::uint64_t max_turned_pixels = std::uint64_t{1} << 28;

// The pass from a row source to the chosen writer. The buffers and the
// writer are made before the output is opened; rows that come bottom first
// are turned over for a writer that wants the top row first.
Outcome pass_rows(RowSource& rows, const Header& h, const Geometry& g, MapFormat format,
                  const OutputOpener& open_output) {
    const bool top_first = h.top_down;
    if (format == MapFormat::png && (g.axis1 == 0 || g.out_rows == 0)) return Outcome::empty_map;
    if (format == MapFormat::png && !top_first && std::uint64_t{g.axis1} * g.out_rows > max_turned_pixels)
        return Outcome::too_large;
    std::unique_ptr<RowPass> pass;
    std::unique_ptr<BmpWriter> bmp;
#ifdef VELDR_PNG
    std::unique_ptr<PngWriter> png;
#endif
    std::unique_ptr<ReversingSink> turned;
    RowSink* sink = nullptr;
    try {
        pass = std::make_unique<RowPass>(g, rows.stride());
        if (format == MapFormat::bmp) {
            bmp = std::make_unique<BmpWriter>(g);
            sink = bmp.get();
        } else {
#ifdef VELDR_PNG
            png = std::make_unique<PngWriter>(g.axis1, static_cast<std::uint32_t>(g.out_rows));
            sink = png.get();
#else
            return Outcome::format_unavailable;
#endif
        }
        if (format != MapFormat::bmp && !top_first) {
            turned = std::make_unique<ReversingSink>(*sink, g.axis1, g.out_rows);
            sink = turned.get();
        }
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }

    ByteSink* out = open_output(h);
    if (out == nullptr) return Outcome::output_refused;
    if (bmp) bmp->start(*out);
#ifdef VELDR_PNG
    if (png && !png->start(*out)) return Outcome::write_failed;
#endif
    return pass->run(rows, *sink);
}

#ifdef VELDR_PNG
// A PNG input: palette or greyscale rows, top row first, so a BMP map of it
// is top-down. Compressed data may declare any size: the image may hold at
// most the pixel bound, or 1024 pixels for every byte of its file.
Outcome convert_png(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                    const OutputOpener& open_output, MapFormat format) {
    PngLimits png_limits;  // libspng holds rows of its own: the rows may be half as wide
    png_limits.max_width = limits.max_row_width / 2;
    Outcome refusal = Outcome::converted;
    std::unique_ptr<PngRows> rows;
    try {
        rows = PngRows::open(in, png_limits, refusal);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
    if (!rows) return refusal;
    Header h;
    h.naxis1 = rows->width();
    h.rows = rows->height();
    h.naxis2 = 0u - rows->height();
    h.top_down = true;
    const Geometry g = derive_geometry(h);
    const std::uint64_t pixels = std::uint64_t{h.rows} * std::max<std::uint64_t>(h.naxis1, g.out_stride);
    const std::uint64_t bound = std::max(limits.max_pixels, input_size ? *input_size * 1024 : 0);
    if (pixels > bound) return Outcome::too_large_compressed;
    return pass_rows(*rows, h, g, format, open_output);
}
#endif

}  // namespace

bool png_available() {
#ifdef VELDR_PNG
    return true;
#else
    return false;
#endif
}

Outcome convert(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                const OutputOpener& open_output, MapFormat format) {
#ifdef VELDR_PNG
    const std::uint8_t* head = in.peek(8);
    if (head != nullptr && is_png(head)) return convert_png(in, input_size, limits, open_output, format);
#endif
    const HeaderResult read = read_header(in, input_size, limits);
    if (read.outcome != Outcome::converted) return read.outcome;
    return convert_rows(in, read.header, open_output, format);
}

Outcome convert_rows(Reader& in, const Header& h, const OutputOpener& open_output, MapFormat format) {
    const Geometry g = derive_geometry(h);
    std::unique_ptr<RowSource> rows;
    try {
        if (h.compression == Compression::rle8)
            rows = std::make_unique<Rle8Rows>(in, h);
        else
            rows = std::make_unique<StoredRows>(in, h, g);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
    return pass_rows(*rows, h, g, format, open_output);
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
