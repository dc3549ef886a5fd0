#include <sys/types.h>

#include <algorithm>
#include <cstdio>

#include "core/scratch.hpp"
#include "tiff/encoder.hpp"

namespace veldr {

namespace {

// An overview row is made from two rows of the finer level: each pixel a
// border where any of the four pixels under it is one, so that thin borders
// stay when the map is zoomed out. Pixels are 0 or 255, so their max is
// their OR. The first row sets the row (into, fine pixels wide), the second
// adds to it; a lone last row stands alone.
void halve_into(const std::uint8_t* finer, std::uint32_t fine, std::uint8_t* out, bool first) {
    const std::uint32_t pairs = fine / 2;
    if (first)
        for (std::uint32_t x = 0; x < pairs; ++x) out[x] = finer[2 * x] | finer[2 * x + 1];
    else
        for (std::uint32_t x = 0; x < pairs; ++x) out[x] |= finer[2 * x] | finer[2 * x + 1];
    if (fine % 2 != 0) out[pairs] = first ? finer[fine - 1] : out[pairs] | finer[fine - 1];
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> level_sizes(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t tile, bool overviews) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{width, height}};
    while (overviews && (width > tile || height > tile)) {
        width = (width + 1) / 2;
        height = (height + 1) / 2;
        sizes.emplace_back(width, height);
    }
    return sizes;
}

// A row of the finer level reaches an overview: every second one makes a row of it.
void TiffWriter::Encoder::feed(std::size_t level, const std::uint8_t* finer) {
    Level& v = levels[level];
    halve_into(finer, levels[level - 1].layout.width, v.making(), !v.half_made);
    v.half_made = !v.half_made;
    if (!v.half_made) row_made(level);
}

// An overview of an odd number of rows ends on a row of its own.
void TiffWriter::Encoder::end_overviews() {
    for (std::size_t k = 1; k < levels.size(); ++k) {
        Level& v = levels[k];
        if (!v.half_made) continue;
        v.half_made = false;
        row_made(k);
    }
}

// A cloud-optimized file's tiles wait in a temporary file, to be laid out
// once every level is known: false where none can be had.
bool TiffWriter::Encoder::start_spill() {
    spill = scratch_file();
    spill_failed = spill == nullptr;
    return spill != nullptr;
}

// A compressed tile of a cloud-optimized file goes to the spill file.
bool TiffWriter::Encoder::spill_tile(Level& v, std::uint32_t index, const std::uint8_t* data, std::size_t n) {
    v.offsets[index] = spilled;
    v.counts[index] = n;
    spilled += n;
    if (std::fwrite(data, 1, n, spill) == n) return true;
    spill_failed = true;
    return false;
}

// Lays the spilled tiles out: every directory first, the map's then its
// overviews', then each level's tiles in order, the smallest level first.
// libtiff writes each directory with room for its tiles' offsets, and fills
// them in once the tiles are in place.
bool TiffWriter::Encoder::lay_out_cloud_optimized() {
    if (std::fflush(spill) != 0) return !(spill_failed = true);
    tif = open_output(handle, big);
    if (tif == nullptr) return false;
    for (std::size_t k = 0; k < levels.size(); ++k)
        if (!tag(levels[k].layout, k != 0) || TIFFDeferStrileArrayWriting(tif) != 1 ||
            TIFFWriteCheck(tif, 1, "map") != 1 || TIFFWriteDirectory(tif) != 1)
            return false;
    std::uint64_t largest = 0;
    for (const Level& v : levels)
        for (std::uint64_t c : v.counts) largest = std::max(largest, c);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(largest));
    for (std::size_t k = levels.size(); k-- > 0;) {
        const Level& v = levels[k];
        if (TIFFSetDirectory(tif, static_cast<tdir_t>(k)) != 1) return false;
        for (std::size_t t = 0; t < v.counts.size(); ++t) {
            const auto n = static_cast<std::size_t>(v.counts[t]);
            if (fseeko(spill, static_cast<off_t>(v.offsets[t]), SEEK_SET) != 0 ||
                std::fread(tile.data(), 1, n, spill) != n)
                return !(spill_failed = true);
            if (!write_raw(v.layout, static_cast<std::uint32_t>(t), tile.data(), n)) return false;
        }
        if (TIFFForceStrileArrayWriting(tif) != 1) return false;
    }
    return true;
}

}  // namespace veldr
