// Netpbm's binary greymap: "P5", width, height and maxval in ASCII decimal,
// separated by white space and comments, one white-space byte, then the
// rows top first: one byte a sample where maxval is below 256, two (the
// high byte first) up to 65535.
#include <cstring>
#include <memory>
#include <string>

#include "core/limits.hpp"
#include "core/stored_rows.hpp"
#include "pgm/format.hpp"

namespace veldr {
namespace {

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_pgm(const std::uint8_t* head) {
    return head[0] == 'P' && head[1] == '5' && is_space(head[2]);
}

// HeaderText: the header read a byte at a time, within its bound.
struct HeaderText {
    Reader& in;
    std::size_t read = 0;   // read: header bytes so far
    bool ended = false;     // ended: the input ended inside the header
    bool too_long = false;  // too_long: past the bound

    int next() {
        if (read == bounds::max_header_bytes) {
            too_long = true;
            return -1;
        }
        const int c = in.get();
        if (c < 0)
            ended = true;
        else
            ++read;
        return c;
    }
    // The next number: white space and comments before it, one byte behind
    // it (which must be white space). -1 for anything else.
    std::int64_t number() {
        int c = next();
        for (;;) {
            if (c == '#') {
                while (c >= 0 && c != '\n' && c != '\r') c = next();
            } else if (is_space(c)) {
                c = next();
            } else {
                break;
            }
        }
        if (c < '0' || c > '9') return -1;
        std::int64_t v = 0;
        for (; c >= '0' && c <= '9'; c = next()) {
            v = v * 10 + (c - '0');
            if (v > 0xffffffffLL) return -1;
        }
        return is_space(c) ? v : -1;
    }
};

Opened open_pgm(const Input& in, const Limits& limits) {
    HeaderText text{in.stream};
    text.next(), text.next();  // the probe has seen P5
    const std::int64_t width = text.number(), height = text.number(), maxval = text.number();
    const auto refuse = [&](Outcome o) { return Opened::refused(in.stream.failed() ? Outcome::read_failed : o); };
    if (text.ended) return refuse(Outcome::truncated);
    if (width < 0 || height < 0 || maxval <= 0 || maxval > 65535 || text.too_long)
        return refuse(Outcome::pgm_bad_header);
    if (width == 0) return refuse(Outcome::zero_width);
    if (width > 0x7fffffff) return refuse(Outcome::width_too_large);
    if (height == 0) return refuse(Outcome::zero_height);

    Opened o;
    o.info.width = static_cast<std::uint32_t>(width);
    o.info.height = static_cast<std::uint32_t>(height);
    o.info.order = RowOrder::top_first;
    o.info.bits = maxval > 255 ? 16 : 8;
    // Two-byte samples are compared as they stand, high byte first: equality
    // needs no byte order, only a nodata label does.
    o.swapped = o.info.bits == 16 && !big_endian_machine();
    const std::uint64_t row_bytes = std::uint64_t{o.info.width} * delivered_sample_bytes(o.info);
    const StoredLayout layout{text.read, row_bytes, row_bytes, o.info.height};
    // The bounds count bytes: a row of two-byte samples is twice an 8-bit row.
    const Outcome size = check_stored_size(layout, in.size, limits);
    if (size != Outcome::converted) return refuse(size);
    o.stored = layout;
    o.rows = std::make_unique<StoredRows>(in.stream, layout);
    return o;
}

// PgmRows: where a greymap map's rows lie: behind its header, unpadded, the
// values turned over so that the map shows as the other formats' maps do:
// white (255) where the block is one label, black (0) on a border. A
// greymap has no palette, so its values are the picture's.
class PgmRows : public FixedRows {
public:
    explicit PgmRows(const ImageInfo& map)
        : header_("P5\n" + std::to_string(map.width) + " " + std::to_string(map.height) + "\n255\n"),
          width_(map.width) {}
    std::uint64_t header_bytes() const override { return header_.size(); }
    std::uint64_t row_stride() const override { return width_; }
    void write_header(std::uint8_t* dst) const override { std::memcpy(dst, header_.data(), header_.size()); }
    void finish_row(std::uint8_t* row) const override {
        for (std::size_t j = 0; j < width_; ++j) row[j] = static_cast<std::uint8_t>(~row[j]);
    }

protected:
    std::string header_;  // header_: the magic number, the size and maxval
    std::size_t width_;   // width_: pixels in a row
};

// PgmWriter: the map as a greymap, its rows where PgmRows says.
class PgmWriter final : public MapWriter, public PgmRows {
public:
    explicit PgmWriter(const ImageInfo& map)
        : PgmRows(map), out_(block_bytes, std::max<std::size_t>(width_, header_.size())) {}
    bool start(ByteSink& sink) override {
        out_.attach(sink);
        write_header(out_.reserve(header_.size()));
        return true;
    }
    std::uint8_t* row() override { return row_ = out_.reserve(width_); }
    void put() override { finish_row(row_); }
    bool ok() const override { return out_.ok(); }
    bool finish() override { return out_.flush(); }

private:
    BlockWriter out_;      // out_: the output, gathered into large writes
    std::uint8_t* row_{};  // row_: the row being made
};

std::unique_ptr<MapWriter> pgm_writer(const ImageInfo& map, const MapRequest&, unsigned) {
    return std::make_unique<PgmWriter>(map);
}

constexpr Format pgm() {
    Format f = Format::named("PGM").probed(3, is_pgm).suffixed({".pgm"});
    f.open = open_pgm;
    f.writer = pgm_writer;
    f.traits.fixed_rows = fixed_rows_of<PgmRows>;
    f.world_suffix = ".wld";
    return f;
}

}  // namespace

constexpr Format pgm_format = pgm();

}  // namespace veldr
