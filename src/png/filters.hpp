// PNG's filters: each byte of a scanline stored less a prediction from its
// neighbours, the byte a pixel to its left, the byte above and the byte above
// that one. The one place they are made: the reader makes again the
// scanlines a file stored, to check its image data's checksum; the writer
// makes the map's scanlines and weighs two filters on its first rows.
// libspng undoes them when it reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veldr {

// Filters the n bytes of a scanline from byte `from` on into out (out[0]
// is byte `from`, filtered), with the filter type given (0 none, 1 sub,
// 2 up, 3 average, 4 Paeth). pixel: the bytes a filter reaches back, 1 for
// pixels of up to 8 bits; up: the scanline above, zeros above the first,
// not read by none and sub. out holds n bytes and lies in neither line nor up.
void png_filter_into(std::uint8_t type, const std::uint8_t* line, const std::uint8_t* up, std::size_t pixel,
                     std::size_t from, std::size_t n, std::uint8_t* out);

// The same over a whole scanline of n bytes, in place.
void png_filter_in_place(std::uint8_t type, std::uint8_t* line, const std::uint8_t* up, std::size_t pixel,
                         std::size_t n);

}  // namespace veldr
