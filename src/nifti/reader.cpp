#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "core/stored_rows.hpp"
#include "nifti/nifti.hpp"

namespace veldr {

namespace {

// What a cursor reads: rows of row_bytes from the voxels' start, rows in all,
// height of them a slice.
struct Voxels {
    std::uint64_t at = 0;         // at: where the first row begins in the (inflated) file
    std::uint64_t row_bytes = 0;  // row_bytes: the bytes of a row
    std::uint64_t height = 0;     // height: rows of a slice
    std::uint64_t rows = 0;       // rows: of every slice
};

// PlainCursor: the rows of a plain file from a slice on, read at their offsets.
class PlainCursor final : public RowSource {
public:
    PlainCursor(RandomAccess& in, const Voxels& v, std::uint32_t slice)
        : in_(in),
          row_bytes_(static_cast<std::size_t>(v.row_bytes)),
          at_(v.at + slice * v.height * v.row_bytes),
          left_(v.rows - std::min(v.rows, slice * v.height)) {}
    std::size_t stride() const override { return row_bytes_; }
    void fill(std::uint8_t* dst, std::size_t count) override {
        const std::size_t real = static_cast<std::size_t>(std::min<std::uint64_t>(count, left_));
        const std::size_t bytes = real * row_bytes_;
        const std::size_t got = in_.read_at(at_, dst, bytes);
        // The file's size was checked: a row it no longer holds is a failure to read it.
        if (got < bytes) failed_ = true;
        std::memset(dst + got, 0, count * row_bytes_ - got);
        at_ += bytes;
        left_ -= real;
    }
    Outcome status() const override { return failed_ ? Outcome::read_failed : Outcome::converted; }

private:
    RandomAccess& in_;       // in_: the file
    std::size_t row_bytes_;  // row_bytes_: bytes of a row
    std::uint64_t at_;       // at_: where the next row begins
    std::uint64_t left_;     // left_: rows not yet delivered
    bool failed_ = false;    // failed_: a read came short
};

// kept_marks: the most places in a gzip'd volume kept for cursors to go on
// from, some 40 KiB each.
constexpr std::size_t kept_marks = 16;

// Marks: where the cursors of a gzip'd volume passed the starts of slices,
// so that a cursor from a later slice (one a slice, as a map of each slice
// opens them in turn) goes on from the nearest rather than inflating all
// before it again; the latest slices' kept.
class Marks {
public:
    using Mark = std::shared_ptr<const Gunzip::Mark>;
    // The mark of the latest slice at or before slice; null for none.
    Mark before(std::uint32_t slice) {
        std::lock_guard<std::mutex> held(lock_);
        const auto after = marks_.upper_bound(slice);
        return after == marks_.begin() ? nullptr : std::prev(after)->second;
    }
    bool has(std::uint32_t slice) {
        std::lock_guard<std::mutex> held(lock_);
        return marks_.count(slice) != 0;
    }
    void keep(std::uint32_t slice, Mark mark) {
        if (!mark) return;
        std::lock_guard<std::mutex> held(lock_);
        marks_.emplace(slice, std::move(mark));
        if (marks_.size() > kept_marks) marks_.erase(marks_.begin());
    }

private:
    std::mutex lock_;                      // lock_: cursors may be read on several threads
    std::map<std::uint32_t, Mark> marks_;  // marks_: by the slice whose first row they precede
};

// GzCursor: the rows of a gzip'd file from a slice on, inflated from the
// file's start or a mark, passing over what comes before them; past its
// last row the stream is inflated to its end, so that its checksum is
// checked. Where it has marks, it leaves one at each slice's start it reaches.
class GzCursor final : public RowSource {
public:
    // The rows from slice on, of a stream already at inflated byte from.
    GzCursor(std::unique_ptr<Gunzip> in, std::uint64_t from, const Voxels& v, std::uint32_t slice,
             Marks* marks = nullptr)
        : in_(std::move(in)),
          marks_(marks),
          row_bytes_(static_cast<std::size_t>(v.row_bytes)),
          height_(v.height),
          skip_(v.at + slice * v.height * v.row_bytes - from),
          next_(std::min(v.rows, slice * v.height)),
          rows_(v.rows) {}
    std::size_t stride() const override { return row_bytes_; }
    void fill(std::uint8_t* dst, std::size_t count) override {
        const std::size_t real = static_cast<std::size_t>(std::min<std::uint64_t>(count, rows_ - next_));
        if (skip_ != 0 && damage_ == Outcome::converted) {
            if (!in_->skip(skip_)) damage_ = ended_short(Outcome::nifti_voxels_past_end);
            skip_ = 0;
        }
        std::size_t got = 0;
        // A slice at a time, so that each slice's start is seen.
        for (std::size_t done = 0; done < real && damage_ == Outcome::converted;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(real - done, height_ - next_ % height_));
            const std::size_t bytes = n * row_bytes_;
            const std::size_t in = in_->read(dst + got, bytes);
            got += in;
            done += n;
            next_ += n;
            if (in < bytes)
                damage_ = ended_short(Outcome::nifti_gzip_cut_short);
            else if (marks_ != nullptr && next_ < rows_ && next_ % height_ == 0)
                mark(next_ / height_);
        }
        std::memset(dst + got, 0, count * row_bytes_ - got);
        if (real != 0 && next_ == rows_ && damage_ == Outcome::converted && !in_->check_rest()) damage_ = in_->status();
        if (damage_ != Outcome::converted) next_ = rows_;
    }
    Outcome status() const override { return damage_; }

private:
    // Why the stream gave fewer bytes than asked: its damage, or short where it just ended.
    Outcome ended_short(Outcome short_outcome) const {
        const Outcome s = in_->status();
        return s == Outcome::converted || s == Outcome::nifti_gzip_cut_short ? short_outcome : s;
    }
    // Leaves a mark at the start of slice, where there is none yet.
    void mark(std::uint64_t slice) {
        const auto s = static_cast<std::uint32_t>(slice);
        if (!marks_->has(s)) marks_->keep(s, in_->mark());
    }

    std::unique_ptr<Gunzip> in_;           // in_: the inflated file
    Marks* marks_;                         // marks_: where to leave marks, or null
    std::size_t row_bytes_;                // row_bytes_: bytes of a row
    std::uint64_t height_;                 // height_: rows of a slice
    std::uint64_t skip_;                   // skip_: inflated bytes to pass over before the first row
    std::uint64_t next_;                   // next_: the volume's row delivered next
    std::uint64_t rows_;                   // rows_: the volume's rows
    Outcome damage_ = Outcome::converted;  // damage_: what was wrong, once something was
};

// PlainVolume, GzVolume: a volume's cursors, each reading the file on its own.
class PlainVolume final : public VolumeRows {
public:
    PlainVolume(RandomAccess& in, const Voxels& v) : in_(in), v_(v) {}
    std::unique_ptr<RowSource> from_slice(std::uint32_t slice) override {
        return std::make_unique<PlainCursor>(in_, v_, slice);
    }

private:
    RandomAccess& in_;  // in_: the file
    Voxels v_;          // v_: where its rows lie
};

class GzVolume final : public VolumeRows {
public:
    GzVolume(RandomAccess& in, const Voxels& v) : in_(in), v_(v) {}
    // A gzip stream has no place to begin at but its first byte: a cursor
    // inflates the file from there, or from the mark another left nearest
    // before its slice.
    std::unique_ptr<RowSource> from_slice(std::uint32_t slice) override {
        const Marks::Mark mark = marks_.before(slice);
        auto in = mark ? std::make_unique<Gunzip>(in_, *mark) : std::make_unique<Gunzip>(in_);
        return std::make_unique<GzCursor>(std::move(in), mark ? mark->inflated : 0, v_, slice, &marks_);
    }

private:
    RandomAccess& in_;  // in_: the file
    Voxels v_;          // v_: where its rows lie in the inflated file
    Marks marks_;       // marks_: where cursors passed the starts of slices
};

// The opening of a refused header: what its refusal names.
Opened refused_header(Outcome refusal, const NiftiHeader& h) {
    Opened o = Opened::refused(refusal);
    o.info.bits = h.bits;
    if (refusal == Outcome::nifti_time_series) o.info.pages = h.series;
    return o;
}

// The description of a checked header's image.
ImageInfo described(const NiftiHeader& h) {
    ImageInfo info;
    info.width = h.width;
    info.height = h.height;
    info.depth = h.depth;
    info.bits = h.bits;
    info.is_signed = h.is_signed;
    info.order = RowOrder::top_first;
    info.resolution = h.resolution;
    info.placement = h.placement;
    return info;
}

Voxels voxels_of(const NiftiHeader& h) {
    return Voxels{h.voxels_at, h.row_bytes(), h.height, std::uint64_t{h.height} * h.depth};
}

Opened open_plain(const Input& in, const Limits& limits) {
    std::size_t got = 0;
    const std::uint8_t* bytes = in.stream.peek_some(header_room, got);
    NiftiHeader h;
    const Outcome header = read_header(bytes, got, h);
    if (header != Outcome::converted) return refused_header(in.stream.failed() ? Outcome::read_failed : header, h);
    if (in.size && h.voxels_at > *in.size) return Opened::refused(Outcome::nifti_voxels_past_end);
    const Voxels v = voxels_of(h);
    const StoredLayout layout{v.at, v.row_bytes, v.row_bytes, v.rows};
    const Outcome size = check_stored_size(layout, in.size, limits);
    if (size != Outcome::converted) return Opened::refused(size);

    Opened o;
    o.info = described(h);
    o.swapped = h.swapped && h.bits > 8;
    if (h.depth > 1) {
        if (in.random == nullptr) return Opened::refused(Outcome::nifti_volume_needs_file);
        o.volume = std::make_shared<PlainVolume>(*in.random, v);
        o.rows = o.volume->from_slice(0);
        return o;
    }
    if (in.stream.skip(v.at) < v.at)
        return Opened::refused(in.stream.failed() ? Outcome::read_failed : Outcome::nifti_voxels_past_end);
    o.stored = layout;
    o.rows = std::make_unique<StoredRows>(in.stream, layout);
    return o;
}

// The bound of a gzip'd image: its rows as wide as a compressed input's may
// be, and as many bytes of samples as Deflate could pack into its file.
Outcome check_gzipped_size(const NiftiHeader& h, std::optional<std::uint64_t> input_size, const Limits& limits) {
    const Voxels v = voxels_of(h);
    if (v.row_bytes > row_width_bound(limits, true)) return Outcome::too_wide;
    Declared declared;
    declared.pixels = counted_pixels(v.row_bytes, v.rows);
    declared.decoded = v.row_bytes * v.rows;
    declared.row_pixels = h.width;
    return check_packed_size(declared, bounds::deflate_packing, input_size, limits);
}

Opened open_gzipped(const Input& in, const Limits& limits) {
    auto gz = std::make_unique<Gunzip>(in.stream);
    // The header alone, NIfTI-1's first, so that no voxel is read with it.
    std::uint8_t bytes[header_room] = {};
    std::size_t got = gz->read(bytes, 348);
    if (got == 348 && std::memcmp(bytes + 4, "n+2", 3) == 0) got += gz->read(bytes + got, 540 - got);
    NiftiHeader h;
    const Outcome header = read_header(bytes, got, h);
    if (header != Outcome::converted) {
        const Outcome damage = gz->status();
        return refused_header(damage != Outcome::converted ? damage : header, h);
    }
    const Outcome size = check_gzipped_size(h, in.size, limits);
    if (size != Outcome::converted) return Opened::refused(size);

    Opened o;
    o.info = described(h);
    o.swapped = h.swapped && h.bits > 8;
    o.decodes = true;
    const Voxels v = voxels_of(h);
    if (h.depth > 1) {
        if (in.random == nullptr) return Opened::refused(Outcome::nifti_volume_needs_file);
        o.volume = std::make_shared<GzVolume>(*in.random, v);
        o.rows = o.volume->from_slice(0);
        return o;
    }
    o.rows = std::make_unique<GzCursor>(std::move(gz), got, v, 0);
    return o;
}

}  // namespace

Opened open_nifti(const Input& in, const Limits& limits) {
    std::size_t got = 0;
    const std::uint8_t* head = in.stream.peek_some(2, got);
    const bool gzipped = got == 2 && head[0] == 0x1f && head[1] == 0x8b;
    return gzipped ? open_gzipped(in, limits) : open_plain(in, limits);
}

}  // namespace veldr
