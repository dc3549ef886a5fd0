// The vector writers, read back with GDAL: the fields, the coordinates
// through the geotransform, the spatial reference, and what a sink without
// a file of its own gets.
#include <gdal.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "core/arcs.hpp"
#include "ogr/ogr.hpp"
#include "pass/arcs.hpp"
#include "support.hpp"

namespace veldr::test {
namespace {

// A sink whose file a library makes by name.
class NamedSink final : public ByteSink {
public:
    explicit NamedSink(std::filesystem::path p) : path_(std::move(p)) {}
    // A writer that sent its bytes here would be told that the write failed, so a run succeeds
    // only by making the file at the path from give_up_file().
    bool write(const std::uint8_t*, std::size_t) override { return false; }
    std::uint64_t extent() const override { return 0; }
    // The suffix asked for is ignored: the tests build path_ with the right extension already.
    std::filesystem::path give_up_file(const char*) override { return path_; }

private:
    std::filesystem::path path_;
};

// The code must stay the one that the test imports into utm, or IsSame() fails.
struct Epsg final : Crs {
    Name name() const override { return Name{32633, ""}; }
};

// Left half label 1, right half 2, two rows of four: three arcs.
void write_halves(ArcWriter& writer, ByteSink& sink, const ImageInfo& info) {
    // A failed ASSERT returns from this helper only; the calling test goes on to read the file
    // back.
    ASSERT_TRUE(writer.start(sink, info));
    ArcTracer tracer(4, 2, RowOrder::top_first, LabelSamples{}, writer);
    const std::uint8_t row[4] = {1, 1, 2, 2};
    tracer.put_row(row);
    tracer.put_row(row);
    // The tracer hands its arcs to the writer, so it must finish before the writer does.
    tracer.finish();
    ASSERT_TRUE(writer.finish());
}

using Feature = std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>, std::int64_t,
                           std::vector<std::pair<double, double>>>;

// A feature walked from its lesser end: reversed, its labels change hands.
Feature from_lesser_end(Feature f) {
    auto& points = std::get<3>(f);
    // Pairs compare by x, then y. The arc from (500020, 4000000) to (500020, 3999980) ends at the
    // lesser y, so it is reversed and its labels 2, 1 become 1, 2. An arc whose ends are equal
    // stays as it is.
    if (points.back() < points.front()) {
        std::reverse(points.begin(), points.end());
        std::swap(std::get<0>(f), std::get<1>(f));
    }
    return f;
}

// Returns the features in a form that compares with ==: each walked from its lesser end, all
// sorted. srs is filled only if the layer has a spatial reference; a file that does not open gives
// no features and leaves srs as it was.
std::vector<Feature> read_back(const std::filesystem::path& file, std::optional<OGRSpatialReference>* srs) {
    GDALAllRegister();
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpenEx(file.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    EXPECT_NE(ds, nullptr) << file;
    if (ds == nullptr) return {};
    OGRLayer* layer = ds->GetLayer(0);
    const OGRSpatialReference* ref = layer->GetSpatialRef();
    // Copied, because ref belongs to the dataset, which is closed before the return.
    if (ref != nullptr) srs->emplace(*ref);
    std::vector<Feature> got;
    for (auto& f : *layer) {
        const auto field = [&](const char* name) -> std::optional<std::int64_t> {
            const int i = f->GetFieldIndex(name);
            // A null label stands for the outside of the image and becomes nullopt, kept apart
            // from a label of 0.
            if (!f->IsFieldSetAndNotNull(i)) return std::nullopt;
            return f->GetFieldAsInteger64(i);
        };
        std::vector<std::pair<double, double>> points;
        const OGRLineString* line = f->GetGeometryRef()->toLineString();
        for (int i = 0; i < line->getNumPoints(); ++i) points.emplace_back(line->getX(i), line->getY(i));
        // A missing length reads as -1, which no expected arc has, so the comparison fails.
        got.push_back(from_lesser_end({field("left"), field("right"), field("length").value_or(-1), points}));
    }
    GDALClose(ds);
    // The order of features in the file is not tested; nullopt sorts before every label.
    std::sort(got.begin(), got.end());
    return got;
}

TEST(OgrWriter, WritesEachArcWithItsLabelsThroughTheGeotransform) {
    Scratch dir;
    ImageInfo info;
    info.width = 4;
    info.height = 2;
    info.georef.emplace();
    // Corner (2, 2) maps to x = 500000 + 2 * 10 = 500020 and y = 4000000 - 2 * 10 = 3999980.
    const double transform[6] = {500000, 10, 0, 4000000, 0, -10};
    std::copy(transform, transform + 6, info.georef->transform);
    info.georef->crs = std::make_shared<Epsg>();
    // Walking south down x = 2 the right half is on the left; the halves'
    // frames are walked west and east from the node at the top.
    const std::vector<Feature> expected = [] {
        // Lengths count pixel edges, not map units: the shared border is 2 long though it spans 20
        // units, and each frame is 2 + 2 + 2 = 6.
        std::vector<Feature> e = {
            {2, 1, 2, {{500020, 4000000}, {500020, 3999980}}},
            {1, std::nullopt, 6, {{500020, 4000000}, {500000, 4000000}, {500000, 3999980}, {500020, 3999980}}},
            {std::nullopt, 2, 6, {{500020, 4000000}, {500040, 4000000}, {500040, 3999980}, {500020, 3999980}}},
        };
        // Brought to the same form as read_back() gives, ends first and sorting after, since
        // turning a feature changes its place in the order.
        for (Feature& f : e) f = from_lesser_end(f);
        std::sort(e.begin(), e.end());
        return e;
    }();
    OGRSpatialReference utm;
    utm.importFromEPSG(32633);
    for (OgrKind kind : {OgrKind::gpkg, OgrKind::fgb, OgrKind::geojson}) {
        const std::filesystem::path file = dir.path() / (kind == OgrKind::gpkg  ? "a.gpkg"
                                                         : kind == OgrKind::fgb ? "a.fgb"
                                                                                : "a.geojson");
        const std::unique_ptr<ArcWriter> writer = ogr_writer(kind, info);
        // GeoJSON passes through the sink as bytes, so they are saved to a file for GDAL to open.
        if (kind == OgrKind::geojson) {
            MemorySink text;
            write_halves(*writer, text, info);
            // The temporary stream closes at the end of the statement, so the file is complete
            // before it is read.
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(text.bytes.data()), static_cast<std::streamsize>(text.bytes.size()));
        } else {
            NamedSink sink(file);
            write_halves(*writer, sink, info);
        }
        // Fresh for each format, so a reference left from the last one cannot pass the check.
        std::optional<OGRSpatialReference> srs;
        EXPECT_EQ(read_back(file, &srs), expected) << file;
        ASSERT_TRUE(srs.has_value()) << file;
        EXPECT_TRUE(srs->IsSame(&utm)) << file;
    }
}

// GeoPackage always names one: its undefined Cartesian spatial reference.
TEST(OgrWriter, WritesPixelCornersWithoutSpatialReferenceWhereNotGeoreferenced) {
    Scratch dir;
    // georef stays empty, so coordinates are expected as plain pixel corners.
    ImageInfo info;
    info.width = 4;
    info.height = 2;
    for (const char* name : {"a.gpkg", "a.fgb", "a.geojson"}) {
        const std::filesystem::path file = dir.path() / name;
        const OgrKind kind = file.extension() == ".gpkg" ? OgrKind::gpkg
                             : file.extension() == ".fgb" ? OgrKind::fgb
                                                          : OgrKind::geojson;
        const std::unique_ptr<ArcWriter> writer = ogr_writer(kind, info);
        MemorySink text;
        NamedSink named(file);
        // The cast gives both branches of the conditional one type, the base class.
        write_halves(*writer, kind == OgrKind::geojson ? static_cast<ByteSink&>(text) : named, info);
        if (kind == OgrKind::geojson)
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(text.bytes.data()), static_cast<std::streamsize>(text.bytes.size()));
        std::optional<OGRSpatialReference> srs;
        const std::vector<Feature> got = read_back(file, &srs);
        // GeoJSON is left unchecked here, as GDAL assumes WGS 84 for a file that names no
        // reference.
        if (kind == OgrKind::gpkg) {
            ASSERT_TRUE(srs.has_value());
            EXPECT_TRUE(srs->IsLocal());
            EXPECT_STREQ(srs->GetName(), "Undefined Cartesian SRS");
        } else if (kind == OgrKind::fgb) {
            EXPECT_FALSE(srs.has_value()) << name;
        }
        ASSERT_EQ(got.size(), 3u) << name;
        // Here y grows downwards, so (2, 0) is already the lesser end and the labels stay 2, 1,
        // unlike in the georeferenced case. The two frames are only counted.
        const Feature interior = from_lesser_end({2, 1, 2, {{2, 0}, {2, 2}}});
        EXPECT_EQ(std::count(got.begin(), got.end(), interior), 1) << name;
    }
}

TEST(OgrWriter, RefusesASinkWithoutAFileWhereTheFormatWritesByName) {
    ImageInfo info;
    info.width = 4;
    info.height = 2;
    // GeoJSON is not in the list, because it needs no file of its own.
    for (OgrKind kind : {OgrKind::gpkg, OgrKind::fgb}) {
        MemorySink memory;
        const std::unique_ptr<ArcWriter> writer = ogr_writer(kind, info);
        // The refusal must come from start(), before any arc is traced, with the reason kept for
        // failure().
        EXPECT_FALSE(writer->start(memory, info));
        EXPECT_EQ(writer->failure(), Outcome::vector_output_needs_file);
    }
}

}  // namespace
}  // namespace veldr::test
