#include <nifti2_io.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "deflate/pool.hpp"
#include "nifti/nifti.hpp"

namespace veldr {

namespace {

// The longest side a NIfTI-1 header can hold (its dimensions are 16-bit).
constexpr std::uint32_t nifti1_longest = 32767;

struct Freed {
    void operator()(nifti_image* nim) const { nifti_image_free(nim); }
};

// The version of a map's header: the input's, where it was a NIfTI, or the
// first that holds the map's sides.
int version_of(const ImageInfo& map, const NiftiPlacement* placed) {
    const bool long_side = std::max({map.width, map.height, map.depth}) > nifti1_longest;
    return long_side || (placed != nullptr && placed->version == 2) ? 2 : 1;
}

// The input's place in space, moved as the map's was, in the library's image.
void place(nifti_image& nim, const NiftiPlacement& p) {
    nim.qform_code = p.qform_code;
    nim.sform_code = p.sform_code;
    nim.quatern_b = p.quatern[0];
    nim.quatern_c = p.quatern[1];
    nim.quatern_d = p.quatern[2];
    nim.qoffset_x = p.qoffset[0];
    nim.qoffset_y = p.qoffset[1];
    nim.qoffset_z = p.qoffset[2];
    nim.qfac = p.qfac;
    for (int i = 1; i < 8; ++i) nim.pixdim[i] = p.pixdim[i];
    nim.dx = p.pixdim[1], nim.dy = p.pixdim[2], nim.dz = p.pixdim[3];
    nim.dt = p.pixdim[4], nim.du = p.pixdim[5], nim.dv = p.pixdim[6], nim.dw = p.pixdim[7];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) nim.sto_xyz.m[r][c] = p.srow[r][c];
    nim.sto_xyz.m[3][0] = nim.sto_xyz.m[3][1] = nim.sto_xyz.m[3][2] = 0;
    nim.sto_xyz.m[3][3] = 1;
    nim.xyz_units = XYZT_TO_SPACE(p.xyzt_units);
    nim.time_units = XYZT_TO_TIME(p.xyzt_units);
}

// The spacing of the input's pixels, where it declares a resolution, in millimetres.
void space(nifti_image& nim, const Resolution& r) {
    if (r.across <= 0 || r.down <= 0) return;
    nim.pixdim[1] = nim.dx = 1000 / r.across;
    nim.pixdim[2] = nim.dy = 1000 / r.down;
    nim.xyz_units = NIFTI_UNITS_MM;
}

// The library's header of an image, in a single file of the type given.
int header_of(const nifti_image& nim, nifti_1_header& h) {
    return nifti_convert_nim2n1hdr(&nim, &h);
}
int header_of(const nifti_image& nim, nifti_2_header& h) {
    return nifti_convert_nim2n2hdr(&nim, &h);
}

// The header of the version H in its bytes, with the extension flag's four
// zeros behind it, the voxels right after them. Throws std::bad_alloc.
template <class H>
std::vector<std::uint8_t> header_bytes(nifti_image& nim, int type) {
    nim.nifti_type = type;
    nim.iname_offset = sizeof(H) + 4;
    H h;
    if (header_of(nim, h) != 0) throw std::bad_alloc();
    std::vector<std::uint8_t> bytes(sizeof h + 4);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
}

// The bytes in front of a map's voxels: its header and the extension flag
// that says none follow. Throws std::bad_alloc.
std::vector<std::uint8_t> map_header(const ImageInfo& map) {
    const auto* placed = dynamic_cast<const NiftiPlacement*>(map.placement.get());
    const int version = version_of(map, placed);
    const bool volume = map.depth > 1;
    const std::int64_t dims[8] = {volume ? 3 : 2, map.width, map.height, volume ? map.depth : 1, 1, 1, 1, 1};
    std::unique_ptr<nifti_image, Freed> nim(nifti_make_new_nim(dims, DT_UINT8, 0));
    if (!nim) throw std::bad_alloc();
    if (placed != nullptr)
        place(*nim, *placed);
    else if (map.resolution)
        space(*nim, *map.resolution);
    nim->cal_min = 0;
    nim->cal_max = map.bits == 1 ? 1 : 255;
    std::strncpy(nim->descrip, "border map", sizeof nim->descrip - 1);
    return version == 2 ? header_bytes<nifti_2_header>(*nim, NIFTI_FTYPE_NIFTI2_1)
                        : header_bytes<nifti_1_header>(*nim, NIFTI_FTYPE_NIFTI1_1);
}

// A map's row as the file holds it: 255 on a border, or 1 in a bilevel
// map, the mask of medical viewers.
void finish_row(std::uint8_t* row, std::size_t width, bool bilevel) {
    if (!bilevel) return;
    for (std::size_t j = 0; j < width; ++j) row[j] = static_cast<std::uint8_t>(row[j] & 1);
}

// PlainWriter: the header, then the rows, slice after slice.
class PlainWriter final : public MapWriter {
public:
    explicit PlainWriter(const ImageInfo& map)
        : header_(map_header(map)),
          width_(map.width),
          bilevel_(map.bits == 1),
          out_(block_bytes, std::max(header_.size(), width_)) {}
    bool start(ByteSink& sink) override {
        out_.attach(sink);
        std::memcpy(out_.reserve(header_.size()), header_.data(), header_.size());
        return out_.ok();
    }
    std::uint8_t* row() override { return row_ = out_.reserve(width_); }
    void put() override { finish_row(row_, width_, bilevel_); }
    bool ok() const override { return out_.ok(); }
    bool finish() override { return out_.flush(); }

private:
    std::vector<std::uint8_t> header_;  // header_: what precedes the voxels
    std::size_t width_;                 // width_: pixels in a row
    bool bilevel_;                      // bilevel_: borders are 1
    BlockWriter out_;                   // out_: the output, gathered into large writes
    std::uint8_t* row_ = nullptr;       // row_: the row being made
};

// piece_target: the bytes deflated together, each piece on its own.
constexpr std::size_t piece_target = std::size_t{256} << 10;
// put_slice: the most bytes copied into the output blocks at a time.
constexpr std::size_t put_slice = std::size_t{64} << 10;

// GzWriter: the header and the rows in one gzip member, its deflate stream
// made of pieces deflated on several threads, each ending on a byte, and
// its CRC made of the pieces' as they are handed in.
class GzWriter final : public MapWriter {
public:
    GzWriter(const ImageInfo& map, unsigned threads)
        : header_(map_header(map)),
          width_(map.width),
          bilevel_(map.bits == 1),
          rows_left_(std::uint64_t{map.height} * std::max(map.depth, 1u)),
          piece_bytes_(std::max(piece_target, header_.size() + width_)),
          pool_(piece_bytes_, threads > 1 ? threads : 0, DeflatePool::Framing::raw_piece, {1, Z_DEFAULT_STRATEGY}) {
        pool_.set_output(
            [this](const std::uint8_t* data, std::size_t n, std::uint32_t, std::size_t) { return put(data, n); });
        std::memcpy(pool_.piece(), header_.data(), header_.size());
        used_ = header_.size();
    }
    bool start(ByteSink& sink) override {
        out_.attach(sink);
        static const std::uint8_t gzip_head[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
        return ok_ = put(gzip_head, sizeof gzip_head);
    }
    std::uint8_t* row() override {
        if (used_ + width_ > piece_bytes_) hand_in(false);
        return pool_.piece() + used_;
    }
    void put() override {
        if (!ok_ || rows_left_ == 0) return;
        finish_row(pool_.piece() + used_, width_, bilevel_);
        used_ += width_;
        if (--rows_left_ == 0) hand_in(true);
    }
    bool ok() const override { return ok_; }
    bool finish() override {
        if (!ok_ || rows_left_ != 0 || !pool_.finish()) return ok_ = false;
        std::uint8_t tail[8];
        for (int i = 0; i < 4; ++i) {
            tail[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
            tail[4 + i] = static_cast<std::uint8_t>(total_ >> (8 * i));
        }
        return put(tail, sizeof tail) && out_.flush();
    }

private:
    void hand_in(bool last) {
        crc_ = crc_after(crc_, pool_.piece(), used_);
        total_ += used_;
        if (ok_) ok_ = pool_.submit(used_, last);
        used_ = 0;
    }
    bool put(const std::uint8_t* p, std::size_t n) {
        for (std::size_t k; n != 0 && out_.ok(); p += k, n -= k) {
            k = std::min(n, put_slice);
            std::memcpy(out_.reserve(k), p, k);
        }
        return out_.ok();
    }

    std::vector<std::uint8_t> header_;         // header_: what precedes the voxels
    std::size_t width_;                        // width_: pixels in a row
    bool bilevel_;                             // bilevel_: borders are 1
    std::uint64_t rows_left_;                  // rows_left_: rows not yet put
    std::size_t piece_bytes_;                  // piece_bytes_: the room of a piece
    BlockWriter out_{block_bytes, put_slice};  // out_: the gzip file, leaving in writes of one block
    DeflatePool pool_;                         // pool_: deflates the pieces
    std::size_t used_ = 0;                     // used_: bytes of the piece being filled
    std::uint32_t crc_ = 0;                    // crc_: the CRC-32 of the bytes handed in
    std::uint64_t total_ = 0;                  // total_: the bytes handed in
    bool ok_ = true;                           // ok_: every piece so far was taken
};

}  // namespace

std::unique_ptr<MapWriter> nifti_writer(const ImageInfo& map, const MapRequest&, unsigned) {
    return std::make_unique<PlainWriter>(map);
}

std::unique_ptr<MapWriter> nifti_gz_writer(const ImageInfo& map, const MapRequest&, unsigned threads) {
    return std::make_unique<GzWriter>(map, threads);
}

}  // namespace veldr
