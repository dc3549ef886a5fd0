// Netpbm's binary greymap (PGM, P5) in the table of formats.
#pragma once

#include "core/format.hpp"

namespace veldr {

// PGM: one sample of up to 255 per pixel, read and written; no library needed.
extern const Format pgm_format;

}  // namespace veldr
