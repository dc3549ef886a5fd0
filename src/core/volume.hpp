// Volumes: images of several slices, read as rows slice after slice by
// cursors of their own, so that two consecutive slices can be read side by
// side with a few rows of each in memory and never a whole slice.
#pragma once

#include <cstdint>
#include <memory>

#include "core/rows.hpp"

namespace veldr {

// VolumeRows: the rows of a volume of ImageInfo::depth slices, each of
// ImageInfo::height rows of ImageInfo::width samples, from any slice on.
// Several cursors may be open at once; each reads the input on its own.
class VolumeRows {
public:
    virtual ~VolumeRows() = default;
    // A cursor over the rows from the first row of slice on, every slice
    // after it in turn to the last: each fill() goes on where the one before
    // ended, across the slices' edges. Null where none can be had. Throws
    // std::bad_alloc.
    virtual std::unique_ptr<RowSource> from_slice(std::uint32_t slice) = 0;
};

}  // namespace veldr
