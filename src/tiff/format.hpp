// TIFF in the table of formats.
#pragma once

#include "core/format.hpp"

namespace veldr {

// TIFF and BigTIFF: read and written where the build has libtiff, known by
// their first bytes and suffixes always.
extern const Format tiff_format;

}  // namespace veldr
