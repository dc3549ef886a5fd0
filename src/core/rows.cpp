/*
 * Steps through decode() row by row until damage or the last row; a damaged row is itself zeroed,
 * discarding partial output.
 */
#include "core/rows.hpp"

#include <cstring>

namespace veldr {

void DecodedRows::fill(std::uint8_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++next_) {
        std::uint8_t* row = dst + i * stride();
        if (damage_ == Outcome::converted && next_ < height_) damage_ = decode(next_, row);
        if (damage_ != Outcome::converted || next_ >= height_) std::memset(row, 0, stride());
    }
}

}  // namespace veldr
