// The vector outputs in the table of formats: the borders as lines, with the
// labels on either side, as GeoPackage, GeoJSON and FlatGeobuf.
#pragma once

#include "core/format.hpp"

namespace veldr {

// Written through GDAL's OGR where the build has it, known by their suffixes always; never read.
extern const Format gpkg_format;
extern const Format geojson_format;
extern const Format fgb_format;

}  // namespace veldr
