// GeoTIFF: the georeferencing of a TIFF, read into the format-free Georef
// (its key directory held whole as the Georef's Crs) and written back from
// it, and the resolution tags of a map. The only code that knows the GeoKey
// directory and libgeotiff; without it (VELDR_GEOTIFF unset) no
// georeferencing is read or written, and the resolution still is.
#pragma once

#include <tiffio.h>

#include <optional>
#include <string>

#include "core/image.hpp"

namespace veldr {

// Makes libtiff know the GeoTIFF tags and GDAL's nodata tag, before any
// TIFF is opened, so that it reads and writes them with their own types.
void know_added_tags();

// ", libgeotiff 1.7.1" where the build reads and writes georeferencing, empty where it does not.
std::string geotiff_in_use();

// The georeferencing of the image open in tif: the tie point and pixel
// scale or the model transformation, with the GeoKey directory where it has
// one; none where neither gives one affine transform (several tie points
// are ground control points, which make none), or the file has a key
// directory and libgeotiff cannot be loaded to read it.
std::optional<Georef> georef_of(TIFF* tif);

// Sets the tags that carry a map's metadata: its resolution, in pixels per
// centimetre, and its georeferencing, where it has them; false when libtiff
// or libgeotiff refuses one.
bool tag_map_metadata(TIFF* tif, const ImageInfo& map);

}  // namespace veldr
