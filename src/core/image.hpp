// The description of an image: the one thing about an input that leaves its
// format's folder, and what every writer is made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace veldr {

// RowOrder: the order in which rows arrive, as the file stores them.
enum class RowOrder { top_first, bottom_first };

// Resolution: pixels per metre along the rows and down the columns.
struct Resolution {
    double across = 0;  // across: pixels per metre along a row
    double down = 0;    // down: rows per metre
    bool operator==(const Resolution& o) const { return across == o.across && down == o.down; }
};

// ImageInfo: an image's size, its samples and the metadata a map of it may carry.
struct ImageInfo {
    std::uint32_t width = 0;               // width: pixels in a row
    std::uint32_t height = 0;              // height: rows
    unsigned bits = 8;                     // bits: bits of one sample as stored, 1 to 32
    bool is_signed = false;                // is_signed: samples are two's complement integers
    RowOrder order = RowOrder::top_first;  // order: the order the rows arrive in
    std::optional<Resolution> resolution;  // resolution: where the input declares one
    std::uint32_t pages = 1;               // pages: images in the file, this one among them
    std::optional<std::string> nodata;     // nodata: the nodata value the file declares, as it writes it
};

// The bytes one sample takes in the rows a source delivers: samples of up to
// 8 bits take a byte, wider ones the next power of two.
inline std::size_t delivered_sample_bytes(const ImageInfo& info) {
    return info.bits <= 8 ? 1 : info.bits <= 16 ? 2 : 4;
}

// True where the machine stores the high byte of a number first. Formats
// that keep wider samples high byte first (PNG, PGM) hand them on as the
// file stores them, swapped against the machine where this is false.
inline bool big_endian_machine() {
    const std::uint16_t one = 1;
    std::uint8_t first = 0;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

// The description of the border map of an image: one pixel narrower and one
// row shorter, 8-bit samples, rows in the order given, the same metadata.
inline ImageInfo map_of(const ImageInfo& image, RowOrder order) {
    ImageInfo map;
    map.width = image.width - 1;
    map.height = image.height - 1;
    map.order = order;
    map.resolution = image.resolution;
    return map;
}

}  // namespace veldr
