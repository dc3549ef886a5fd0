// The description of an image: the one thing about an input that leaves its
// format's folder, and what every writer is made from.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veldr {

// RowOrder: the order in which rows arrive, as the file stores them.
enum class RowOrder { top_first, bottom_first };

// Resolution: pixels per metre along the rows and down the columns.
struct Resolution {
    double across = 0;  // across: pixels per metre along a row
    double down = 0;    // down: rows per metre
    bool operator==(const Resolution& o) const { return across == o.across && down == o.down; }
};

// Crs: the coordinate reference system that model coordinates are in, held
// as the format that read it names one, and opaque to the rest of the
// program: a map in a format that names CRSs the same way carries it as the
// input held it, any other map carries none. Other formats learn what it is
// from its name().
class Crs {
public:
    virtual ~Crs() = default;
    // Name: what the CRS is, in terms any format can take: the EPSG code
    // where the format named one, else its definition as a PROJ string,
    // where one could be made; neither where the CRS is unknown.
    struct Name {
        int epsg = 0;       // epsg: the code in the EPSG registry; 0 where none names it
        std::string proj;   // proj: its PROJ definition ("+proj=utm +zone=33 ..."), where epsg is 0
    };
    virtual Name name() const { return {}; }
};

// Georef: where an image lies on the earth. The transform takes a raster
// position (u, v), in pixels along a row and down the picture from its top,
// to model coordinates, in GDAL's order of the six numbers:
//     x = transform[0] + u * transform[1] + v * transform[2]
//     y = transform[3] + u * transform[4] + v * transform[5]
// Raster positions count as the raster type says: for PixelIsArea (0, 0)
// is the outer corner of the top-left pixel, for PixelIsPoint its centre.
// The rows' order in the file does not enter: v = 0 is the picture's top.
struct Georef {
    double transform[6] = {0, 1, 0, 0, 0, 1};  // transform: raster position to model coordinates
    bool pixel_is_point = false;               // pixel_is_point: integer positions are pixel centres
    std::shared_ptr<const Crs> crs;            // crs: the CRS of the model coordinates; none where unnamed
};

// The georeferencing of the map of an image: map pixel (i, j) is centred on
// the corner that input pixels (i, j) to (i + 1, j + 1) share, so the map's
// raster position (u, v) is the input's (u + 1/2, v + 1/2), under either
// raster type and whatever the transform's rotation or shear. None where the
// move overflows: a map placed at infinity is placed nowhere.
inline std::optional<Georef> georef_of_map(const Georef& image) {
    Georef map = image;
    const double* t = image.transform;
    map.transform[0] = t[0] + 0.5 * t[1] + 0.5 * t[2];
    map.transform[3] = t[3] + 0.5 * t[4] + 0.5 * t[5];
    if (!std::isfinite(map.transform[0]) || !std::isfinite(map.transform[3])) return std::nullopt;
    return map;
}

// VoxelPlacement: where an image's pixels, a volume's voxels, lie in a space of
// the format's own (a NIfTI's scanner or template space), held as the format
// that read it names it and opaque to the rest of the program but for what a
// map does to it: moves it by half a voxel along the axes the map halves. A
// map in the format that reads it carries it, any other map carries none.
class VoxelPlacement {
public:
    virtual ~VoxelPlacement() = default;
    // The placement of the grid whose voxel 0 lies where this one's 1/2 does
    // along axis (0 along a row, 1 down the rows, 2 across the slices), every
    // voxel moved so through the whole transform; null where that overflows.
    virtual std::shared_ptr<const VoxelPlacement> moved_half(unsigned axis) const = 0;
};

// SharedPlacement: a placement, shared by an image and the maps made of it.
using SharedPlacement = std::shared_ptr<const VoxelPlacement>;

// A placement moved by half a voxel along axis; none stays none.
inline SharedPlacement moved_half(const SharedPlacement& placement, unsigned axis) {
    return placement ? placement->moved_half(axis) : nullptr;
}

// ImageInfo: an image's size, its samples and the metadata a map of it may carry.
struct ImageInfo {
    std::uint32_t width = 0;               // width: pixels in a row
    std::uint32_t height = 0;              // height: rows
    unsigned bits = 8;                     // bits: bits of one sample as stored, 1 to 32
    bool is_signed = false;                // is_signed: samples are two's complement integers
    RowOrder order = RowOrder::top_first;  // order: the order the rows arrive in
    std::optional<Resolution> resolution;  // resolution: where the input declares one
    std::uint32_t pages = 1;               // pages: images in the file, this one among them
    std::uint32_t depth = 1;               // depth: slices of a volume, each width x height, its rows
                                           // slice after slice; 1 for a flat image
    std::optional<Georef> georef;          // georef: where the input is georeferenced and the build reads it
    std::optional<std::string> nodata;     // nodata: the nodata value the file declares, as it writes it
    SharedPlacement placement;             // placement: where the input places its voxels, where its
                                           // format says so in its own terms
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
// row shorter, 8-bit samples, rows in the order given, the same metadata,
// its georeferencing and placement moved by half an input pixel.
inline ImageInfo map_of(const ImageInfo& image, RowOrder order) {
    ImageInfo map;
    map.width = image.width - 1;
    map.height = image.height - 1;
    map.order = order;
    map.resolution = image.resolution;
    if (image.georef) map.georef = georef_of_map(*image.georef);
    // Across the slices, only a volume's map moves: the route that makes one says so.
    map.placement = moved_half(moved_half(image.placement, 0), 1);
    return map;
}

}  // namespace veldr
