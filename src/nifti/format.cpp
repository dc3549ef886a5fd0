#include "nifti/format.hpp"

#include <cstring>

#ifdef VELDR_NIFTI
#include "nifti/nifti.hpp"
#endif

namespace veldr {

// A NIfTI-1 header holds its magic at byte 344, a NIfTI-2 header right
// behind its size; "+" marks a single file, "i" a header beside its image.
bool has_nifti_magic(const std::uint8_t* head) {
    static const std::uint8_t two_tail[4] = {'\r', '\n', 0x1a, '\n'};
    const bool one = std::memcmp(head + 344, "n+1", 4) == 0 || std::memcmp(head + 344, "ni1", 4) == 0;
    const bool two = (std::memcmp(head + 4, "n+2", 4) == 0 || std::memcmp(head + 4, "ni2", 4) == 0) &&
                     std::memcmp(head + 8, two_tail, 4) == 0;
    return one || two;
}

namespace {

// probe_bytes: enough of a gzip'd file for its header to inflate from,
// behind a gzip header naming a file.
constexpr std::size_t probe_bytes = 4096;
// gzip_least: the shortest gzip file, its header and its trailer.
constexpr std::size_t gzip_least = 18;

bool is_nifti(const std::uint8_t* head) {
    if (has_nifti_magic(head)) return true;
#ifdef VELDR_NIFTI
    return is_gzipped_nifti(head, probe_bytes);
#else
    return false;
#endif
}

constexpr Format nifti(const char* suffix, bool gzipped) {
    Format f = Format::named("NIfTI").probed(gzip_least, probe_bytes, is_nifti).suffixed({suffix});
#ifdef VELDR_NIFTI
    f.open = open_nifti;
    f.writer = gzipped ? nifti_gz_writer : nifti_writer;
    f.traits.volumes = true;
    f.traits.bilevel = true;
    f.traits.compresses = gzipped;
    f.libraries = nifti_libraries;
#else
    (void)gzipped;
#endif
    return f;
}

}  // namespace

constexpr Format nifti_format = nifti(".nii", false);
constexpr Format nifti_gz_format = nifti(".nii.gz", true);

}  // namespace veldr
