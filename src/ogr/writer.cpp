// The arcs as a layer of LineStrings through GDAL's OGR: fields left and
// right (the labels on either hand, NULL for none) and length (in pixel
// edges), in the input's CRS through its geotransform, or in pixel
// coordinates without a spatial reference.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <dlfcn.h>
#include <gdal.h>
#include <gdal_version.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ogr/ogr.hpp"

namespace veldr {
namespace {

// The functions of GDAL's C interface that the writers call.
#define VELDR_GDAL_FUNCTIONS(X)                                                                                   \
    X(GDALAllRegister) X(GDALGetDriverCount) X(GDALGetDriverByName) X(GDALCreate) X(GDALClose)                   \
    X(GDALDatasetCreateLayer) X(GDALDatasetTestCapability) X(GDALDatasetStartTransaction)                        \
    X(GDALDatasetCommitTransaction) X(GDALDatasetExecuteSQL) X(GDALDatasetReleaseResultSet) X(OGR_Fld_Create)    \
    X(OGR_Fld_Destroy) X(OGR_L_CreateField) X(OGR_L_GetLayerDefn) X(OGR_L_CreateFeature) X(OGR_F_Create)         \
    X(OGR_F_Destroy) X(OGR_F_SetGeometryDirectly) X(OGR_F_GetGeometryRef) X(OGR_F_SetFieldInteger64)             \
    X(OGR_F_SetFieldNull) X(OGR_F_SetFID) X(OGR_G_CreateGeometry) X(OGR_G_SetPoints) X(OSRNewSpatialReference)   \
    X(OSRRelease) X(OSRImportFromEPSG) X(OSRImportFromProj4) X(OSRSetAxisMappingStrategy) X(CPLPushErrorHandlerEx) \
    X(CPLPopErrorHandler) X(CPLGetErrorHandlerUserData) X(CPLSetThreadLocalConfigOption)                          \
    X(CPLGetThreadLocalConfigOption) X(VSIStdoutSetRedirection) X(CSLTokenizeString2) X(CSLDestroy) \
    X(GDALDeleteDataset)

// Gdal: GDAL, loaded when a run first writes a vector output. Linked, it
// would bring its hundred libraries into every run, BMP to BMP too: some
// 30 MB of memory and a fortieth of a second at start.
struct Gdal {
#define VELDR_GDAL_POINTER(f) decltype(&::f) f = nullptr;
    VELDR_GDAL_FUNCTIONS(VELDR_GDAL_POINTER)
#undef VELDR_GDAL_POINTER
};

// Registers the three drivers written, by their own registrars where the
// library exports them: all of GDAL's two hundred take longer to register
// than a small image takes to trace.
void register_drivers(const Gdal& g, void* library) {
    bool each = true;
    for (const char* name : {"RegisterOGRGeoPackage", "RegisterOGRGeoJSON", "RegisterOGRFlatGeobuf"}) {
        auto* registrar = reinterpret_cast<void (*)()>(dlsym(library, name));
        if (registrar != nullptr) registrar();
        each = each && registrar != nullptr;
    }
    if (!each) g.GDALAllRegister();
}

// The library, its drivers registered (unless the process, a Python caller
// that imported osgeo say, already has), or null where it cannot be loaded.
const Gdal* gdal() {
    static const std::optional<Gdal> loaded = []() -> std::optional<Gdal> {
        void* h = dlopen(VELDR_GDAL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return std::nullopt;
        Gdal g;
        bool all = true;
#define VELDR_GDAL_LOOK_UP(f) all = all && (g.f = reinterpret_cast<decltype(g.f)>(dlsym(h, #f))) != nullptr;
        VELDR_GDAL_FUNCTIONS(VELDR_GDAL_LOOK_UP)
#undef VELDR_GDAL_LOOK_UP
        if (!all) return std::nullopt;  // the handle stays open: the process may ask again, for the same answer
        if (g.GDALGetDriverCount() == 0) register_drivers(g, h);
        return g;
    }();
    return loaded ? &*loaded : nullptr;
}

// Features between two commits: large enough that a commit's cost vanishes.
constexpr std::uint64_t features_per_transaction = 1 << 18;
// GeoJSON's text gathered into writes of this size onto the sink.
constexpr std::size_t text_block = 1 << 20, text_piece = 1 << 16;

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
    ErrorsNoted(const Gdal& g, bool& failed) : g_(g) { g_.CPLPushErrorHandlerEx(note, &failed); }
    ~ErrorsNoted() { g_.CPLPopErrorHandler(); }
    ErrorsNoted(const ErrorsNoted&) = delete;
    ErrorsNoted& operator=(const ErrorsNoted&) = delete;

private:
    static void CPL_STDCALL note(CPLErr level, CPLErrorNum, const char*) {
        if (level == CE_Failure || level == CE_Fatal) *static_cast<bool*>(gdal()->CPLGetErrorHandlerUserData()) = true;
    }
    const Gdal& g_;
};

// ConfigSet: a GDAL option set on this thread while the writer works, and set back after.
class ConfigSet {
public:
    ConfigSet(const Gdal& g, const char* key, const char* value) : g_(g), key_(key) {
        const char* before = g_.CPLGetThreadLocalConfigOption(key, nullptr);
        if (before != nullptr) before_ = before, had_ = true;
        g_.CPLSetThreadLocalConfigOption(key, value);
    }
    ~ConfigSet() { g_.CPLSetThreadLocalConfigOption(key_, had_ ? before_.c_str() : nullptr); }
    ConfigSet(const ConfigSet&) = delete;
    ConfigSet& operator=(const ConfigSet&) = delete;

private:
    const Gdal& g_;
    const char* key_;
    std::string before_;
    bool had_ = false;
};

struct Driver {
    OgrKind kind;
    const char* name;           // name: GDAL's
    bool by_name;               // by_name: writes a file it opens by name, else onto the sink in order
    const char* suffix;         // suffix: what the name of a file it writes by name must end in
    const char* layer_options;  // layer_options: the layer's creation options, comma-separated
};

// A GeoPackage's spatial index (an R-tree that GDAL builds as it closes the
// file) would take twice as long as the arcs themselves: any GIS makes one
// on asking. FlatGeobuf's would hold every feature in a file of its own
// beside the output until the end.
Driver driver_of(OgrKind kind) {
    switch (kind) {
        case OgrKind::gpkg: return {kind, "GPKG", true, ".gpkg", "SPATIAL_INDEX=NO"};
        case OgrKind::fgb: return {kind, "FlatGeobuf", true, ".fgb", "SPATIAL_INDEX=NO"};
        case OgrKind::geojson: break;
    }
    return {kind, "GeoJSON", false, "", ""};
}

// The layer's spatial reference: the input's CRS, by its EPSG code or its
// PROJ definition, axes in the transform's order (easting or longitude
// first); null where the input names none or GDAL cannot take it.
OGRSpatialReferenceH spatial_reference_of(const Gdal& g, const ImageInfo& image) {
    if (!image.georef || !image.georef->crs) return nullptr;
    const Crs::Name name = image.georef->crs->name();
    OGRSpatialReferenceH srs = g.OSRNewSpatialReference(nullptr);
    if (srs == nullptr) return nullptr;
    g.OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
    const OGRErr made = name.epsg != 0       ? g.OSRImportFromEPSG(srs, name.epsg)
                        : !name.proj.empty() ? g.OSRImportFromProj4(srs, name.proj.c_str())
                                             : OGRERR_FAILURE;
    if (made == OGRERR_NONE) return srs;
    g.OSRRelease(srs);
    return nullptr;
}

// OgrArcWriter: one layer of LineStrings, a feature an arc.
class OgrArcWriter final : public ArcWriter {
public:
    OgrArcWriter(OgrKind kind, const ImageInfo& image)
        : g_(gdal()), driver_(driver_of(kind)), text_(text_block, text_piece) {
        if (image.georef) {
            std::copy(image.georef->transform, image.georef->transform + 6, transform_);
            // Integer positions are pixel centres there: the grid's corners lie half a pixel before them.
            if (image.georef->pixel_is_point) corner_shift_ = -0.5;
            georeferenced_ = true;
        }
    }
    // A writer given up before its end keeps back what GDAL writes as it
    // closes: GeoJSON on a pipe ends cut short, never as a whole collection.
    ~OgrArcWriter() override {
        withheld_ = true;
        close();
    }

    bool start(ByteSink& sink, const ImageInfo& image) override {
        if (g_ == nullptr) return fail(Outcome::gdal_not_loaded);
        const Gdal& g = *g_;
        ErrorsNoted noted(g, failed_);
        GDALDriverH driver = g.GDALGetDriverByName(driver_.name);
        if (driver == nullptr) return fail(Outcome::format_unavailable);
        if (driver_.by_name) {
            path_ = sink.give_up_file(driver_.suffix).string();
            if (path_.empty()) return fail(Outcome::vector_output_needs_file);
        } else {
            standard_output_ = std::unique_lock<std::mutex>(standard_output_lock());
            text_.attach(sink);
            g.VSIStdoutSetRedirection(write_text, reinterpret_cast<FILE*>(this));
            path_ = "/vsistdout/";
        }
        driver_handle_ = driver;
        srs_ = spatial_reference_of(g, image);
        if (!make_layer(g, driver_.layer_options)) return false;
        feature_ = g.OGR_F_Create(g.OGR_L_GetLayerDefn(layer_));
        g.OGR_F_SetGeometryDirectly(feature_, g.OGR_G_CreateGeometry(wkbLineString));
        transactions_ = g.GDALDatasetTestCapability(dataset_, ODsCTransactions) != 0;
        begin();
        return ok();
    }

    void put(const Arc& arc) override {
        if (!ok()) return;
        const Gdal& g = *g_;
        ErrorsNoted noted(g, failed_);
        xs_.resize(arc.vertices.size());
        ys_.resize(arc.vertices.size());
        for (std::size_t i = 0; i < arc.vertices.size(); ++i) place(arc.vertices[i], xs_[i], ys_[i]);
        g.OGR_G_SetPoints(g.OGR_F_GetGeometryRef(feature_), static_cast<int>(xs_.size()), xs_.data(), sizeof(double),
                          ys_.data(), sizeof(double), nullptr, 0);
        set_label(0, arc.left);
        set_label(1, arc.right);
        g.OGR_F_SetFieldInteger64(feature_, 2, static_cast<GIntBig>(arc.length));
        g.OGR_F_SetFID(feature_, OGRNullFID);
        if (g.OGR_L_CreateFeature(layer_, feature_) != OGRERR_NONE) failed_ = true;
        ++features_;
        if (++in_transaction_ == features_per_transaction) {
            commit();
            begin();
        }
    }

    bool ok() const override { return !failed_ && text_.ok(); }

    bool finish() override {
        if (g_ == nullptr) return false;
        {
            ErrorsNoted noted(*g_, failed_);
            if (ok()) commit();
            if (ok() && cartesian_) mark_cartesian();
            make_empty_flatgeobuf_readable();
        }
        close();
        return ok();
    }

    Outcome failure() const override { return failure_; }

private:
    // Makes the dataset at path_ and its layer of LineStrings with the
    // three fields, its layer made with these creation options.
    bool make_layer(const Gdal& g, const char* layer_options) {
        // The output is a temporary file until complete, removed on failure: SQLite's journal would only slow it.
        const ConfigSet journal(g, "OGR_SQLITE_JOURNAL", "OFF");
        const ConfigSet synchronous(g, "OGR_SQLITE_SYNCHRONOUS", "OFF");
        // Pages of 64 KiB: a GeoPackage of many short lines is written in a third less time than with SQLite's 4 KiB.
        const ConfigSet pages(g, "OGR_SQLITE_PRAGMA", "page_size=65536");
        dataset_ = g.GDALCreate(driver_handle_, path_.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
        if (dataset_ == nullptr) return fail(Outcome::write_failed);
        char** options = g.CSLTokenizeString2(layer_options, ",", 0);
        layer_ = g.GDALDatasetCreateLayer(dataset_, "borders", srs_, wkbLineString, options);
        g.CSLDestroy(options);
        cartesian_ = srs_ == nullptr && driver_.kind == OgrKind::gpkg;
        if (layer_ == nullptr) return fail(Outcome::write_failed);
        for (const char* field : {"left", "right", "length"}) {
            OGRFieldDefnH defn = g.OGR_Fld_Create(field, OFTInteger64);
            const OGRErr made = g.OGR_L_CreateField(layer_, defn, TRUE);
            g.OGR_Fld_Destroy(defn);
            if (made != OGRERR_NONE) return fail(Outcome::write_failed);
        }
        return true;
    }

    // GDAL (3.6) writes a FlatGeobuf without a spatial index and without
    // features as an empty file, which no reader opens: an image without
    // arcs gets its layer made again with the index, of nothing.
    void make_empty_flatgeobuf_readable() {
        if (driver_.kind != OgrKind::fgb || features_ != 0 || !ok()) return;
        g_->OGR_F_Destroy(feature_);
        feature_ = nullptr;
        g_->GDALClose(dataset_);
        dataset_ = nullptr;
        if (ok() && g_->GDALDeleteDataset(driver_handle_, path_.c_str()) != CE_None) failed_ = true;
        if (ok()) make_layer(*g_, "SPATIAL_INDEX=YES");
    }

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
            g_->OGR_F_SetFieldInteger64(feature_, field, static_cast<GIntBig>(*label));
        else
            g_->OGR_F_SetFieldNull(feature_, field);
    }

    // A GeoPackage layer always names a spatial reference; pixel coordinates
    // are in none, which GeoPackage calls its undefined Cartesian one.
    void mark_cartesian() {
        for (const char* table : {"gpkg_geometry_columns", "gpkg_contents"}) {
            const std::string sql = std::string("UPDATE ") + table + " SET srs_id = -1 WHERE table_name = 'borders'";
            OGRLayerH result = g_->GDALDatasetExecuteSQL(dataset_, sql.c_str(), nullptr, nullptr);
            if (result != nullptr) g_->GDALDatasetReleaseResultSet(dataset_, result);
        }
    }

    void begin() {
        if (transactions_ && g_->GDALDatasetStartTransaction(dataset_, FALSE) != OGRERR_NONE) failed_ = true;
        in_transaction_ = 0;
    }
    void commit() {
        if (transactions_ && g_->GDALDatasetCommitTransaction(dataset_) != OGRERR_NONE) failed_ = true;
    }

    // Closes the dataset, which writes out what GDAL holds, and hands
    // GDAL's standard output back; the text gathered goes to the sink last.
    void close() {
        if (g_ == nullptr) return;
        ErrorsNoted noted(*g_, failed_);
        if (feature_ != nullptr) g_->OGR_F_Destroy(feature_);
        feature_ = nullptr;
        if (dataset_ != nullptr) g_->GDALClose(dataset_);  // its failures are noted as errors
        dataset_ = nullptr;
        if (srs_ != nullptr) g_->OSRRelease(srs_);
        srs_ = nullptr;
        if (standard_output_.owns_lock()) {
            g_->VSIStdoutSetRedirection(fwrite, stdout);
            if (!withheld_ && !text_.flush()) failed_ = true;
            standard_output_.unlock();
        }
    }

    // GDAL's standard output, redirected: the text onto the sink, in blocks.
    static size_t write_text(const void* data, size_t size, size_t count, FILE* writer) {
        if (reinterpret_cast<OgrArcWriter*>(writer)->withheld_) return count;
        BlockWriter& text = reinterpret_cast<OgrArcWriter*>(writer)->text_;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t left = size * count; left > 0;) {
            const std::size_t n = std::min(left, text_piece);
            std::memcpy(text.reserve(n), bytes, n);
            bytes += n, left -= n;
        }
        return text.ok() ? count : 0;
    }

    const Gdal* g_;                                 // g_: the library, null where it could not be loaded
    Driver driver_;
    BlockWriter text_;                              // text_: GeoJSON's text on its way to the sink
    std::unique_lock<std::mutex> standard_output_;  // standard_output_: held while GDAL's is redirected here
    double transform_[6] = {0, 1, 0, 0, 0, 1};      // transform_: the input's, where georeferenced
    double corner_shift_ = 0;                       // corner_shift_: a grid corner's raster position less its index
    bool georeferenced_ = false;
    GDALDatasetH dataset_ = nullptr;
    OGRLayerH layer_ = nullptr;
    OGRFeatureH feature_ = nullptr;  // feature_: the one feature, refilled for every arc
    std::vector<double> xs_, ys_;    // xs_, ys_: the arc's vertices in the output's coordinates
    bool transactions_ = false;      // transactions_: the dataset writes features in transactions
    bool cartesian_ = false;         // cartesian_: a GeoPackage layer in pixel coordinates
    std::uint64_t in_transaction_ = 0;
    std::uint64_t features_ = 0;           // features_: written so far
    GDALDriverH driver_handle_ = nullptr;  // driver_handle_: GDAL's driver of the format
    std::string path_;                     // path_: what the dataset is made as
    OGRSpatialReferenceH srs_ = nullptr;   // srs_: the layer's spatial reference, where it has one
    bool failed_ = false;
    bool withheld_ = false;  // withheld_: GDAL's text goes no further, the writer given up
    Outcome failure_ = Outcome::write_failed;
};

}  // namespace

std::unique_ptr<ArcWriter> ogr_writer(OgrKind kind, const ImageInfo& image) {
    return std::make_unique<OgrArcWriter>(kind, image);
}

// As the build's headers say: the library is loaded only when a run writes a vector output.
const char* ogr_libraries() {
    return "GDAL " GDAL_RELEASE_NAME;
}

}  // namespace veldr
