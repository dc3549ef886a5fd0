#include <nifti2_io.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "deflate/pool.hpp"
#include "nifti/nifti.hpp"

namespace veldr {

namespace {

// The fields of either header that decide whether it is read, in the
// machine's byte order.
struct Fields {
    std::int64_t dim[8] = {};
    int datatype = 0;
    double vox_offset = 0;  // a float in a NIfTI-1 header, a whole number in a NIfTI-2 one
    double scl_slope = 0;
};

template <class H>
void copy_dims(const H& h, Fields& f) {
    for (int i = 0; i < 8; ++i) f.dim[i] = h.dim[i];
    f.datatype = h.datatype;
    f.vox_offset = static_cast<double>(h.vox_offset);
    f.scl_slope = h.scl_slope;
}

std::int32_t int32_at(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::int32_t turned(std::int32_t v) {
    return static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
}

// The bits of a label datatype, and whether it is signed; 0 where it is refused, refusal saying why.
unsigned label_bits(int datatype, bool& is_signed, Outcome& refusal) {
    is_signed = datatype == DT_INT8 || datatype == DT_INT16 || datatype == DT_INT32;
    switch (datatype) {
        case DT_UINT8:
        case DT_INT8: return 8;
        case DT_UINT16:
        case DT_INT16: return 16;
        case DT_UINT32:
        case DT_INT32: return 32;
        case DT_FLOAT32:
        case DT_FLOAT64:
        case DT_FLOAT128: refusal = Outcome::nifti_float_samples; return 0;
        case DT_INT64:
        case DT_UINT64: refusal = Outcome::nifti_64bit_samples; return 0;
        default: refusal = Outcome::nifti_unsupported_datatype; return 0;
    }
}

// The bits a datatype's samples take, for a refusal to name.
unsigned datatype_bits(int datatype) {
    int bytes = 0, swapsize = 0;
    nifti_datatype_sizes(datatype, &bytes, &swapsize);
    return static_cast<unsigned>(bytes) * 8;
}

// Checks the dimensions: converted, or why they are refused. The image's
// own are at most three; those behind them must be 1.
Outcome check_dims(const Fields& f, NiftiHeader& header, unsigned sample_bytes) {
    const std::int64_t* dim = f.dim;
    if (dim[0] < 1 || dim[0] > 7) return Outcome::nifti_bad_header;
    std::int64_t product = sample_bytes;
    int last = 0;  // last: the last dimension longer than 1
    for (int i = 1; i <= dim[0]; ++i) {
        if (dim[i] == 0 && i == 1) return Outcome::zero_width;
        if (dim[i] == 0 && i == 2) return Outcome::zero_height;
        if (dim[i] < 1) return Outcome::nifti_bad_header;
        if (__builtin_mul_overflow(product, dim[i], &product)) return Outcome::nifti_dimensions_overflow;
        if (dim[i] > 1) last = i;
    }
    if (last >= 5) return Outcome::nifti_too_many_dimensions;
    if (last == 4) {
        header.series = static_cast<std::uint32_t>(std::min<std::int64_t>(dim[4], 0xffffffff));
        return Outcome::nifti_time_series;
    }
    const auto size = [&](int i) { return i <= dim[0] ? dim[i] : 1; };
    if (size(1) > 0x7fffffff) return Outcome::width_too_large;
    if (size(2) > 0xffffffff || size(3) > 0xffffffff) return Outcome::too_large;
    header.width = static_cast<std::uint32_t>(size(1));
    header.height = static_cast<std::uint32_t>(size(2));
    header.depth = static_cast<std::uint32_t>(size(3));
    return Outcome::converted;
}

// Metres in the unit of space a header names; 0 for none.
double metres_per_unit(int units) {
    switch (XYZT_TO_SPACE(units)) {
        case NIFTI_UNITS_METER: return 1;
        case NIFTI_UNITS_MM: return 1e-3;
        case NIFTI_UNITS_MICRON: return 1e-6;
        default: return 0;
    }
}

// The header's place in space, as the NIfTI library reads it from the header.
std::shared_ptr<const NiftiPlacement> placement_of(const nifti_image& nim, int version, const double srow[3][4]) {
    auto p = std::make_shared<NiftiPlacement>();
    p->version = version;
    p->qform_code = nim.qform_code;
    p->sform_code = nim.sform_code;
    p->quatern[0] = nim.quatern_b;
    p->quatern[1] = nim.quatern_c;
    p->quatern[2] = nim.quatern_d;
    p->qoffset[0] = nim.qoffset_x;
    p->qoffset[1] = nim.qoffset_y;
    p->qoffset[2] = nim.qoffset_z;
    p->qfac = nim.qfac < 0 ? -1 : 1;
    for (int i = 0; i < 8; ++i) p->pixdim[i] = nim.pixdim[i];
    p->pixdim[0] = p->qfac;
    std::memcpy(p->srow, srow, sizeof p->srow);
    p->xyzt_units = nim.xyz_units | nim.time_units;
    return p;
}

// The library's image of a header it is given raw; null where it refuses it.
struct Freed {
    void operator()(nifti_image* nim) const { nifti_image_free(nim); }
};
using Image = std::unique_ptr<nifti_image, Freed>;

// The library's image of a raw header, in the file's byte order.
nifti_image* image_of(const nifti_1_header& raw) {
    return nifti_convert_n1hdr2nim(raw, nullptr);
}
nifti_image* image_of(const nifti_2_header& raw) {
    return nifti_convert_n2hdr2nim(raw, nullptr);
}

// Checks the fields of a header of either version, the raw bytes at bytes,
// then has the library read its place in space. The library is given the
// header only once it passes every check here: it reports what it refuses on
// standard error, and counts voxels in 64 bits without a check of its own.
template <class H>
Outcome read_fields(const std::uint8_t* bytes, NiftiHeader& header) {
    H raw, h;
    std::memcpy(&raw, bytes, sizeof raw);
    h = raw;
    if (header.swapped) {
        if constexpr (std::is_same_v<H, nifti_2_header>)
            nifti_swap_as_nifti2(&h);
        else
            nifti_swap_as_nifti1(&h);
    }
    Fields f;
    copy_dims(h, f);
    Outcome refusal = Outcome::converted;
    const unsigned bits = label_bits(f.datatype, header.is_signed, refusal);
    const Outcome dims = check_dims(f, header, bits != 0 ? bits / 8 : 16);
    if (dims != Outcome::converted) return dims;
    if (bits == 0) {
        header.bits = datatype_bits(f.datatype);
        return refusal;
    }
    header.bits = bits;
    // A slope of 0, or none that is a number (as nibabel writes it), leaves the samples as they are.
    if (std::isfinite(f.scl_slope) && f.scl_slope != 0 && f.scl_slope != 1) return Outcome::nifti_scaled_samples;
    const double first = static_cast<double>(sizeof(H)) + 4;
    if (!(f.vox_offset >= first) || f.vox_offset != std::floor(f.vox_offset) || f.vox_offset > 0x1p62)
        return Outcome::nifti_voxels_in_header;
    header.voxels_at = static_cast<std::uint64_t>(f.vox_offset);

    nifti_set_debug_level(0);
    const Image nim(image_of(raw));
    if (!nim) return Outcome::nifti_bad_header;
    double srow[3][4];
    for (int j = 0; j < 4; ++j) srow[0][j] = h.srow_x[j], srow[1][j] = h.srow_y[j], srow[2][j] = h.srow_z[j];
    header.placement = placement_of(*nim, header.version, srow);
    const double metres = metres_per_unit(nim->xyz_units);
    if (metres > 0 && nim->dx > 0 && nim->dy > 0 && std::isfinite(nim->dx) && std::isfinite(nim->dy))
        header.resolution = Resolution{1 / (nim->dx * metres), 1 / (nim->dy * metres)};
    return Outcome::converted;
}

}  // namespace

Outcome read_header(const std::uint8_t* bytes, std::size_t got, NiftiHeader& header) {
    if (got < sizeof(nifti_1_header)) return Outcome::truncated;
    const bool two = std::memcmp(bytes + 4, "n+2", 2) == 0 || std::memcmp(bytes + 4, "ni2", 2) == 0;
    const std::uint8_t* magic = two ? bytes + 4 : bytes + 344;
    if (magic[1] == 'i') return Outcome::nifti_two_files;
    header.version = two ? 2 : 1;
    const std::int32_t size = two ? 540 : 348, said = int32_at(bytes);
    if (said != size && said != turned(size)) return Outcome::nifti_bad_size_field;
    if (two && got < sizeof(nifti_2_header)) return Outcome::truncated;
    header.swapped = said != size;
    return two ? read_fields<nifti_2_header>(bytes, header) : read_fields<nifti_1_header>(bytes, header);
}

std::shared_ptr<const VoxelPlacement> NiftiPlacement::moved_half(unsigned axis) const {
    auto moved = std::make_shared<NiftiPlacement>(*this);
    for (int r = 0; r < 3; ++r) moved->srow[r][3] += 0.5 * srow[r][axis];
    const nifti_dmat44 q = nifti_quatern_to_dmat44(quatern[0], quatern[1], quatern[2], qoffset[0], qoffset[1],
                                                   qoffset[2], pixdim[1], pixdim[2], pixdim[3], qfac);
    for (int r = 0; r < 3; ++r) moved->qoffset[r] += 0.5 * q.m[r][axis];
    for (int r = 0; r < 3; ++r)
        if (!std::isfinite(moved->srow[r][3]) || !std::isfinite(moved->qoffset[r])) return nullptr;
    return moved;
}

const char* nifti_libraries() {
    static const std::string v = std::string("libnifti2 ") + VELDR_NIFTI_VERSION + ", " + zlib_in_use();
    return v.c_str();
}

}  // namespace veldr
