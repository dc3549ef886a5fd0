// The vector writers' side of GDAL's OGR, which only src/ogr includes.
#pragma once

#include <memory>

#include "core/arcs.hpp"

namespace veldr {

// OgrKind: the vector formats written, and how each reaches its file.
enum class OgrKind {
    gpkg,     // GeoPackage: SQLite, written by name, at any offset
    geojson,  // GeoJSON: text, written in order onto the sink
    fgb,      // FlatGeobuf: written by name
};

// A writer of the arcs of the image described by image in that format. Throws std::bad_alloc.
std::unique_ptr<ArcWriter> ogr_writer(OgrKind kind, const ImageInfo& image);

// "GDAL 3.6.2", as the version line says what writes the vector formats.
const char* ogr_libraries();

}  // namespace veldr
