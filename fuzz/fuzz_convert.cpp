// libFuzzer target: the whole conversion, header to last row, on arbitrary
// bytes, read both as a file of known length and as a stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bmp/format.hpp"
#include "bmp/header.hpp"
#include "bmp/le.hpp"
#include "core/stream.hpp"
#include "driver/convert.hpp"
#include "png/format.hpp"
#include "tiff/format.hpp"

#ifdef VELDR_PNG
#include <spng.h>
#endif

namespace {

// Whatever the input, a finished output must be a well-formed border map.
void check_output(const veldr::ImageInfo& map, const std::vector<std::uint8_t>& out) {
    const veldr::Geometry g = veldr::map_geometry(map);
    if (out.size() != veldr::output_header_size + g.out_stride * g.out_rows) std::abort();
    if (veldr::flip(out.data() + 2) != static_cast<std::uint32_t>(out.size())) std::abort();
    for (std::size_t at = veldr::output_header_size; at < out.size(); ++at) {
        const std::size_t column = (at - veldr::output_header_size) % g.out_stride;
        const std::uint8_t px = out[at];
        if (column < g.axis1 ? (px != 0 && px != 255) : px != 0) std::abort();
    }
}

void run(const std::uint8_t* data, std::size_t size, bool size_known, const veldr::ConvertOptions& settings = {}) {
    veldr::MemorySource source(data, size);
    veldr::Reader reader(source);
    veldr::MemorySink sink;
    std::optional<veldr::ImageInfo> opened;
    // A small pixel bound keeps each run quick; the bound's own test is elsewhere.
    const veldr::Limits limits{std::uint64_t{1} << 16, std::uint32_t{1} << 12};
    const veldr::Outcome o = veldr::convert(
        reader, size_known ? std::optional<std::uint64_t>(size) : std::nullopt, limits,
        [&](const veldr::ImageInfo& h) -> veldr::ByteSink* {
            opened = h;
            return &sink;
        },
        veldr::bmp_format, size_known ? &source : nullptr, settings);
    const bool finished = veldr::output_complete(o);
    // Only damage that can show after the first rows ends a run whose output was opened.
    const bool damage_found_later = o == veldr::Outcome::png_cut_short || o == veldr::Outcome::png_bad_checksum ||
                                    o == veldr::Outcome::png_damaged || o == veldr::Outcome::png_text_too_large ||
                                    o == veldr::Outcome::png_too_many_chunks || o == veldr::Outcome::tiff_damaged;
    if (finished && !opened) std::abort();
    if (!finished && opened && !damage_found_later) std::abort();
    if (finished) check_output(*opened, sink.bytes);
    if (size_known && o == veldr::Outcome::short_input) std::abort();  // a known size is checked up front
}

#ifdef VELDR_TIFF
// A stack read as one volume, into a TIFF map of its slices: a run that
// finishes opened its output, and one that opened it and then failed found
// damage that shows only as the pages are read.
void run_as_volume(const std::uint8_t* data, std::size_t size) {
    veldr::MemorySource source(data, size);
    veldr::Reader reader(source);
    veldr::MemorySink sink;
    bool opened = false;
    veldr::ConvertOptions volume;
    volume.volume = true;
    const veldr::Limits limits{std::uint64_t{1} << 16, std::uint32_t{1} << 12};
    const veldr::Outcome o = veldr::convert(
        reader, size, limits,
        [&](const veldr::ImageInfo&) -> veldr::ByteSink* {
            opened = true;
            return &sink;
        },
        veldr::tiff_format, &source, volume);
    const bool finished = veldr::output_complete(o);
    if (finished != opened && !(opened && o == veldr::Outcome::tiff_damaged)) std::abort();
}
#endif

#ifdef VELDR_PNG
// The rows of a finished BMP map, top row first.
std::vector<std::vector<std::uint8_t>> bmp_rows(const veldr::ImageInfo& map, const std::vector<std::uint8_t>& out) {
    const veldr::Geometry g = veldr::map_geometry(map);
    std::vector<std::vector<std::uint8_t>> rows;
    for (std::uint64_t r = 0; r < g.out_rows; ++r) {
        const std::uint64_t stored = map.order == veldr::RowOrder::top_first ? r : g.out_rows - 1 - r;
        const auto first = out.begin() + static_cast<std::ptrdiff_t>(veldr::output_header_size + stored * g.out_stride);
        rows.emplace_back(first, first + g.axis1);
    }
    return rows;
}

// With a PNG map: a finished one must be a PNG that libspng reads to its end,
// CRCs and checksum included, with the BMP map's pixels the same way up.
void run_to_png(const std::uint8_t* data, std::size_t size) {
    const veldr::Limits limits{std::uint64_t{1} << 16, std::uint32_t{1} << 12};
    const auto convert_to = [&](const veldr::Format& format, std::optional<veldr::ImageInfo>& opened) {
        veldr::MemorySource source(data, size);
        veldr::Reader reader(source);
        veldr::MemorySink sink;
        const veldr::Outcome o = veldr::convert(
            reader, size, limits,
            [&](const veldr::ImageInfo& h) -> veldr::ByteSink* {
                opened = h;
                return &sink;
            },
            format, &source);
        return veldr::output_complete(o) ? std::optional<std::vector<std::uint8_t>>(sink.bytes) : std::nullopt;
    };
    std::optional<veldr::ImageInfo> as_png, as_bmp;
    const auto png = convert_to(veldr::png_format, as_png);
    if (!png) return;
    const auto bmp = convert_to(veldr::bmp_format, as_bmp);
    if (!bmp) std::abort();  // what makes a PNG map makes a BMP map
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png->data(), png->size());
    spng_ihdr ihdr{};
    std::size_t n = 0;
    if (spng_get_ihdr(ctx, &ihdr) != 0 || spng_decoded_image_size(ctx, SPNG_FMT_RAW, &n) != 0) std::abort();
    std::vector<std::uint8_t> image(n);
    if (spng_decode_image(ctx, image.data(), n, SPNG_FMT_RAW, 0) != 0 || spng_decode_chunks(ctx) != 0) std::abort();
    spng_ctx_free(ctx);
    const auto want = bmp_rows(*as_bmp, *bmp);
    if (ihdr.height != want.size() || want.empty() || ihdr.width != want[0].size()) std::abort();
    for (std::size_t r = 0; r < want.size(); ++r)
        if (!std::equal(want[r].begin(), want[r].end(), image.begin() + static_cast<std::ptrdiff_t>(r * ihdr.width)))
            std::abort();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run(data, size, true);
    run(data, size, false);
    // The second page of a stack, with the nodata value it declares.
    veldr::ConvertOptions second_page;
    second_page.page = 2;
    second_page.nodata_declared = true;
    run(data, size, true, second_page);
#ifdef VELDR_PNG
    run_to_png(data, size);
#endif
#ifdef VELDR_TIFF
    run_as_volume(data, size);
#endif
    return 0;
}
