#include "tiff/georef.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#ifdef VELDR_GEOTIFF
#include <geotiffio.h>
#include <xtiffio.h>
#endif

namespace veldr {

#ifdef VELDR_GEOTIFF
namespace {

// GTRasterTypeGeoKey's value for PixelIsPoint; PixelIsArea (1) is the default.
constexpr std::uint16_t raster_pixel_is_point = 2;

// libgeotiff reports a damaged directory on its own; the image stays readable without its georeferencing.
void silent(GTIF*, int, const char*, ...) {}

// A tag of doubles as libtiff holds it, with its count; empty where the tag is absent.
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
std::vector<GeoKey> keys_of(GTIF* gt) {
    std::vector<GeoKey> keys;
    for (int id = 1; id < 65535; ++id) {
        int size = 0;
        tagtype_t type = TYPE_UNKNOWN;
        const int count = GTIFKeyInfo(gt, static_cast<geokey_t>(id), &size, &type);
        if (count <= 0) continue;
        GeoKey k;
        k.id = static_cast<std::uint16_t>(id);
        if (type == TYPE_SHORT) {
            k.type = GeoKey::Type::shorts;
            k.shorts.resize(static_cast<std::size_t>(count));
            if (GTIFKeyGetSHORT(gt, static_cast<geokey_t>(id), k.shorts.data(), 0, count) != count) continue;
        } else if (type == TYPE_DOUBLE) {
            k.type = GeoKey::Type::doubles;
            k.doubles.resize(static_cast<std::size_t>(count));
            if (GTIFKeyGetDOUBLE(gt, static_cast<geokey_t>(id), k.doubles.data(), 0, count) != count) continue;
        } else if (type == TYPE_ASCII) {
            k.type = GeoKey::Type::ascii;
            std::vector<char> text(static_cast<std::size_t>(count) + 1, '\0');
            if (GTIFKeyGetASCII(gt, static_cast<geokey_t>(id), text.data(), count + 1) <= 0) continue;
            k.ascii = text.data();
        } else {
            continue;  // no other type is a key's
        }
        keys.push_back(std::move(k));
    }
    return keys;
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

bool set_key(GTIF* gt, const GeoKey& k) {
    const auto id = static_cast<geokey_t>(k.id);
    switch (k.type) {
        case GeoKey::Type::shorts:
            if (k.shorts.size() == 1) return GTIFKeySet(gt, id, TYPE_SHORT, 1, static_cast<int>(k.shorts[0])) == 1;
            return GTIFKeySet(gt, id, TYPE_SHORT, static_cast<int>(k.shorts.size()), k.shorts.data()) == 1;
        case GeoKey::Type::doubles:
            if (k.doubles.size() == 1) return GTIFKeySet(gt, id, TYPE_DOUBLE, 1, k.doubles[0]) == 1;
            return GTIFKeySet(gt, id, TYPE_DOUBLE, static_cast<int>(k.doubles.size()), k.doubles.data()) == 1;
        case GeoKey::Type::ascii:
            return GTIFKeySet(gt, id, TYPE_ASCII, 0, k.ascii.c_str()) == 1;
    }
    return false;
}

bool tag_georef(TIFF* tif, const Georef& g) {
    if (!tag_transform(tif, g.transform)) return false;
    GTIF* gt = GTIFNewEx(tif, silent, nullptr);
    if (gt == nullptr) return false;
    bool ok = GTIFSetVersionNumbers(gt, g.key_revision[0], g.key_revision[1], g.key_revision[2]) == 1;
    for (const GeoKey& k : g.keys) ok = ok && set_key(gt, k);
    ok = ok && GTIFWriteKeys(gt) == 1;
    GTIFFree(gt);
    return ok;
}

}  // namespace

std::string geotiff_in_use() {
    // libgeotiff says its version only as it was built: 1710 for 1.7.1.
    const int v = LIBGEOTIFF_VERSION;
    return ", libgeotiff " + std::to_string(v / 1000) + "." + std::to_string(v / 100 % 10) + "." +
           std::to_string(v / 10 % 10);
}

void know_geotiff_tags() {
    static const bool known = [] {
        XTIFFInitialize();
        return true;
    }();
    (void)known;
}

std::optional<Georef> georef_of(TIFF* tif) {
    std::uint16_t count = 0;
    std::uint16_t* directory = nullptr;
    if (TIFFGetField(tif, TIFFTAG_GEOKEYDIRECTORY, &count, &directory) != 1 || count < 4) return std::nullopt;
    Georef g;
    if (!transform_of(tif, g.transform)) return std::nullopt;
    for (double v : g.transform)
        if (!std::isfinite(v)) return std::nullopt;
    GTIF* gt = GTIFNewEx(tif, silent, nullptr);
    if (gt == nullptr) return std::nullopt;
    int version[3] = {1, 1, 0}, keycount = 0;
    GTIFDirectoryInfo(gt, version, &keycount);
    for (int i = 0; i < 3; ++i) g.key_revision[i] = static_cast<std::uint16_t>(version[i]);
    g.keys = keys_of(gt);
    GTIFFree(gt);
    for (const GeoKey& k : g.keys)
        if (k.id == GTRasterTypeGeoKey && k.type == GeoKey::Type::shorts && !k.shorts.empty())
            g.pixel_is_point = k.shorts[0] == raster_pixel_is_point;
    return g;
}

#else

std::string geotiff_in_use() {
    return "";
}

void know_geotiff_tags() {}

std::optional<Georef> georef_of(TIFF*) {
    return std::nullopt;
}

#endif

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
