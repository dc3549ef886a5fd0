// NIfTI files built in memory for the tests and the fuzz seeds: headers
// filled field by field in the NIfTI library's structs, gzip'd with zlib.
#pragma once

#include <nifti2_io.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace veldr::test {

using NiftiBytes = std::vector<std::uint8_t>;

// Nifti: the description of one input file.
struct Nifti {
    int version = 1;
    bool big_endian = false;  // stored high byte first
    int datatype = DT_UINT8;
    std::vector<std::int64_t> dims;    // dim[1], dim[2], ...; dim[0] is their count
    std::vector<std::int64_t> labels;  // the voxels, the first dimension fastest
    double scl_slope = 0;
    std::optional<double> vox_offset;        // by default right behind the header and its extension flag
    const char* magic = nullptr;             // by default a single file's of the version
    std::optional<std::int32_t> sizeof_hdr;  // by default the version's
};

inline int bytes_of(int datatype) {
    int bytes = 0, swapsize = 0;
    nifti_datatype_sizes(datatype, &bytes, &swapsize);
    return bytes;
}

template <class H>
inline void fill_header(H& h, const Nifti& n) {
    using Dim = std::decay_t<decltype(h.dim[0])>;
    h.datatype = static_cast<std::decay_t<decltype(h.datatype)>>(n.datatype);
    h.bitpix = static_cast<std::decay_t<decltype(h.bitpix)>>(8 * bytes_of(n.datatype));
    h.dim[0] = static_cast<Dim>(n.dims.size());
    for (std::size_t i = 0; i < n.dims.size(); ++i) h.dim[i + 1] = static_cast<Dim>(n.dims[i]);
    for (std::size_t i = n.dims.size() + 1; i < 8; ++i) h.dim[i] = 1;
    for (auto& p : h.pixdim) p = 1;
    h.scl_slope = static_cast<std::decay_t<decltype(h.scl_slope)>>(n.scl_slope);
}

inline NiftiBytes file_of(const Nifti& n) {
    NiftiBytes f;
    const int sample = bytes_of(n.datatype);
    if (n.version == 2) {
        nifti_2_header h{};
        fill_header(h, n);
        h.sizeof_hdr = n.sizeof_hdr.value_or(540);
        std::memcpy(h.magic, n.magic != nullptr ? n.magic : "n+2\0\r\n\032\n", 8);
        h.vox_offset = static_cast<std::int64_t>(n.vox_offset.value_or(544));
        if (n.big_endian) nifti_swap_as_nifti2(&h);
        f.resize(544);
        std::memcpy(f.data(), &h, sizeof h);
    } else {
        nifti_1_header h{};
        fill_header(h, n);
        h.sizeof_hdr = n.sizeof_hdr.value_or(348);
        std::memcpy(h.magic, n.magic != nullptr ? n.magic : "n+1", 4);
        h.vox_offset = static_cast<float>(n.vox_offset.value_or(352));
        if (n.big_endian) nifti_swap_as_nifti1(&h);
        f.resize(352);
        std::memcpy(f.data(), &h, sizeof h);
    }
    for (std::int64_t v : n.labels)
        for (int b = 0; b < sample; ++b) {
            const int shift = 8 * (n.big_endian ? sample - 1 - b : b);
            f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> shift));
        }
    return f;
}

// The bytes gzip'd by zlib, in members of up to member bytes each.
inline NiftiBytes gzip(const NiftiBytes& raw, std::size_t member = std::size_t(-1)) {
    NiftiBytes out;
    for (std::size_t at = 0; at < raw.size() || at == 0; at += member) {
        const std::size_t n = std::min(member, raw.size() - at);
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        NiftiBytes piece(deflateBound(&z, n) + 32);
        z.next_in = const_cast<std::uint8_t*>(raw.data() + at);
        z.avail_in = static_cast<uInt>(n);
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        deflate(&z, Z_FINISH);
        piece.resize(piece.size() - z.avail_out);
        deflateEnd(&z);
        out.insert(out.end(), piece.begin(), piece.end());
        if (n == raw.size() - at) break;
    }
    return out;
}

}  // namespace veldr::test
