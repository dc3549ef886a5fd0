// The arcs as a layer of LineStrings through GDAL's OGR: fields left and
// right (the labels on either hand, NULL for none) and length (in pixel
// edges), in the input's CRS through its geotransform, or in pixel
// coordinates without a spatial reference.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ogr/ogr.hpp"

namespace veldr {
namespace {

// Features between two commits: large enough that a commit's cost vanishes.
constexpr std::uint64_t features_per_transaction = 1 << 18;
// GeoJSON's text gathered into writes of this size onto the sink.
constexpr std::size_t text_block = 1 << 20, text_piece = 1 << 16;

// Registers GDAL's drivers once, unless the process (a Python caller that
// imported osgeo, say) already has.
void register_drivers() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (GDALGetDriverCount() == 0) GDALAllRegister();
    });
}

// The GeoJSON text reaches the sink through GDAL's standard output, which
// one writer at a time may have.
std::mutex& standard_output_lock() {
    static std::mutex lock;
    return lock;
}

// ErrorsNoted: GDAL's errors, kept from the caller's error handler while a
// writer works and noted as the writer's failure; its warnings go unsaid.
class ErrorsNoted {
public:
    explicit ErrorsNoted(bool& failed) { CPLPushErrorHandlerEx(note, &failed); }
    ~ErrorsNoted() { CPLPopErrorHandler(); }
    ErrorsNoted(const ErrorsNoted&) = delete;
    ErrorsNoted& operator=(const ErrorsNoted&) = delete;

private:
    static void CPL_STDCALL note(CPLErr level, CPLErrorNum, const char*) {
        if (level == CE_Failure || level == CE_Fatal) *static_cast<bool*>(CPLGetErrorHandlerUserData()) = true;
    }
};

// ConfigSet: a GDAL option set on this thread while the writer works, and set back after.
class ConfigSet {
public:
    ConfigSet(const char* key, const char* value) : key_(key) {
        const char* before = CPLGetThreadLocalConfigOption(key, nullptr);
        if (before != nullptr) before_ = before, had_ = true;
        CPLSetThreadLocalConfigOption(key, value);
    }
    ~ConfigSet() { CPLSetThreadLocalConfigOption(key_, had_ ? before_.c_str() : nullptr); }
    ConfigSet(const ConfigSet&) = delete;
    ConfigSet& operator=(const ConfigSet&) = delete;

private:
    const char* key_;
    std::string before_;
    bool had_ = false;
};

struct Driver {
    OgrKind kind;
    const char* name;           // name: GDAL's
    bool by_name;               // by_name: writes a file it opens by name, else onto the sink in order
    const char* layer_options;  // layer_options: the layer's creation options, comma-separated
};

Driver driver_of(OgrKind kind) {
    switch (kind) {
        case OgrKind::gpkg: return {kind, "GPKG", true, ""};
        // A spatial index would hold every feature in a file of its own beside the output until the end.
        case OgrKind::fgb: return {kind, "FlatGeobuf", true, "SPATIAL_INDEX=NO"};
        case OgrKind::geojson: break;
    }
    return {kind, "GeoJSON", false, ""};
}

// The layer's spatial reference: the input's CRS, by its EPSG code or its
// PROJ definition, axes in the transform's order (easting or longitude
// first); null where the input names none or GDAL cannot take it.
OGRSpatialReference* spatial_reference_of(const ImageInfo& image) {
    if (!image.georef || !image.georef->crs) return nullptr;
    const Crs::Name name = image.georef->crs->name();
    auto* srs = new OGRSpatialReference();
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const OGRErr made = name.epsg != 0       ? srs->importFromEPSG(name.epsg)
                        : !name.proj.empty() ? srs->importFromProj4(name.proj.c_str())
                                             : OGRERR_FAILURE;
    if (made == OGRERR_NONE) return srs;
    srs->Release();
    return nullptr;
}

// OgrArcWriter: one layer of LineStrings, a feature an arc.
class OgrArcWriter final : public ArcWriter {
public:
    OgrArcWriter(OgrKind kind, const ImageInfo& image) : driver_(driver_of(kind)), text_(text_block, text_piece) {
        if (image.georef) {
            std::copy(image.georef->transform, image.georef->transform + 6, transform_);
            // Integer positions are pixel centres there: the grid's corners lie half a pixel before them.
            if (image.georef->pixel_is_point) corner_shift_ = -0.5;
            georeferenced_ = true;
        }
    }
    ~OgrArcWriter() override { close(); }

    bool start(ByteSink& sink, const ImageInfo& image) override {
        ErrorsNoted noted(failed_);
        register_drivers();
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driver_.name);
        if (driver == nullptr) return fail(Outcome::format_unavailable);
        std::string path;
        if (driver_.by_name) {
            path = sink.give_up_file().string();
            if (path.empty()) return fail(Outcome::vector_output_needs_file);
        } else {
            standard_output_ = std::unique_lock<std::mutex>(standard_output_lock());
            text_.attach(sink);
            VSIStdoutSetRedirection(write_text, reinterpret_cast<FILE*>(this));
            path = "/vsistdout/";
        }
        // The output is a temporary file until complete, removed on failure: SQLite's journal would only slow it.
        const ConfigSet journal("OGR_SQLITE_JOURNAL", "OFF");
        const ConfigSet synchronous("OGR_SQLITE_SYNCHRONOUS", "OFF");
        dataset_ = driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
        if (dataset_ == nullptr) return fail(Outcome::write_failed);
        OGRSpatialReference* srs = spatial_reference_of(image);
        char** options = CSLTokenizeString2(driver_.layer_options, ",", 0);
        layer_ = dataset_->CreateLayer("borders", srs, wkbLineString, options);
        CSLDestroy(options);
        if (srs != nullptr) srs->Release();
        cartesian_ = srs == nullptr && driver_.kind == OgrKind::gpkg;
        if (layer_ == nullptr) return fail(Outcome::write_failed);
        for (const char* field : {"left", "right", "length"}) {
            OGRFieldDefn defn(field, OFTInteger64);
            if (layer_->CreateField(&defn) != OGRERR_NONE) return fail(Outcome::write_failed);
        }
        feature_ = OGRFeature::CreateFeature(layer_->GetLayerDefn());
        feature_->SetGeometryDirectly(new OGRLineString());
        transactions_ = dataset_->TestCapability(ODsCTransactions) != 0;
        begin();
        return ok();
    }

    void put(const Arc& arc) override {
        if (!ok()) return;
        ErrorsNoted noted(failed_);
        xs_.resize(arc.vertices.size());
        ys_.resize(arc.vertices.size());
        for (std::size_t i = 0; i < arc.vertices.size(); ++i) place(arc.vertices[i], xs_[i], ys_[i]);
        static_cast<OGRLineString*>(feature_->GetGeometryRef())
            ->setPoints(static_cast<int>(xs_.size()), xs_.data(), ys_.data());
        set_label(0, arc.left);
        set_label(1, arc.right);
        feature_->SetField(2, static_cast<GIntBig>(arc.length));
        feature_->SetFID(OGRNullFID);
        if (layer_->CreateFeature(feature_) != OGRERR_NONE) failed_ = true;
        if (++in_transaction_ == features_per_transaction) {
            commit();
            begin();
        }
    }

    bool ok() const override { return !failed_; }

    bool finish() override {
        {
            ErrorsNoted noted(failed_);
            if (ok()) commit();
            if (ok() && cartesian_) mark_cartesian();
        }
        close();
        return ok();
    }

    Outcome failure() const override { return failure_; }

private:
    bool fail(Outcome why) {
        failed_ = true;
        failure_ = why;
        return false;
    }

    // A grid corner in the output's coordinates.
    void place(ArcPoint p, double& x, double& y) const {
        if (!georeferenced_) {
            x = p.x, y = p.y;
            return;
        }
        const double u = p.x + corner_shift_, v = p.y + corner_shift_;
        x = transform_[0] + u * transform_[1] + v * transform_[2];
        y = transform_[3] + u * transform_[4] + v * transform_[5];
    }

    void set_label(int field, const std::optional<std::int64_t>& label) {
        if (label)
            feature_->SetField(field, static_cast<GIntBig>(*label));
        else
            feature_->SetFieldNull(field);
    }

    // A GeoPackage layer always names a spatial reference; pixel coordinates
    // are in none, which GeoPackage calls its undefined Cartesian one.
    void mark_cartesian() {
        for (const char* table : {"gpkg_geometry_columns", "gpkg_contents"}) {
            const std::string sql = std::string("UPDATE ") + table + " SET srs_id = -1 WHERE table_name = 'borders'";
            dataset_->ExecuteSQL(sql.c_str(), nullptr, nullptr);
        }
    }

    void begin() {
        if (transactions_ && dataset_->StartTransaction() != OGRERR_NONE) failed_ = true;
        in_transaction_ = 0;
    }
    void commit() {
        if (transactions_ && dataset_->CommitTransaction() != OGRERR_NONE) failed_ = true;
    }

    // Closes the dataset, which writes out what GDAL holds, and hands
    // GDAL's standard output back; the text gathered goes to the sink last.
    void close() {
        ErrorsNoted noted(failed_);
        if (feature_ != nullptr) OGRFeature::DestroyFeature(feature_);
        feature_ = nullptr;
        if (dataset_ != nullptr) GDALClose(dataset_);  // its failures are noted as errors
        dataset_ = nullptr;
        if (standard_output_.owns_lock()) {
            VSIStdoutSetRedirection(fwrite, stdout);
            if (!text_.flush()) failed_ = true;
            standard_output_.unlock();
        }
    }

    // GDAL's standard output, redirected: the text onto the sink, in blocks.
    static size_t write_text(const void* data, size_t size, size_t count, FILE* writer) {
        BlockWriter& text = reinterpret_cast<OgrArcWriter*>(writer)->text_;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t left = size * count; left > 0;) {
            const std::size_t n = std::min(left, text_piece);
            std::memcpy(text.reserve(n), bytes, n);
            bytes += n, left -= n;
        }
        return text.ok() ? count : 0;
    }

    Driver driver_;
    BlockWriter text_;                              // text_: GeoJSON's text on its way to the sink
    std::unique_lock<std::mutex> standard_output_;  // standard_output_: held while GDAL's is redirected here
    double transform_[6] = {0, 1, 0, 0, 0, 1};      // transform_: the input's, where georeferenced
    double corner_shift_ = 0;                       // corner_shift_: a grid corner's raster position less its index
    bool georeferenced_ = false;
    GDALDataset* dataset_ = nullptr;
    OGRLayer* layer_ = nullptr;
    OGRFeature* feature_ = nullptr;  // feature_: the one feature, refilled for every arc
    std::vector<double> xs_, ys_;    // xs_, ys_: the arc's vertices in the output's coordinates
    bool transactions_ = false;      // transactions_: the dataset writes features in transactions
    bool cartesian_ = false;         // cartesian_: a GeoPackage layer in pixel coordinates
    std::uint64_t in_transaction_ = 0;
    bool failed_ = false;
    Outcome failure_ = Outcome::write_failed;
};

}  // namespace

std::unique_ptr<ArcWriter> ogr_writer(OgrKind kind, const ImageInfo& image) {
    return std::make_unique<OgrArcWriter>(kind, image);
}

const char* ogr_libraries() {
    static const std::string version = std::string("GDAL ") + GDALVersionInfo("RELEASE_NAME");
    return version.c_str();
}

}  // namespace veldr
