// The table of which labels meet, as comma-separated values, in the table of formats.
#pragma once

#include "core/format.hpp"

namespace veldr {

// CSV: written only, one line a pair of labels that meet; no library needed.
extern const Format csv_format;

}  // namespace veldr
