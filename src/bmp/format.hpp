// BMP in the table of formats.
#pragma once

#include "core/format.hpp"

namespace veldr {

// The 8-bit bitmap: read whatever its probe says, written for every name
// that asks for no other format.
extern const Format bmp_format;

}  // namespace veldr
