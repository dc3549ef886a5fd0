/*
 * Builds the constant entries for the three vector outputs, each tying a name and suffix to a
 * small function that fixes the OgrKind handed to ogr_writer. Without VELDR_OGR the entries
 * remain, with null writers, so their suffixes are still known.
 */
#include "ogr/format.hpp"

#ifdef VELDR_OGR
#include "ogr/ogr.hpp"
#endif

namespace veldr {
namespace {

#ifdef VELDR_OGR
std::unique_ptr<ArcWriter> gpkg_writer(const ImageInfo& image) {
    return ogr_writer(OgrKind::gpkg, image);
}
std::unique_ptr<ArcWriter> geojson_writer(const ImageInfo& image) {
    return ogr_writer(OgrKind::geojson, image);
}
std::unique_ptr<ArcWriter> fgb_writer(const ImageInfo& image) {
    return ogr_writer(OgrKind::fgb, image);
}
#endif

// A vector output: the arcs, whatever the image; written by name, where
// the format cannot be written in order onto a stream.
constexpr Format vector_format(const char* name, Format::Suffixes suffixes, Format::ArcsWriter* writer,
                               bool by_name) {
    Format f = Format::named(name).suffixed(suffixes);
    f.traits.takes = Takes::arcs;
    f.traits.empty_ok = true;
    f.arcs_writer = writer;
    // With a null writer by_name has no effect: the fields set here keep the values Format::named
    // gave them.
    if (writer != nullptr) {
        f.traits.needs_seek = by_name;
        if (by_name) f.needs_file = Outcome::vector_output_needs_file;
#ifdef VELDR_OGR
        f.libraries = ogr_libraries;
#endif
    }
    return f;
}

}  // namespace

#ifdef VELDR_OGR
// The extern declarations in the header give these constants external linkage; constexpr alone
// would keep them local to this file.
constexpr Format gpkg_format = vector_format("GeoPackage", {".gpkg"}, gpkg_writer, true);
// False because the GeoJSON text goes onto the sink in order, so a pipe will do.
constexpr Format geojson_format = vector_format("GeoJSON", {".geojson"}, geojson_writer, false);
constexpr Format fgb_format = vector_format("FlatGeobuf", {".fgb"}, fgb_writer, true);
#else
constexpr Format gpkg_format = vector_format("GeoPackage", {".gpkg"}, nullptr, true);
constexpr Format geojson_format = vector_format("GeoJSON", {".geojson"}, nullptr, false);
constexpr Format fgb_format = vector_format("FlatGeobuf", {".fgb"}, nullptr, true);
#endif

}  // namespace veldr
