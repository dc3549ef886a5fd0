// NIfTI: the header read and checked with the NIfTI library (header.cpp),
// a gzip'd file inflated as it is read (gunzip.cpp), the rows and the
// volume's cursors (reader.cpp), the map written plain or gzip'd
// (writer.cpp). The only code that knows the NIfTI library; the rest of the
// program sees the format's entries in nifti/format.hpp.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/format.hpp"
#include "core/image.hpp"
#include "core/limits.hpp"
#include "core/rows.hpp"
#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// header_room: the bytes a header may take, NIfTI-2's 540 and the four of
// the extension flag behind it.
constexpr std::size_t header_room = 544;

// True where the first bytes of a file (at least 348) are a NIfTI header's
// by its magic, of a single file or of a header beside its image file.
bool has_nifti_magic(const std::uint8_t* head);

// True where head begins a gzip stream whose first bytes inflate to a NIfTI
// header; bytes past the input's end are zeros.
bool is_gzipped_nifti(const std::uint8_t* head, std::size_t bytes);

// NiftiHeader: what a checked header says about the image.
struct NiftiHeader {
    int version = 1;                                  // version: 1 or 2
    std::uint64_t voxels_at = 0;                      // voxels_at: where the voxels begin in the (inflated) file
    std::uint32_t width = 0;                          // width: voxels along a row (dim[1])
    std::uint32_t height = 0;                         // height: rows of a slice (dim[2])
    std::uint32_t depth = 1;                          // depth: slices (dim[3])
    unsigned bits = 8;                                // bits: of one sample, 8, 16 or 32
    bool is_signed = false;                           // is_signed: two's complement samples
    bool swapped = false;                             // swapped: stored in the other byte order than the machine's
    std::uint32_t series = 0;                         // series: of a refused time series, its volumes
    std::shared_ptr<const VoxelPlacement> placement;  // placement: its sform, qform, pixdim and units
    std::optional<Resolution> resolution;             // resolution: from pixdim, where its unit is a length

    std::uint64_t row_bytes() const { return std::uint64_t{width} * (bits / 8); }
};

// Checks the header in the first got bytes of a (inflated) file: converted
// and header filled, or why it is refused. Throws std::bad_alloc.
Outcome read_header(const std::uint8_t* bytes, std::size_t got, NiftiHeader& header);

// NiftiPlacement: a NIfTI's place in space as its header gives it.
struct NiftiPlacement final : VoxelPlacement {
    int version = 1;  // version: of the header it came from
    int qform_code = 0, sform_code = 0;
    double quatern[3] = {0, 0, 0};  // quatern: b, c, d
    double qoffset[3] = {0, 0, 0};  // qoffset: x, y, z
    double qfac = 1;                // qfac: -1 where the qform's third axis is turned over
    double pixdim[8] = {0, 1, 1, 1, 1, 1, 1, 1};
    double srow[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};  // srow: the sform's three rows
    int xyzt_units = 0;  // xyzt_units: the units of space and time, as the header packs them
    std::shared_ptr<const VoxelPlacement> moved_half(unsigned axis) const override;
};

// Gunzip: the bytes of a gzip file inflated as they are asked for, member
// after member, each checked to its end (its CRC and length), read from a
// stream or from a file at any offset. Holds zlib's state and 64 KiB.
class Gunzip {
public:
    // Mark: where a Gunzip of a file had come, to go on from there again:
    // zlib's state with its window (some 40 KiB) and the offsets.
    struct Mark {
        z_stream z{};                // z: a copy of the inflater's state
        std::uint64_t in_at = 0;     // in_at: the next compressed byte's offset
        std::uint64_t inflated = 0;  // inflated: the bytes inflated before it
        ~Mark() { inflateEnd(&z); }
    };

    // From a stream positioned at the file's first byte; throws std::bad_alloc.
    explicit Gunzip(Reader& in);
    // From a file, from its first byte; throws std::bad_alloc.
    explicit Gunzip(RandomAccess& in);
    // From a file, from where mark was made; throws std::bad_alloc.
    Gunzip(RandomAccess& in, const Mark& mark);
    ~Gunzip();
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;

    // Inflates up to n bytes into dst; fewer only at the end or once damaged.
    std::size_t read(std::uint8_t* dst, std::size_t n);
    // Passes over n inflated bytes; false where the stream ends or is damaged first.
    bool skip(std::uint64_t n);
    // Inflates whatever follows to the file's end, checking it; false where it is damaged.
    bool check_rest();
    // Bytes inflated so far.
    std::uint64_t inflated() const { return out_; }
    // Where this one has come, in a file read at offsets; null once damaged
    // or ended. Throws std::bad_alloc.
    std::shared_ptr<const Mark> mark() const;
    // converted; nifti_gzip_cut_short where the file stops inside a stream; the damage found; read_failed.
    Outcome status() const { return status_; }

private:
    bool refill();
    void start();

    Reader* stream_ = nullptr;             // stream_: where the compressed bytes come from, or
    RandomAccess* random_ = nullptr;       // random_: the file they are read from at in_at_
    std::uint64_t in_at_ = 0;              // in_at_: the next compressed byte's offset
    z_stream z_{};                         // z_: zlib's inflater
    std::unique_ptr<std::uint8_t[]> in_;   // in_: compressed bytes read ahead
    std::uint64_t out_ = 0;                // out_: bytes inflated
    bool ended_ = false;                   // ended_: the last member ended and nothing follows
    Outcome status_ = Outcome::converted;  // status_: see status()
};

// Opens a NIfTI's rows and, for a volume, its cursors.
Opened open_nifti(const Input& in, const Limits& limits);

// The writers of a NIfTI map, plain and gzip'd.
std::unique_ptr<MapWriter> nifti_writer(const ImageInfo& map, const MapRequest& request, unsigned threads);
std::unique_ptr<MapWriter> nifti_gz_writer(const ImageInfo& map, const MapRequest& request, unsigned threads);

// The libraries NIfTI is read and written with, and their versions.
const char* nifti_libraries();

}  // namespace veldr
