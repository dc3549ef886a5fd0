#include "driver/convert.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "bmp/rows.hpp"
#include "bmp/writer.hpp"
#include "pass/pass.hpp"
#include "pass/reverse.hpp"

#ifdef VELDR_PNG
#include "png/png.hpp"
#endif
#ifdef VELDR_TIFF
#include "tiff/tiff.hpp"
#endif

namespace veldr {

namespace {

// The writer of a map in format, made before the output is opened; null
// where the build does not write the format. Throws std::bad_alloc.
std::unique_ptr<MapWriter> make_writer(MapFormat format, const Geometry& g, [[maybe_unused]] unsigned threads) {
    [[maybe_unused]] const auto rows = static_cast<std::uint32_t>(g.out_rows);
    switch (format) {
        case MapFormat::bmp: return std::make_unique<BmpWriter>(g);
        case MapFormat::png:
#ifdef VELDR_PNG
            return std::make_unique<PngWriter>(g.axis1, rows, threads);
#else
            return nullptr;
#endif
        case MapFormat::tiff:
#ifdef VELDR_TIFF
            return std::make_unique<TiffWriter>(g.axis1, rows, threads);
#else
            return nullptr;
#endif
    }
    return nullptr;
}

// The pass from a row source to the chosen writer. The buffers and the
// writer are made before the output is opened; rows that come bottom first
// are turned over for a writer that wants the top row first. With ahead, the
// rows are read on a thread of their own.
Outcome pass_rows(RowSource& rows, bool top_first, bool ahead, const Header& h, const Geometry& g, MapFormat format,
                  const Limits& limits, const OutputOpener& open_output) {
    if (format != MapFormat::bmp && (g.axis1 == 0 || g.out_rows == 0)) return Outcome::empty_map;
    if (format != MapFormat::bmp && !top_first && std::uint64_t{g.axis1} * g.out_rows > limits.max_turned_pixels)
        return Outcome::too_large_to_turn;
    std::unique_ptr<RowPass> pass;
    std::unique_ptr<MapWriter> writer;
    std::unique_ptr<ReversingSink> turned;
    try {
        pass = std::make_unique<RowPass>(g, rows.stride(), ahead);
        writer = make_writer(format, g, limits.threads);
        if (!writer) return Outcome::format_unavailable;
        if (format != MapFormat::bmp && !top_first)
            turned = std::make_unique<ReversingSink>(*writer, g.axis1, g.out_rows);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }

    ByteSink* out = open_output(h);
    if (out == nullptr) return Outcome::output_refused;
    if (!writer->start(*out)) return Outcome::write_failed;
    return pass->run(rows, turned ? static_cast<RowSink&>(*turned) : *writer);
}

// The pass for a compressed image read top row first (PNG, TIFF), so that a
// BMP map of it is top-down. Compressed data may declare any size: the image
// may hold at most the pixel bound, or 1024 pixels for every byte of its file.
[[maybe_unused]] Outcome pass_top_first(RowSource& rows, std::uint32_t width, std::uint32_t height,
                                        std::optional<std::uint64_t> input_size, const Limits& limits, MapFormat format,
                                        const OutputOpener& open_output) {
    Header h;
    h.naxis1 = width;
    h.rows = height;
    h.naxis2 = 0u - height;
    h.top_down = true;
    const Geometry g = derive_geometry(h);
    const std::uint64_t pixels = std::uint64_t{h.rows} * std::max<std::uint64_t>(h.naxis1, g.out_stride);
    const std::uint64_t bound = std::max(limits.max_pixels, input_size ? *input_size * 1024 : 0);
    if (pixels > bound) return Outcome::too_large_compressed;
    // Decoding takes its own thread where it reads a file, which never keeps it waiting.
    const bool ahead = limits.threads > 1 && input_size.has_value();
    return pass_rows(rows, true, ahead, h, g, format, limits, open_output);
}

// Opens a compressed image's rows with open (which names a refusal when it
// returns none) and runs the pass on them.
template <class Open>
[[maybe_unused]] Outcome open_and_pass(const Open& open, std::optional<std::uint64_t> input_size, const Limits& limits,
                                       MapFormat format, const OutputOpener& open_output) {
    Outcome refusal = Outcome::converted;
    decltype(open(refusal)) rows;
    try {
        rows = open(refusal);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
    if (!rows) return refusal;
    return pass_top_first(*rows, rows->width(), rows->height(), input_size, limits, format, open_output);
}

// The format libraries hold rows of their own: their rows may be half as wide.
#ifdef VELDR_PNG
Outcome convert_png(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                    const OutputOpener& open_output, MapFormat format) {
    PngLimits png_limits;
    png_limits.max_width = limits.max_row_width / 2;
    return open_and_pass([&](Outcome& refusal) { return PngRows::open(in, png_limits, refusal); }, input_size, limits,
                         format, open_output);
}
#endif

#ifdef VELDR_TIFF
// Its first image, top row first whatever its orientation.
Outcome convert_tiff(RandomAccess& random, const Limits& limits, const OutputOpener& open_output, MapFormat format) {
    TiffLimits tiff_limits;
    tiff_limits.max_width = limits.max_row_width / 2;
    return open_and_pass([&](Outcome& refusal) { return TiffRows::open(random, tiff_limits, refusal); }, random.size(),
                         limits, format, open_output);
}
#endif

}  // namespace

bool tiff_available() {
#ifdef VELDR_TIFF
    return true;
#else
    return false;
#endif
}

bool png_available() {
#ifdef VELDR_PNG
    return true;
#else
    return false;
#endif
}

Outcome convert(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                const OutputOpener& open_output, MapFormat format, RandomAccess* random) {
    [[maybe_unused]] const std::uint8_t* head = in.peek(8);
#ifdef VELDR_PNG
    if (head != nullptr && is_png(head)) return convert_png(in, input_size, limits, open_output, format);
#endif
#ifdef VELDR_TIFF
    if (head != nullptr && is_tiff(head)) {
        if (random == nullptr) return Outcome::tiff_needs_file;
        return convert_tiff(*random, limits, open_output, format);
    }
#else
    (void)random;
#endif
    const HeaderResult read = read_header(in, input_size, header_limits(format, limits));
    if (read.outcome != Outcome::converted) return read.outcome;
    return convert_rows(in, read.header, open_output, format, random, limits);
}

Limits header_limits(MapFormat format, const Limits& limits) {
    Limits l = limits;
    if (format != MapFormat::bmp) l.max_row_width = limits.max_row_width / 2;
    return l;
}

Outcome convert_rows(Reader& in, const Header& h, const OutputOpener& open_output, MapFormat format,
                     RandomAccess* random, const Limits& limits) {
    const Geometry g = derive_geometry(h);
    // A PNG or TIFF map is written top row first: stored rows of a bottom-up
    // file are read backwards; other bottom-up rows are turned over in memory.
    const bool backwards =
        format != MapFormat::bmp && !h.top_down && h.compression == Compression::none && random != nullptr;
    std::unique_ptr<RowSource> rows;
    try {
        if (h.compression == Compression::rle8)
            rows = std::make_unique<Rle8Rows>(in, h);
        else if (backwards)
            rows = std::make_unique<BackwardStoredRows>(*random, h, g);
        else
            rows = std::make_unique<StoredRows>(in, h, g);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
    // Reading a file takes its own thread where compressing a map is the slow part.
    const bool ahead = limits.threads > 1 && format != MapFormat::bmp && random != nullptr;
    return pass_rows(*rows, h.top_down || backwards, ahead, h, g, format, limits, open_output);
}

Outcome convert_memory(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    out.clear();
    MemorySource source(data, size);
    MemorySink sink;
    Outcome o;
    try {
        Reader reader(source);
        o = convert(
            reader, size, Limits{}, [&](const Header&) -> ByteSink* { return &sink; }, MapFormat::bmp, &source);
    } catch (const std::bad_alloc&) {
        o = Outcome::out_of_memory;  // the output grows as it is written
    }
    if (output_complete(o)) out = std::move(sink.bytes);
    return o;
}

}  // namespace veldr
