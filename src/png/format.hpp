// PNG in the table of formats.
#pragma once

#include "core/format.hpp"

namespace veldr {

// PNG: read and written where the build has libspng, known by its signature and suffix always.
extern const Format png_format;

}  // namespace veldr
