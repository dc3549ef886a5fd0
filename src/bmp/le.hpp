// Little-endian field access. Every multi-byte number in a bitmap goes
// through these; no struct is ever laid over the bytes.
#pragma once

#include <cstdint>

namespace veldr {

// flip: the unsigned 32-bit little-endian value stored at p.
inline std::uint32_t flip(const std::uint8_t* p) {
    std::uint32_t qstart = 0;  // qstart: the value being assembled, low byte first
    for (int i = 3; i >= 0; --i) qstart = (qstart << 8) | p[i];
    return qstart;
}

// le16: the unsigned 16-bit little-endian value stored at p.
inline std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// put_le32: stores v at p, low byte first.
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// put_le16: stores v at p, low byte first.
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace veldr
