// libFuzzer target: the whole conversion, header to last row, on arbitrary
// bytes, read both as a file of known length and as a stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bmp/format.hpp"
#include "bmp/header.hpp"
#include "bmp/le.hpp"
#include "core/arcs.hpp"
#include "core/stream.hpp"
#include "core/vectors.hpp"
#include "csv/format.hpp"
#include "driver/convert.hpp"
#include "driver/options.hpp"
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

// The labels of an input's page, read apart from the labels route: the
// rows its format delivers, each sample turned and sign-extended here, the
// picture's top row first; none for nodata.
struct Labels {
    std::uint32_t width = 0, height = 0;
    std::vector<std::optional<std::int64_t>> at;  // at: row by row, top first
    std::optional<std::int64_t> get(std::int64_t x, std::int64_t y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
        return at[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
    }
};

std::optional<Labels> read_labels(const std::uint8_t* data, std::size_t size, const veldr::Limits& limits,
                                  const veldr::ConvertOptions& settings) {
    veldr::MemorySource source(data, size);
    veldr::Reader reader(source);
    const veldr::Format& from = veldr::format_of_input(reader);
    if (from.open == nullptr) return std::nullopt;
    veldr::Opened image =
        from.open(veldr::Input{reader, &source, size, settings.page ? *settings.page - 1 : 0, nullptr}, limits);
    if (image.refusal != veldr::Outcome::converted) return std::nullopt;
    const veldr::ImageInfo& info = image.info;
    const veldr::LabelSamples s = veldr::label_samples(info, image.swapped, std::nullopt);
    const std::vector<std::int64_t> nodata = veldr::nodata_labels(settings, info);
    const std::size_t stride = image.rows->stride();
    std::vector<std::uint8_t> rows(stride * info.height);
    image.rows->fill(rows.data(), info.height);
    Labels l;
    l.width = info.width;
    l.height = info.height;
    l.at.resize(std::size_t{info.width} * info.height);
    for (std::uint32_t r = 0; r < info.height; ++r) {
        const std::uint32_t y = info.order == veldr::RowOrder::bottom_first ? info.height - 1 - r : r;
        for (std::uint32_t x = 0; x < info.width; ++x) {
            std::uint64_t v = 0;
            const std::uint8_t* p = rows.data() + r * stride + std::size_t{x} * s.bytes;
            for (std::size_t k = 0; k < s.bytes; ++k) {
                const std::size_t from_byte = s.swapped ? s.bytes - 1 - k : k;
                v |= std::uint64_t{p[from_byte]} << (8 * k);  // little-endian machine
            }
            std::int64_t label = static_cast<std::int64_t>(v);
            if (s.is_signed && s.bytes < 8 && (v >> (8 * s.bytes - 1)) != 0)
                label = static_cast<std::int64_t>(v | ~((std::uint64_t{1} << (8 * s.bytes)) - 1));
            const bool ignored = std::find(nodata.begin(), nodata.end(), label) != nodata.end();
            l.at[std::size_t{y} * info.width + x] = ignored ? std::nullopt : std::optional<std::int64_t>(label);
        }
    }
    return l;
}

// The pairs of labels that meet in l, counted pixel by pixel.
std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::uint64_t, std::uint64_t>> count_pairs(const Labels& l) {
    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::uint64_t, std::uint64_t>> pairs;
    const auto meet = [&](std::optional<std::int64_t> p, std::optional<std::int64_t> q, bool edge) {
        if (!p || !q || *p == *q) return;
        auto& c = pairs[{std::min(*p, *q), std::max(*p, *q)}];
        ++(edge ? c.first : c.second);
    };
    for (std::int64_t y = 0; y < l.height; ++y)
        for (std::int64_t x = 0; x < l.width; ++x) {
            if (x + 1 < l.width) meet(l.get(x, y), l.get(x + 1, y), true);
            if (y + 1 < l.height) meet(l.get(x, y), l.get(x, y + 1), true);
            if (x + 1 < l.width && y + 1 < l.height) {
                const std::optional<std::int64_t> b[4] = {l.get(x, y), l.get(x + 1, y), l.get(x, y + 1),
                                                          l.get(x + 1, y + 1)};
                std::vector<std::int64_t> seen;
                for (const auto& v : b)
                    if (v && std::find(seen.begin(), seen.end(), *v) == seen.end()) seen.push_back(*v);
                for (std::size_t i = 0; i < seen.size(); ++i)
                    for (std::size_t k = i + 1; k < seen.size(); ++k) meet(seen[i], seen[k], false);
            }
        }
    return pairs;
}

// The whole conversion into a table of the pairs: a finished one must be
// the header, then the pairs counted here, one a line, in order.
void run_to_csv(const std::uint8_t* data, std::size_t size, bool size_known, const veldr::Limits& limits,
                const veldr::ConvertOptions& settings) {
    veldr::MemorySource source(data, size);
    veldr::Reader reader(source);
    veldr::MemorySink sink;
    const veldr::Outcome o = veldr::convert(
        reader, size_known ? std::optional<std::uint64_t>(size) : std::nullopt, limits,
        [&](const veldr::ImageInfo&) -> veldr::ByteSink* { return &sink; }, veldr::csv_format,
        size_known ? &source : nullptr, settings);
    if (!veldr::output_complete(o)) return;
    const std::optional<Labels> labels = read_labels(data, size, limits, settings);
    if (!labels) std::abort();  // what the table was made of reads again
    std::string want = "a,b,edges,corners\n";
    for (const auto& [pair, counts] : count_pairs(*labels))
        want += std::to_string(pair.first) + "," + std::to_string(pair.second) + "," + std::to_string(counts.first) +
                "," + std::to_string(counts.second) + "\n";
    if (std::string(sink.bytes.begin(), sink.bytes.end()) != want) std::abort();
}

// CheckedArcs: takes the arcs of one image and aborts at the first that
// breaks what an arc must be, or at the end where the arcs together do not
// cover every border edge of the labels exactly once.
class CheckedArcs final : public veldr::ArcWriter {
public:
    static const Labels* labels;  // labels: of the image traced, read apart; null where unknown

    bool start(veldr::ByteSink&, const veldr::ImageInfo& image) override {
        width_ = image.width;
        height_ = image.height;
        across_.assign(std::size_t{width_} * (height_ + 1), false);
        down_.assign(std::size_t{width_ + 1} * height_, false);
        return true;
    }
    void put(const veldr::Arc& arc) override {
        const auto& v = arc.vertices;
        if (v.size() < 2 || arc.left == arc.right || arc.closed != (v.front() == v.back())) std::abort();
        std::uint64_t length = 0;
        for (std::size_t i = 0; i + 1 < v.size(); ++i) {
            if (v[i].x > width_ || v[i].y > height_ || v[i + 1].x > width_ || v[i + 1].y > height_) std::abort();
            if ((v[i].x != v[i + 1].x) == (v[i].y != v[i + 1].y)) std::abort();  // along one axis, not still
            length += segment(v[i], v[i + 1], arc);
            if (i > 0 && !turns(v[i - 1], v[i], v[i + 1])) std::abort();
        }
        if (arc.closed && v.size() > 2 && !turns(v[v.size() - 2], v[0], v[1])) std::abort();
        if (length != arc.length) std::abort();
        if (!arc.closed && (borders_at(v.front()) < 3 || borders_at(v.back()) < 3)) std::abort();  // ends at nodes
        for (std::size_t i = 1; i + 1 < v.size(); ++i)
            if (borders_at(v[i]) != 2) std::abort();
        total_ += length;
    }
    bool ok() const override { return true; }
    bool finish() override {
        if (labels == nullptr) return true;
        // Every border edge covered: the count of edges with different labels on their two sides.
        std::uint64_t borders = 0;
        for (std::int64_t y = 0; y <= height_; ++y)
            for (std::int64_t x = 0; x < width_; ++x) borders += labels->get(x, y - 1) != labels->get(x, y);
        for (std::int64_t y = 0; y < height_; ++y)
            for (std::int64_t x = 0; x <= width_; ++x) borders += labels->get(x - 1, y) != labels->get(x, y);
        if (borders != total_) std::abort();
        finished = true;
        return true;
    }
    static bool finished;  // finished: the last writer made was finished, its arcs all checked

private:
    // Marks the edges from p to q as covered, their labels on the hands as the
    // arc says; the edges it runs along.
    std::uint64_t segment(veldr::ArcPoint p, veldr::ArcPoint q, const veldr::Arc& arc) {
        std::uint64_t n = 0;
        const int dx = q.x > p.x ? 1 : q.x < p.x ? -1 : 0, dy = q.y > p.y ? 1 : q.y < p.y ? -1 : 0;
        for (std::int64_t x = p.x, y = p.y; x != q.x || y != q.y; x += dx, y += dy, ++n) {
            std::optional<std::int64_t> left, right;
            if (dy == 0) {  // along row line y, the pixel above and the one below
                const std::int64_t column = dx > 0 ? x : x - 1;
                auto&& seen = across_[static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(column)];
                if (seen) std::abort();
                seen = true;
                if (labels != nullptr) {
                    const auto above = labels->get(column, y - 1), below = labels->get(column, y);
                    left = dx > 0 ? above : below;
                    right = dx > 0 ? below : above;
                }
            } else {  // down column line x, the pixel right of it and the one left of it
                const std::int64_t row = dy > 0 ? y : y - 1;
                auto&& seen = down_[static_cast<std::size_t>(row) * (width_ + 1) + static_cast<std::size_t>(x)];
                if (seen) std::abort();
                seen = true;
                if (labels != nullptr) {
                    const auto east = labels->get(x, row), west = labels->get(x - 1, row);
                    left = dy > 0 ? east : west;
                    right = dy > 0 ? west : east;
                }
            }
            if (labels != nullptr && (left != arc.left || right != arc.right)) std::abort();
        }
        return n;
    }
    // Whether the walk from a through b to c changes direction at b, not back on itself.
    static bool turns(veldr::ArcPoint a, veldr::ArcPoint b, veldr::ArcPoint c) {
        const bool first_across = a.y == b.y, second_across = b.y == c.y;
        return first_across != second_across;
    }
    // The border edges at grid point p, where the labels are known; 2 where not.
    int borders_at(veldr::ArcPoint p) const {
        if (labels == nullptr) return p.x == 0 || p.y == 0 || p.x == width_ || p.y == height_ ? 3 : 2;
        const std::int64_t x = p.x, y = p.y;
        const auto nw = labels->get(x - 1, y - 1), ne = labels->get(x, y - 1), sw = labels->get(x - 1, y),
                   se = labels->get(x, y);
        return (nw != ne) + (sw != se) + (nw != sw) + (ne != se);
    }

    std::uint32_t width_ = 0, height_ = 0;
    std::vector<bool> across_;  // across_: the edges along row lines covered, line by line
    std::vector<bool> down_;    // down_: the edges down column lines covered, row by row
    std::uint64_t total_ = 0;
};
const Labels* CheckedArcs::labels = nullptr;
bool CheckedArcs::finished = false;

std::unique_ptr<veldr::ArcWriter> checked_arcs_writer(const veldr::ImageInfo&) {
    CheckedArcs::finished = false;
    return std::make_unique<CheckedArcs>();
}

constexpr veldr::Format checked_arcs_format() {
    veldr::Format f = veldr::Format::named("checked arcs");
    f.traits.takes = veldr::Takes::arcs;
    f.traits.empty_ok = true;
    f.arcs_writer = checked_arcs_writer;
    return f;
}
constexpr veldr::Format arcs_format = checked_arcs_format();

// The whole conversion into arcs, each checked as it comes and all of them
// against the labels at the end.
void run_to_arcs(const std::uint8_t* data, std::size_t size, bool size_known, veldr::Limits limits,
                 const veldr::ConvertOptions& settings) {
    const std::optional<Labels> labels = read_labels(data, size, limits, settings);
    CheckedArcs::labels = labels ? &*labels : nullptr;
    veldr::MemorySource source(data, size);
    veldr::Reader reader(source);
    veldr::MemorySink sink;
    CheckedArcs::finished = false;
    const veldr::Outcome o = veldr::convert(
        reader, size_known ? std::optional<std::uint64_t>(size) : std::nullopt, limits,
        [&](const veldr::ImageInfo&) -> veldr::ByteSink* { return &sink; }, arcs_format, size_known ? &source : nullptr,
        settings);
    if (veldr::output_complete(o) && (!labels || !CheckedArcs::finished)) std::abort();
    CheckedArcs::labels = nullptr;
}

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
    // The table of the pairs and the arcs, from the rows as they come and,
    // for the table, from a file's stored rows read in bands.
    const veldr::Limits limits{std::uint64_t{1} << 16, std::uint32_t{1} << 12};
    veldr::Limits two_threads = limits;
    two_threads.threads = 2;
    run_to_csv(data, size, true, limits, {});
    run_to_csv(data, size, false, two_threads, second_page);
    run_to_arcs(data, size, true, limits, {});
    run_to_arcs(data, size, false, two_threads, second_page);
    // Several labels that meet nothing.
    veldr::ConvertOptions ignoring;
    ignoring.more_nodata = {1, 2};
    run_to_csv(data, size, true, two_threads, ignoring);
    run_to_arcs(data, size, true, limits, ignoring);
    return 0;
}
