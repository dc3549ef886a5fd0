// make_national SIDE OUT.tif [TILE [sparse]]: writes a SIDE x SIDE land-cover
// raster, 8-bit class codes in flat regions of about 1500 pixels a side with
// wavy edges, as a tiled (TILE x TILE, 256 by default) Deflate GeoTIFF on a
// UTM grid (EPSG:32633, 10 m pixels). sparse: the land is a disc across half
// the raster's side, the sea around it nodata (0), and the tiles all sea are
// left out, as GDAL writes a sparse file (SPARSE_OK). The tiles are made and compressed on every core, a row of tiles
// at a time, so that a 100,000 x 100,000 raster takes under a minute and a few hundred megabytes of disk.
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double cell = 1500;  // cell: the regions' size in pixels

// The GeoTIFF tags, which libtiff does not know by itself.
const TIFFFieldInfo geotiff_tags[] = {
    {33550, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelPixelScaleTag")},
    {33922, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelTiepointTag")},
    {34735, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoKeyDirectoryTag")},
    {42113, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoDataTag")},
};

std::uint8_t class_of(std::uint32_t cx, std::uint32_t cy) {
    std::uint32_t h = cx * 0x9e3779b1u ^ (cy + 0x7f4a7c15u) * 0x85ebca6bu;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return static_cast<std::uint8_t>(10 + h % 12);  // a dozen classes
}

}  // namespace

int main(int argc, char** argv) {
    const bool sparse = argc == 5 && std::strcmp(argv[4], "sparse") == 0;
    if (argc < 3 || argc > 5 || (argc == 5 && !sparse)) {
        std::fprintf(stderr, "usage: make_national SIDE OUT.tif [TILE [sparse]]\n");
        return 2;
    }
    const auto side = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto tile = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 256u;
    TIFF* tif = TIFFOpen(argv[2], "w8");
    if (tif == nullptr || side < 2 || tile == 0 || tile % 16 != 0) return 1;
    TIFFMergeFieldInfo(tif, geotiff_tags, 4);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    const double scale[3] = {10, 10, 0};
    const double tie[6] = {0, 0, 0, 400000, 6000000, 0};
    // ProjectedCRS 32633, raster PixelIsArea, linear units metres.
    const std::uint16_t keys[] = {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633};
    TIFFSetField(tif, 33550, 3, scale);
    TIFFSetField(tif, 33922, 6, tie);
    TIFFSetField(tif, 34735, static_cast<int>(sizeof keys / sizeof keys[0]), keys);
    if (sparse) TIFFSetField(tif, 42113, "0");
    // The land's disc, in pixels: a tile wholly outside it is left out.
    const double centre = side / 2.0, radius = side / 4.0;
    const auto land = [&](double x, double y) {
        return !sparse || (x - centre) * (x - centre) + (y - centre) * (y - centre) <= radius * radius;
    };
    const auto tile_on_land = [&](std::uint32_t tx, std::uint32_t ty) {
        const double nx = std::clamp(centre, double(tx), double(tx + tile)),
                     ny = std::clamp(centre, double(ty), double(ty + tile));
        return land(nx, ny);
    };

    // Wavy edges: each row shifts the columns' cells, each column the rows'.
    std::vector<float> row_shift(side), column_shift(side);
    for (std::uint32_t i = 0; i < side; ++i) {
        row_shift[i] = static_cast<float>(60 * std::sin(i / 97.0) + 25 * std::sin(i / 23.0));
        column_shift[i] = static_cast<float>(60 * std::sin(i / 89.0) + 25 * std::sin(i / 31.0));
    }
    const std::uint32_t across = (side + tile - 1) / tile;
    std::vector<std::vector<std::uint8_t>> packed(across);
    std::vector<uLongf> sizes(across);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (std::uint32_t ty = 0; ty < side; ty += tile) {
        const auto make = [&](unsigned first) {
            std::vector<std::uint8_t> pixels(tile * tile);
            for (std::uint32_t t = first; t < across; t += threads) {
                const std::uint32_t tx = t * tile;
                sizes[t] = 0;
                if (!tile_on_land(tx, ty)) continue;
                for (std::uint32_t i = 0; i < tile; ++i)
                    for (std::uint32_t j = 0; j < tile; ++j) {
                        const std::uint32_t y = std::min(ty + i, side - 1), x = std::min(tx + j, side - 1);
                        const auto cx = static_cast<std::uint32_t>((x + 100 + row_shift[y]) / cell);
                        const auto cy = static_cast<std::uint32_t>((y + 100 + column_shift[x]) / cell);
                        pixels[i * tile + j] = land(x, y) ? class_of(cx, cy) : 0;
                    }
                packed[t].resize(compressBound(tile * tile));
                sizes[t] = static_cast<uLongf>(packed[t].size());
                compress2(packed[t].data(), &sizes[t], pixels.data(), tile * tile, 6);
            }
        };
        std::vector<std::thread> workers;
        for (unsigned k = 0; k < threads; ++k) workers.emplace_back(make, k);
        for (std::thread& w : workers) w.join();
        for (std::uint32_t t = 0; t < across; ++t)
            if (sizes[t] != 0 && TIFFWriteRawTile(tif, TIFFComputeTile(tif, t * tile, ty, 0, 0), packed[t].data(),
                                                  static_cast<tmsize_t>(sizes[t])) < 0)
                return 1;
    }
    TIFFClose(tif);
    return 0;
}
