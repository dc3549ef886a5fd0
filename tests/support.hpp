// Test fixtures: bitmaps built in memory, an independent reading of what
// the border map of a picture must be, and folders for a test's files.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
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
#include "core/volume.hpp"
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

// Volume: labels of a volume, its slices in order, each of rows top first.
template <class T>
using Volume = std::vector<std::vector<std::vector<T>>>;

// A depth x height x width volume of labels drawn from levels values spread
// over the type's whole range (its lowest and highest among them), the same
// for the same seed.
template <class T>
Volume<T> random_volume(std::size_t depth, std::size_t height, std::size_t width, unsigned levels, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<T> pool = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
    while (pool.size() < levels) pool.push_back(static_cast<T>(rng()));
    Volume<T> v(depth, std::vector<std::vector<T>>(height, std::vector<T>(width)));
    for (auto& slice : v)
        for (auto& row : slice)
            for (T& x : row) x = pool[rng() % levels];
    return v;
}

// The map of a volume (slices of rows of labels of any type), read plainly:
// all 28 pairs of each 2 x 2 x 2 block, a border where two differ and
// neither is among ignored. Slices of rows of 0 or 255, one fewer each way.
template <class T>
std::vector<Picture> expected_volume_map(const std::vector<std::vector<std::vector<T>>>& slices,
                                         const std::vector<T>& ignored) {
    const auto counts = [&](T v) { return std::find(ignored.begin(), ignored.end(), v) == ignored.end(); };
    std::vector<Picture> map;
    for (std::size_t k = 0; k + 1 < slices.size(); ++k) {
        Picture slice;
        for (std::size_t i = 0; i + 1 < slices[k].size(); ++i) {
            Bytes row;
            for (std::size_t j = 0; j + 1 < slices[k][i].size(); ++j) {
                T block[8];
                for (int n = 0; n < 8; ++n) block[n] = slices[k + n / 4][i + n / 2 % 2][j + n % 2];
                bool border = false;
                for (int p = 0; p < 8; ++p)
                    for (int q = p + 1; q < 8; ++q)
                        border |= block[p] != block[q] && counts(block[p]) && counts(block[q]);
                row.push_back(border ? 255 : 0);
            }
            slice.push_back(row);
        }
        map.push_back(slice);
    }
    return map;
}

// The same with one label, or none, that draws no border.
template <class T>
std::vector<Picture> expected_volume_map(const std::vector<std::vector<std::vector<T>>>& slices,
                                         std::optional<T> nodata = std::nullopt) {
    std::vector<T> ignored;
    if (nodata) ignored.push_back(*nodata);
    return expected_volume_map(slices, ignored);
}

// MemoryVolume: a volume's rows from memory, any number of cursors at once,
// each telling what it read: the rows it delivered and the furthest slice it
// reached. A damaged volume's cursors find damage at one row, and give 0
// from it on.
template <class T>
class MemoryVolume final : public VolumeRows {
public:
    // Read: what the cursors read.
    struct Read {
        std::uint32_t first = 0;     // first: the slice the cursor began at
        std::uint64_t rows = 0;      // rows: rows delivered, 0s past the end counted
        std::uint32_t furthest = 0;  // furthest: the last slice of which a row was delivered
        bool finished = false;       // finished: finish() was called
    };

    explicit MemoryVolume(Volume<T> labels) : labels_(std::move(labels)) {}
    // The row (slice, row), counted from the volume's first, at which cursors find damage, and what they find.
    void damage_at(std::uint64_t row, Outcome found) { damaged_ = row, damage_ = found; }
    // from_slice() gives no cursor.
    void refuse_cursors() { refused_ = true; }
    const std::vector<std::shared_ptr<Read>>& reads() const { return reads_; }

    ImageInfo info() const {
        ImageInfo i;
        i.depth = static_cast<std::uint32_t>(labels_.size());
        i.height = static_cast<std::uint32_t>(labels_[0].size());
        i.width = static_cast<std::uint32_t>(labels_[0][0].size());
        i.bits = 8 * sizeof(T) > 32 ? 32 : 8 * sizeof(T);
        i.is_signed = std::numeric_limits<T>::is_signed;
        return i;
    }

    std::unique_ptr<RowSource> from_slice(std::uint32_t slice) override {
        if (refused_) return nullptr;
        reads_.push_back(std::make_shared<Read>());
        reads_.back()->first = slice;
        return std::make_unique<Cursor>(*this, slice, reads_.back());
    }

private:
    class Cursor final : public RowSource {
    public:
        Cursor(const MemoryVolume& v, std::uint32_t slice, std::shared_ptr<Read> read)
            : v_(v), next_(std::uint64_t{slice} * v.labels_[0].size()), read_(std::move(read)) {}
        std::size_t stride() const override { return v_.labels_[0][0].size() * sizeof(T); }
        void fill(std::uint8_t* dst, std::size_t count) override {
            const std::uint64_t height = v_.labels_[0].size();
            for (std::size_t r = 0; r < count; ++r, ++next_, dst += stride()) {
                ++read_->rows;
                const std::uint64_t slice = next_ / height;
                if (next_ >= v_.damaged_) status_ = v_.damage_;
                if (slice >= v_.labels_.size() || next_ >= v_.damaged_) {
                    std::memset(dst, 0, stride());
                    continue;
                }
                read_->furthest = static_cast<std::uint32_t>(slice);
                std::memcpy(dst, v_.labels_[slice][next_ % height].data(), stride());
            }
        }
        void finish() override { read_->finished = true; }
        Outcome status() const override { return status_; }

    private:
        const MemoryVolume& v_;                // v_: the volume
        std::uint64_t next_;                   // next_: the row delivered next, counted from the volume's first
        std::shared_ptr<Read> read_;           // read_: what this cursor read
        Outcome status_ = Outcome::converted;  // status_: what it found
    };

    Volume<T> labels_;                           // labels_: the volume
    std::uint64_t damaged_ = ~std::uint64_t{0};  // damaged_: the row at which damage is found
    Outcome damage_ = Outcome::converted;        // damage_: what is found there
    bool refused_ = false;                       // refused_: no cursor is given
    std::vector<std::shared_ptr<Read>> reads_;   // reads_: every cursor's reading, in the order they were opened
};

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
