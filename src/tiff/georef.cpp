#include "tiff/georef.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef VELDR_GEOTIFF
#include <dlfcn.h>
#include <geotiffio.h>
#include <geo_normalize.h>
#include <xtiffio.h>
#endif

namespace veldr {

#ifdef VELDR_GEOTIFF
namespace {

// GTRasterTypeGeoKey's value for PixelIsPoint; PixelIsArea (1) is the default.
constexpr std::uint16_t raster_pixel_is_point = 2;

// GeoKey: one key of a GeoTIFF's key directory, its value as plain data:
// a key's values are shorts, doubles or one string, whichever its type says.
struct GeoKey {
    enum class Type { shorts, doubles, ascii };
    std::uint16_t id = 0;               // id: the key's number (1024 GTModelTypeGeoKey, ...)
    Type type = Type::shorts;           // type: which of the three holds the value
    std::vector<std::uint16_t> shorts;  // shorts: the values of a key of shorts
    std::vector<double> doubles;        // doubles: the values of a key of doubles
    std::string ascii;                  // ascii: the string of an ASCII key, without its closing '|'
};

// GeoKeyDirectory: the CRS as a GeoTIFF names it, its key directory as read,
// written back as it was into a map's.
struct GeoKeyDirectory final : Crs {
    std::vector<GeoKey> keys;               // keys: every key, by id
    std::uint16_t revision[3] = {1, 1, 0};  // revision: the directory's version, revision and minor revision
    Name named;                             // named: what the keys say the CRS is, for other formats
    Name name() const override { return named; }
};

// The keys that name a CRS by its EPSG code, and the range of codes (the
// rest are user-defined, 32767, or private).
constexpr std::uint16_t model_type_key = 1024, geographic_type_key = 2048, projected_type_key = 3072;
constexpr std::uint16_t model_projected = 1, model_geographic = 2, highest_epsg_code = 32766;

// The EPSG code the directory names its CRS by, or 0: the projected CRS of
// a projected model, the geographic CRS of a geographic one.
int epsg_code_of(const std::vector<GeoKey>& keys) {
    const auto value = [&](std::uint16_t id) -> int {
        for (const GeoKey& k : keys)
            if (k.id == id && k.type == GeoKey::Type::shorts && !k.shorts.empty()) return k.shorts[0];
        return 0;
    };
    const int model = value(model_type_key);
    const int code = model == model_projected    ? value(projected_type_key)
                     : model == model_geographic ? value(geographic_type_key)
                                                 : 0;
    return code >= 1 && code <= highest_epsg_code ? code : 0;
}

// libgeotiff reports a damaged directory on its own; the image stays readable without its georeferencing.
void silent(GTIF*, int, const char*, ...) {}

// libgeotiff, loaded when a run first meets georeferencing. Linked, it
// would bring libproj and its network libraries into every run, BMP to BMP
// too: they cost some 9 MB of memory at start, and nothing here uses them.
struct GeoTiffLibrary {
    decltype(&GTIFNewEx) new_ex = nullptr;                   // new_ex: GTIFNewEx
    decltype(&GTIFFree) free = nullptr;                      // free: GTIFFree
    decltype(&GTIFDirectoryInfo) directory_info = nullptr;   // directory_info: GTIFDirectoryInfo
    decltype(&GTIFKeyInfo) key_info = nullptr;               // key_info: GTIFKeyInfo
    decltype(&GTIFKeyGetSHORT) key_shorts = nullptr;         // key_shorts: GTIFKeyGetSHORT
    decltype(&GTIFKeyGetDOUBLE) key_doubles = nullptr;       // key_doubles: GTIFKeyGetDOUBLE
    decltype(&GTIFKeyGetASCII) key_ascii = nullptr;          // key_ascii: GTIFKeyGetASCII
    decltype(&GTIFKeySet) key_set = nullptr;                 // key_set: GTIFKeySet
    decltype(&GTIFWriteKeys) write_keys = nullptr;           // write_keys: GTIFWriteKeys
    decltype(&GTIFSetVersionNumbers) set_version = nullptr;  // set_version: GTIFSetVersionNumbers
    // A user-defined CRS as PROJ defines it, where the library offers it (null where not).
    decltype(&GTIFAllocDefn) alloc_defn = nullptr;         // alloc_defn: GTIFAllocDefn
    decltype(&GTIFFreeDefn) free_defn = nullptr;           // free_defn: GTIFFreeDefn
    decltype(&GTIFGetDefn) get_defn = nullptr;             // get_defn: GTIFGetDefn
    decltype(&GTIFGetProj4Defn) proj_defn = nullptr;       // proj_defn: GTIFGetProj4Defn
    decltype(&GTIFFreeMemory) free_memory = nullptr;       // free_memory: GTIFFreeMemory
};

template <class F>
bool look_up(void* handle, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    return f != nullptr;
}

// The library, or null where it cannot be loaded (then nothing is georeferenced).
const GeoTiffLibrary* geotiff() {
    static const std::optional<GeoTiffLibrary> loaded = []() -> std::optional<GeoTiffLibrary> {
        void* h = dlopen(VELDR_GEOTIFF_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return std::nullopt;
        GeoTiffLibrary g;
        const bool all = look_up(h, "GTIFNewEx", g.new_ex) && look_up(h, "GTIFFree", g.free) &&
                         look_up(h, "GTIFDirectoryInfo", g.directory_info) && look_up(h, "GTIFKeyInfo", g.key_info) &&
                         look_up(h, "GTIFKeyGetSHORT", g.key_shorts) && look_up(h, "GTIFKeyGetDOUBLE", g.key_doubles) &&
                         look_up(h, "GTIFKeyGetASCII", g.key_ascii) && look_up(h, "GTIFKeySet", g.key_set) &&
                         look_up(h, "GTIFWriteKeys", g.write_keys) && look_up(h, "GTIFSetVersionNumbers", g.set_version);
        if (!all) return std::nullopt;  // the handle stays open: the process may ask again, for the same answer
        const bool defines = look_up(h, "GTIFAllocDefn", g.alloc_defn) && look_up(h, "GTIFFreeDefn", g.free_defn) &&
                             look_up(h, "GTIFGetDefn", g.get_defn) && look_up(h, "GTIFGetProj4Defn", g.proj_defn) &&
                             look_up(h, "GTIFFreeMemory", g.free_memory);
        if (!defines) g.get_defn = nullptr;
        return g;
    }();
    return loaded ? &*loaded : nullptr;
}

// A tag of doubles as libtiff holds it; empty where the tag is absent.
std::vector<double> doubles_of(TIFF* tif, ttag_t tag) {
    std::uint16_t count = 0;
    double* values = nullptr;
    if (TIFFGetField(tif, tag, &count, &values) != 1 || values == nullptr) return {};
    return std::vector<double>(values, values + count);
}

// The affine transform of the tags: the model transformation, or one tie
// point with the pixel scale (y grows up the model, rows down the picture).
bool transform_of(TIFF* tif, double t[6]) {
    const std::vector<double> matrix = doubles_of(tif, TIFFTAG_GEOTRANSMATRIX);
    if (matrix.size() == 16) {
        const double from_matrix[6] = {matrix[3], matrix[0], matrix[1], matrix[7], matrix[4], matrix[5]};
        std::copy(from_matrix, from_matrix + 6, t);
        return true;
    }
    const std::vector<double> tie = doubles_of(tif, TIFFTAG_GEOTIEPOINTS);
    const std::vector<double> scale = doubles_of(tif, TIFFTAG_GEOPIXELSCALE);
    if (tie.size() != 6 || scale.size() < 2) return false;
    const double from_tie[6] = {tie[3] - tie[0] * scale[0], scale[0], 0, tie[4] + tie[1] * scale[1], 0, -scale[1]};
    std::copy(from_tie, from_tie + 6, t);
    return true;
}

// Every key of the directory, by id: libgeotiff answers for any id, so each is asked.
std::vector<GeoKey> keys_of(const GeoTiffLibrary& lib, GTIF* gt) {
    std::vector<GeoKey> keys;
    for (int id = 1; id < 65535; ++id) {
        int size = 0;
        tagtype_t type = TYPE_UNKNOWN;
        const int count = lib.key_info(gt, static_cast<geokey_t>(id), &size, &type);
        if (count <= 0) continue;
        GeoKey k;
        k.id = static_cast<std::uint16_t>(id);
        if (type == TYPE_SHORT) {
            k.type = GeoKey::Type::shorts;
            k.shorts.resize(static_cast<std::size_t>(count));
            if (lib.key_shorts(gt, static_cast<geokey_t>(id), k.shorts.data(), 0, count) != count) continue;
        } else if (type == TYPE_DOUBLE) {
            k.type = GeoKey::Type::doubles;
            k.doubles.resize(static_cast<std::size_t>(count));
            if (lib.key_doubles(gt, static_cast<geokey_t>(id), k.doubles.data(), 0, count) != count) continue;
        } else if (type == TYPE_ASCII) {
            k.type = GeoKey::Type::ascii;
            std::vector<char> text(static_cast<std::size_t>(count) + 1, '\0');
            if (lib.key_ascii(gt, static_cast<geokey_t>(id), text.data(), count + 1) <= 0) continue;
            k.ascii = text.data();
        } else {
            continue;  // no other type is a key's
        }
        keys.push_back(std::move(k));
    }
    return keys;
}

// What the keys say the CRS is: its EPSG code, or for a user-defined one
// its PROJ definition as libgeotiff makes it.
Crs::Name name_of(const GeoTiffLibrary& lib, GTIF* gt, const std::vector<GeoKey>& keys) {
    Crs::Name name;
    name.epsg = epsg_code_of(keys);
    if (name.epsg != 0 || lib.get_defn == nullptr) return name;
    GTIFDefn* defn = lib.alloc_defn();
    if (defn == nullptr) return name;
    if (lib.get_defn(gt, defn) != 0) {
        char* proj = lib.proj_defn(defn);
        if (proj != nullptr) name.proj = proj;
        if (proj != nullptr) lib.free_memory(proj);
    }
    lib.free_defn(defn);
    return name;
}

// The transform as tags: a tie point and the pixel scale for a north-up
// grid, as most readers expect; the model transformation for any other.
bool tag_transform(TIFF* tif, const double t[6]) {
    if (t[2] == 0 && t[4] == 0 && t[1] > 0 && t[5] < 0) {
        double tie[6] = {0, 0, 0, t[0], t[3], 0};
        double scale[3] = {t[1], -t[5], 0};
        return TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie) == 1 &&
               TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale) == 1;
    }
    double matrix[16] = {t[1], t[2], 0, t[0], t[4], t[5], 0, t[3], 0, 0, 0, 0, 0, 0, 0, 1};
    return TIFFSetField(tif, TIFFTAG_GEOTRANSMATRIX, 16, matrix) == 1;
}

bool set_key(const GeoTiffLibrary& lib, GTIF* gt, const GeoKey& k) {
    const auto id = static_cast<geokey_t>(k.id);
    switch (k.type) {
        case GeoKey::Type::shorts:
            if (k.shorts.size() == 1) return lib.key_set(gt, id, TYPE_SHORT, 1, static_cast<int>(k.shorts[0])) == 1;
            return lib.key_set(gt, id, TYPE_SHORT, static_cast<int>(k.shorts.size()), k.shorts.data()) == 1;
        case GeoKey::Type::doubles:
            if (k.doubles.size() == 1) return lib.key_set(gt, id, TYPE_DOUBLE, 1, k.doubles[0]) == 1;
            return lib.key_set(gt, id, TYPE_DOUBLE, static_cast<int>(k.doubles.size()), k.doubles.data()) == 1;
        case GeoKey::Type::ascii: return lib.key_set(gt, id, TYPE_ASCII, 0, k.ascii.c_str()) == 1;
    }
    return false;
}

// The transform's tags and the key directory; false where libgeotiff is
// missing, as a map without the georeferencing it was asked to carry is
// no map of the input.
bool tag_georef(TIFF* tif, const Georef& g) {
    if (!tag_transform(tif, g.transform)) return false;
    // A grid in a CRS unnamed, as the input had it: no CRS, or a directory of no keys.
    const auto* directory = dynamic_cast<const GeoKeyDirectory*>(g.crs.get());
    if (directory == nullptr || directory->keys.empty()) return true;
    const GeoTiffLibrary* lib = geotiff();
    if (lib == nullptr) return false;
    GTIF* gt = lib->new_ex(tif, silent, nullptr);
    if (gt == nullptr) return false;
    const std::uint16_t* revision = directory->revision;
    bool ok = lib->set_version(gt, revision[0], revision[1], revision[2]) == 1;
    for (const GeoKey& k : directory->keys) ok = ok && set_key(*lib, gt, k);
    ok = ok && lib->write_keys(gt) == 1;
    lib->free(gt);
    return ok;
}

}  // namespace

std::string geotiff_in_use() {
    // libgeotiff says its version only as it was built: 1710 for 1.7.1.
    const int v = LIBGEOTIFF_VERSION;
    return ", libgeotiff " + std::to_string(v / 1000) + "." + std::to_string(v / 100 % 10) + "." +
           std::to_string(v / 10 % 10);
}

std::optional<Georef> georef_of(TIFF* tif) {
    Georef g;
    if (!transform_of(tif, g.transform)) return std::nullopt;
    for (double v : g.transform)
        if (!std::isfinite(v)) return std::nullopt;
    // A grid without a key directory still lies where its transform says, in a CRS unnamed.
    std::uint16_t count = 0;
    std::uint16_t* directory = nullptr;
    if (TIFFGetField(tif, TIFFTAG_GEOKEYDIRECTORY, &count, &directory) != 1 || count < 4) return g;
    const GeoTiffLibrary* lib = geotiff();
    if (lib == nullptr) return std::nullopt;
    GTIF* gt = lib->new_ex(tif, silent, nullptr);
    if (gt == nullptr) return std::nullopt;
    auto crs = std::make_shared<GeoKeyDirectory>();
    int version[3] = {1, 1, 0}, keycount = 0;
    lib->directory_info(gt, version, &keycount);
    for (int i = 0; i < 3; ++i) crs->revision[i] = static_cast<std::uint16_t>(version[i]);
    crs->keys = keys_of(*lib, gt);
    crs->named = name_of(*lib, gt, crs->keys);
    lib->free(gt);
    for (const GeoKey& k : crs->keys)
        if (k.id == GTRasterTypeGeoKey && k.type == GeoKey::Type::shorts && !k.shorts.empty())
            g.pixel_is_point = k.shorts[0] == raster_pixel_is_point;
    g.crs = std::move(crs);
    return g;
}

#else

std::string geotiff_in_use() {
    return "";
}

std::optional<Georef> georef_of(TIFF*) {
    return std::nullopt;
}

#endif

namespace {

// The tags libtiff does not know that are read or written here, merged into
// each handle's at once. GDAL's nodata tag, a text of any length, as GDAL
// knows it: unknown, libtiff reads a text as an anonymous field and puts a
// missing NUL in place of its last character ("255" stored without one
// becomes "25"); known, it ends the text after it. The GeoTIFF tags, as
// libgeotiff's own tag extender defines them, so that libtiff reads them
// with their types before libgeotiff is loaded.
const TIFFFieldInfo added_fields[] = {
    {TIFFTAG_GDAL_NODATA, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoDataValue")},
#ifdef VELDR_GEOTIFF
    {TIFFTAG_GEOPIXELSCALE, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoPixelScale")},
    {TIFFTAG_GEOTIEPOINTS, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoTiePoints")},
    {TIFFTAG_GEOTRANSMATRIX, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoTransformationMatrix")},
    {TIFFTAG_GEOKEYDIRECTORY, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoKeyDirectory")},
    {TIFFTAG_GEODOUBLEPARAMS, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoDoubleParams")},
    {TIFFTAG_GEOASCIIPARAMS, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GeoASCIIParams")},
#endif
};

TIFFExtendProc next_extender = nullptr;

void extend(TIFF* tif) {
    TIFFMergeFieldInfo(tif, added_fields, sizeof added_fields / sizeof added_fields[0]);
    if (next_extender != nullptr) next_extender(tif);
}

}  // namespace

void know_added_tags() {
    static const bool known = [] {
        next_extender = TIFFSetTagExtender(extend);
        return true;
    }();
    (void)known;
}

bool tag_map_metadata(TIFF* tif, const ImageInfo& map) {
    if (map.resolution) {
        // Per centimetre, the unit nearest the per-metre figures the other formats hold.
        const bool tagged = TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER) == 1 &&
                            TIFFSetField(tif, TIFFTAG_XRESOLUTION, map.resolution->across / 100) == 1 &&
                            TIFFSetField(tif, TIFFTAG_YRESOLUTION, map.resolution->down / 100) == 1;
        if (!tagged) return false;
    }
#ifdef VELDR_GEOTIFF
    if (map.georef && !tag_georef(tif, *map.georef)) return false;
#endif
    return true;
}

}  // namespace veldr
