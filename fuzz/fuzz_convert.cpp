// libFuzzer target: the whole conversion, header to last row, on arbitrary
// bytes, read both as a file of known length and as a stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "bitmap/header.hpp"
#include "bitmap/le.hpp"
#include "bitmap/stream.hpp"
#include "contour/convert.hpp"

namespace {

// Whatever the input, a finished output must be a well-formed border map.
void check_output(const veldr::Header& h, const std::vector<std::uint8_t>& out) {
    const veldr::Geometry g = veldr::derive_geometry(h);
    if (out.size() != veldr::output_header_size + g.out_stride * g.out_rows) std::abort();
    if (veldr::flip(out.data() + 2) != static_cast<std::uint32_t>(out.size())) std::abort();
    for (std::size_t at = veldr::output_header_size; at < out.size(); ++at) {
        const std::size_t column = (at - veldr::output_header_size) % g.out_stride;
        const std::uint8_t px = out[at];
        if (column < g.axis1 ? (px != 0 && px != 255) : px != 0) std::abort();
    }
}

void run(const std::uint8_t* data, std::size_t size, bool size_known) {
    veldr::MemorySource source(data, size);
    veldr::Reader reader(source);
    veldr::MemorySink sink;
    std::optional<veldr::Header> opened;
    // A small pixel bound keeps each run quick; the bound's own test is elsewhere.
    const veldr::Limits limits{std::uint64_t{1} << 16, std::uint32_t{1} << 12};
    const veldr::Outcome o = veldr::convert(
        reader, size_known ? std::optional<std::uint64_t>(size) : std::nullopt, limits,
        [&](const veldr::Header& h) -> veldr::ByteSink* {
            opened = h;
            return &sink;
        },
        veldr::MapFormat::bmp, size_known ? &source : nullptr);
    const bool finished = veldr::output_complete(o);
    // Only damage that can show after the first rows ends a run whose output was opened.
    const bool damage_found_later = o == veldr::Outcome::png_cut_short || o == veldr::Outcome::png_bad_checksum ||
                                    o == veldr::Outcome::png_damaged || o == veldr::Outcome::tiff_damaged;
    if (finished && !opened) std::abort();
    if (!finished && opened && !damage_found_later) std::abort();
    if (finished) check_output(*opened, sink.bytes);
    if (size_known && o == veldr::Outcome::short_input) std::abort();  // a known size is checked up front
}

// With a PNG map: a finished output must begin with the PNG signature.
void run_to_png(const std::uint8_t* data, std::size_t size) {
    veldr::MemorySource source(data, size);
    veldr::Reader reader(source);
    veldr::MemorySink sink;
    const veldr::Limits limits{std::uint64_t{1} << 16, std::uint32_t{1} << 12};
    const veldr::Outcome o = veldr::convert(
        reader, size, limits, [&](const veldr::Header&) -> veldr::ByteSink* { return &sink; }, veldr::MapFormat::png);
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (veldr::output_complete(o) &&
        (sink.bytes.size() < 8 || !std::equal(signature, signature + 8, sink.bytes.begin())))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run(data, size, true);
    run(data, size, false);
    if (veldr::png_available()) run_to_png(data, size);
    return 0;
}
