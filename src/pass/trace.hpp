// The contour decision for one output row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veldr {

// Writes axis1 output pixels from two neighbouring input rows of axis1 + 1
// indices: out[j] is 0 where bif[j], bif[j+1], baf[j], baf[j+1] are all one
// index, 255 otherwise. out must not overlap either row.
void trace_row(const std::uint8_t* bif, const std::uint8_t* baf, std::uint8_t* out, std::size_t axis1);

}  // namespace veldr
