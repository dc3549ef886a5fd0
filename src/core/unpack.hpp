// Packed samples of 1, 2, 4 or 8 bits, as PNG and TIFF store them, colours
// packed into one label, and 1-bit maps packed so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/image.hpp"

namespace veldr {

// One byte per pixel from n packed pixels of the given bits, high bits
// first; samples of 8 or 16 bits are copied as they stand.
inline void unpack_pixels(const std::uint8_t* raw, std::uint8_t* dst, std::size_t n, int bits) {
    if (bits >= 8) {  // whole bytes: one sample of 8 or 16 bits as it stands
        std::memcpy(dst, raw, n * static_cast<std::size_t>(bits / 8));
        return;
    }
    const unsigned per_byte = 8 / static_cast<unsigned>(bits), mask = (1u << bits) - 1;
    for (std::size_t j = 0; j < n; ++j) {
        const unsigned shift = 8 - static_cast<unsigned>(bits) * (j % per_byte + 1);
        dst[j] = static_cast<std::uint8_t>((raw[j / per_byte] >> shift) & mask);
    }
}

// One 32-bit label per pixel, in the machine's order, from n pixels of
// channels (3 or 4) samples of 8 bits each: the whole colour, its first
// sample highest (0xRRGGBB, 0xRRGGBBAA), so that two pixels are one label
// where all their samples are equal. dst holds 4 bytes a pixel, and may be raw.
inline void pack_colours(const std::uint8_t* raw, std::uint8_t* dst, std::size_t n, unsigned channels) {
    // From the last pixel back: a row packed in place grows from 3 bytes a pixel to 4.
    for (std::size_t j = n; j-- > 0;) {
        const std::uint8_t* px = raw + j * channels;
        std::uint32_t label = 0;
        for (unsigned c = 0; c < channels; ++c) label = label << 8 | px[c];
        std::memcpy(dst + j * 4, &label, 4);
    }
}

// n map pixels (0, or 255 on a border) packed one bit each, high bits
// first, 1 for a border; the last byte's unused bits are 0.
inline void pack_bits(const std::uint8_t* map, std::uint8_t* dst, std::size_t n) {
    std::size_t j = 0;
    // Eight pixels at a time (each 0 or 255): each one's low bit, gathered
    // by one multiply into the top byte, the first pixel highest.
    for (; j + 8 <= n; j += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, map + j, 8);
        if (big_endian_machine()) eight = __builtin_bswap64(eight);
        dst[j / 8] = static_cast<std::uint8_t>(((eight & 0x0101010101010101u) * 0x8040201008040201u) >> 56);
    }
    if (j == n) return;
    unsigned byte = 0;
    for (std::size_t b = 0; j + b < n; ++b) byte |= (map[j + b] != 0 ? 0x80u : 0u) >> b;
    dst[j / 8] = static_cast<std::uint8_t>(byte);
}

}  // namespace veldr
