// Test fixtures: bitmaps built in memory, an independent reading of what
// the border map of a picture must be, and folders for a test's files.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bmp/format.hpp"
#include "bmp/header.hpp"
#include "bmp/le.hpp"
#include "core/stream.hpp"
#include "driver/convert.hpp"
#include "png/format.hpp"
#include "tiff/format.hpp"
#include "veldr/veldr.hpp"

namespace veldr::test {

using Bytes = std::vector<std::uint8_t>;
using Picture = std::vector<Bytes>;  // rows of palette indices, in file order

// Bmp: the description of one input file.
struct Bmp {
    std::int32_t width = 0;
    std::int32_t height = 0;       // negative: rows stored from the top
    std::uint32_t info_size = 40;  // 12, 16, 40, 52, 56, 64, 108, 124 or anything else
    std::uint16_t bit_count = 8;
    std::uint32_t compression = 0;
    std::uint32_t palette_entries = 256;
    std::optional<std::uint32_t> start;  // pixel data offset; by default right behind the palette
    Picture rows;                        // stored rows, padded here to a multiple of 4 with pad_byte
    Bytes data;                          // used instead of rows when not empty (RLE8 codes)
    std::uint8_t pad_byte = 0xAB;        // never compared, so any value must give the same map
};

inline Bytes build(const Bmp& s) {
    const bool core = s.info_size == 12;
    const std::uint32_t entry = core ? 3 : 4;
    const std::uint32_t header_end = 14 + s.info_size;
    const std::uint32_t start = s.start.value_or(header_end + entry * s.palette_entries);
    Bytes f(std::max<std::uint32_t>(header_end + entry * s.palette_entries, 34), 0);
    f[0] = 'B';
    f[1] = 'M';
    put_le32(&f[10], start);
    put_le32(&f[14], s.info_size);
    if (core) {
        put_le16(&f[18], static_cast<std::uint16_t>(s.width));
        put_le16(&f[20], static_cast<std::uint16_t>(s.height));
        put_le16(&f[22], 1);
        put_le16(&f[24], s.bit_count);
    } else {
        put_le32(&f[18], static_cast<std::uint32_t>(s.width));
        put_le32(&f[22], static_cast<std::uint32_t>(s.height));
        put_le16(&f[26], 1);
        put_le16(&f[28], s.bit_count);
        if (s.info_size >= 20) put_le32(&f[30], s.compression);
    }
    for (std::uint32_t i = 0; i < s.palette_entries; ++i)  // grey ramp, never looked at
        for (std::uint32_t c = 0; c < 3; ++c) f[header_end + entry * i + c] = static_cast<std::uint8_t>(i);
    if (start >= header_end) f.resize(start, 0);  // a smaller start is a damaged header: keep its fields
    if (!s.data.empty()) {
        f.insert(f.end(), s.data.begin(), s.data.end());
    } else {
        for (const Bytes& row : s.rows) {
            f.insert(f.end(), row.begin(), row.end());
            f.insert(f.end(), (4 - row.size() % 4) % 4, s.pad_byte);
        }
    }
    put_le32(&f[2], static_cast<std::uint32_t>(f.size()));
    return f;
}

// A 256-colour bitmap holding the picture, stored bottom-up as most files are.
inline Bytes plain_bmp(const Picture& rows) {
    Bmp s;
    s.width = static_cast<std::int32_t>(rows.at(0).size());
    s.height = static_cast<std::int32_t>(rows.size());
    s.rows = rows;
    return build(s);
}

// A w x h picture of one index.
inline Picture flat(std::size_t w, std::size_t h, std::uint8_t index) {
    return Picture(h, Bytes(w, index));
}

// A picture of mostly index 0, a third of its pixels drawn from levels
// indices, the same for the same seed.
inline Picture random_picture(std::size_t w, std::size_t h, unsigned levels, unsigned seed) {
    std::mt19937 rng(seed);
    Picture p(h, Bytes(w));
    for (Bytes& row : p)
        for (auto& px : row) px = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % levels : 0);
    return p;
}

// The map that labels must give, read plainly block by block: a border (255)
// where a 2 x 2 block holds two different labels none of which is among
// ignored, 0 elsewhere. Rows are top first, of any integer type (a Picture,
// Labels, rows of int32_t).
template <class Rows = Picture>
Picture expected_map(const Rows& rows, const std::vector<typename Rows::value_type::value_type>& ignored) {
    using Label = typename Rows::value_type::value_type;
    const auto counts = [&](Label v) { return std::find(ignored.begin(), ignored.end(), v) == ignored.end(); };
    Picture map;
    for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
        Bytes row;
        for (std::size_t j = 0; j + 1 < rows[r].size(); ++j) {
            const typename Rows::value_type::value_type px[4] = {rows[r][j], rows[r][j + 1], rows[r + 1][j],
                                                                 rows[r + 1][j + 1]};
            bool border = false;
            for (int a = 0; a < 4; ++a)
                for (int b = a + 1; b < 4; ++b) border |= px[a] != px[b] && counts(px[a]) && counts(px[b]);
            row.push_back(border ? 255 : 0);
        }
        map.push_back(row);
    }
    return map;
}

// The same with one label, or none, that draws no border; rows in braces
// are a Picture: expected_map({upper, lower}).
template <class Rows = Picture>
Picture expected_map(const Rows& rows, std::optional<typename Rows::value_type::value_type> nodata = std::nullopt) {
    std::vector<typename Rows::value_type::value_type> ignored;
    if (nodata) ignored.push_back(*nodata);
    return expected_map(rows, ignored);
}

// Scratch: a new, empty folder for a test's files, made in the system's
// temporary folder or the one given, and removed with all it holds when this
// goes, however the test ends: left in the memory file system, a large file
// would hold its memory until the next boot.
class Scratch {
public:
    explicit Scratch(const std::filesystem::path& in = std::filesystem::temp_directory_path()) {
        std::string name = (in / "veldr-test-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), name);
        path_ = name;
    }
    Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A scratch folder in the memory file system, where the machine has one.
inline std::optional<Scratch> memory_scratch() {
    if (!std::filesystem::is_directory("/dev/shm")) return std::nullopt;
    return Scratch("/dev/shm");
}

// Result: what one conversion gave.
struct Result {
    Outcome outcome;
    Bytes out;    // everything written to the output
    bool opened;  // whether the output was opened at all
};

// The 32-bit big-endian value stored at p (PNG's byte order).
inline std::uint32_t flip_be(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// EndlessSource: a header, then one pattern of bytes repeated for ever.
class EndlessSource final : public ByteSource {
public:
    EndlessSource(Bytes head, Bytes pattern) : head_(std::move(head)), pattern_(std::move(pattern)) {}
    std::size_t read(std::uint8_t* dst, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i, ++served)
            dst[i] = served < head_.size() ? head_[served] : pattern_[(served - head_.size()) % pattern_.size()];
        return n;
    }
    std::uint64_t served = 0;  // served: bytes handed out so far

private:
    Bytes head_, pattern_;
};

// Converts bytes held in memory; size_known false reads them as a stream of unknown length.
inline Result convert_bytes(const Bytes& in, bool size_known = true, Limits limits = {},
                            const Format& format = bmp_format) {
    MemorySource source(in.data(), in.size());
    Reader reader(source);
    MemorySink sink;
    bool opened = false;
    const Outcome o = convert(
        reader, size_known ? std::optional<std::uint64_t>(in.size()) : std::nullopt, limits,
        [&](const ImageInfo&) -> ByteSink* {
            opened = true;
            return &sink;
        },
        format, size_known ? &source : nullptr);
    return Result{o, sink.bytes, opened};
}

// The rows of an output file (behind its 1078 header bytes), each cut to width.
inline Picture output_rows(const Bytes& out, std::size_t width, std::size_t rows) {
    const std::size_t stride = (width + 3) / 4 * 4;
    Picture p;
    for (std::size_t r = 0; r < rows; ++r) {
        const auto first = out.begin() + static_cast<std::ptrdiff_t>(1078 + r * stride);
        p.emplace_back(first, first + static_cast<std::ptrdiff_t>(width));
    }
    return p;
}

}  // namespace veldr::test
