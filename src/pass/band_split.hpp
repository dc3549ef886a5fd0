// How the rows of an image are cut into bands for several workers, and how
// many workers a memory budget holds: one engine for the bands written at
// their places and the bands decoded ahead of a stream.
#pragma once

#include <algorithm>
#include <cstdint>

namespace veldr {

// BandSplit: rows [0, height) in bands, each whole strips of the image's
// where it has strips: the first band first_rows long (short where the
// first strip is), every other band_rows long but the last.
struct BandSplit {
    std::uint64_t height = 0;      // height: rows
    std::uint64_t first_rows = 1;  // first_rows: rows of the first band, at most band_rows
    std::uint64_t band_rows = 1;   // band_rows: rows of every other band but the last

    // Bands of strips_per_band whole strips of strip_rows rows, the first
    // strip first_strip_rows (at most strip_rows) long.
    static BandSplit of_strips(std::uint64_t height, std::uint64_t strip_rows, std::uint64_t first_strip_rows,
                               std::uint64_t strips_per_band) {
        const std::uint64_t band = std::max<std::uint64_t>(1, strips_per_band) * strip_rows;
        return BandSplit{height, band - (strip_rows - first_strip_rows), band};
    }
    // The strips of an image height rows high, strips of strip_rows, the first one first_strip_rows long.
    static std::uint64_t strips(std::uint64_t height, std::uint64_t strip_rows, std::uint64_t first_strip_rows) {
        return height <= first_strip_rows ? 1 : 2 + (height - first_strip_rows - 1) / strip_rows;
    }

    std::uint64_t count() const {
        if (height == 0) return 0;
        return height <= first_rows ? 1 : 2 + (height - first_rows - 1) / band_rows;
    }
    // The first row of band b; height for b == count().
    std::uint64_t start(std::uint64_t b) const {
        return std::min(b == 0 ? 0 : first_rows + (b - 1) * band_rows, height);
    }
    std::uint64_t rows(std::uint64_t b) const { return start(b + 1) - start(b); }
};

// How many workers, each holding each bytes, a budget of budget bytes
// holds beside own bytes held already.
inline std::uint64_t workers_within(std::uint64_t budget, std::uint64_t own, std::uint64_t each) {
    return budget > own ? (budget - own) / each : 0;
}

}  // namespace veldr
