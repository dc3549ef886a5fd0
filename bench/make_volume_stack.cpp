// make_volume_stack DEPTH SIDE OUT.tif: writes a DEPTH x SIDE x SIDE volume of
// 32-bit cell labels, a page a slice, as a tiled (256 x 256) Deflate BigTIFF
// stack, the way a 3-D segmentation of a large tissue section is stored:
// cells about 200 voxels across in each slice and 12 slices deep, with wavy
// walls, so that a map slice has borders of both kinds, within a slice and
// between slices. The tiles are made and compressed on every core, a row of
// tiles at a time.
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t tile = 256;
constexpr double across_cell = 200;  // across_cell: a cell's size within a slice, in voxels
constexpr double deep_cell = 12;     // deep_cell: a cell's depth, in slices

std::uint32_t label_of(std::uint32_t cx, std::uint32_t cy, std::uint32_t cz) {
    std::uint32_t h = cx * 0x9e3779b1u ^ (cy + 0x7f4a7c15u) * 0x85ebca6bu ^ (cz + 0x165667b1u) * 0xc2b2ae35u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_volume_stack DEPTH SIDE OUT.tif\n");
        return 2;
    }
    const auto depth = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto side = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    TIFF* tif = TIFFOpen(argv[3], "w8");
    if (tif == nullptr || side < 2 || depth < 1) return 1;
    // Wavy walls: each row shifts the columns' cells, each column the rows', each slice both.
    std::vector<float> row_shift(side), column_shift(side);
    for (std::uint32_t i = 0; i < side; ++i) {
        row_shift[i] = static_cast<float>(20 * std::sin(i / 37.0) + 8 * std::sin(i / 11.0));
        column_shift[i] = static_cast<float>(20 * std::sin(i / 41.0) + 8 * std::sin(i / 13.0));
    }
    const std::uint32_t tiles_across = (side + tile - 1) / tile;
    std::vector<std::vector<std::uint8_t>> packed(tiles_across);
    std::vector<uLongf> sizes(tiles_across);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (std::uint32_t z = 0; z < depth; ++z) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
        const double slice_shift = 30 * std::sin(z / 5.0);
        for (std::uint32_t ty = 0; ty < side; ty += tile) {
            const auto make = [&](unsigned first) {
                std::vector<std::uint32_t> voxels(tile * tile);
                for (std::uint32_t t = first; t < tiles_across; t += threads) {
                    const std::uint32_t tx = t * tile;
                    for (std::uint32_t i = 0; i < tile; ++i)
                        for (std::uint32_t j = 0; j < tile; ++j) {
                            const std::uint32_t y = std::min(ty + i, side - 1), x = std::min(tx + j, side - 1);
                            const auto cx =
                                static_cast<std::uint32_t>((x + 100 + row_shift[y] + slice_shift) / across_cell);
                            const auto cy = static_cast<std::uint32_t>((y + 100 + column_shift[x]) / across_cell);
                            const auto cz =
                                static_cast<std::uint32_t>((z + 4 + (row_shift[x] + column_shift[y]) / 10) / deep_cell);
                            voxels[i * tile + j] = label_of(cx, cy, cz);
                        }
                    const uLong bytes = tile * tile * sizeof(std::uint32_t);
                    packed[t].resize(compressBound(bytes));
                    sizes[t] = static_cast<uLongf>(packed[t].size());
                    compress2(packed[t].data(), &sizes[t], reinterpret_cast<const Bytef*>(voxels.data()), bytes, 6);
                }
            };
            std::vector<std::thread> workers;
            for (unsigned k = 0; k < threads; ++k) workers.emplace_back(make, k);
            for (std::thread& w : workers) w.join();
            for (std::uint32_t t = 0; t < tiles_across; ++t)
                if (TIFFWriteRawTile(tif, TIFFComputeTile(tif, t * tile, ty, 0, 0), packed[t].data(),
                                     static_cast<tmsize_t>(sizes[t])) < 0)
                    return 1;
        }
        if (TIFFWriteDirectory(tif) != 1) return 1;
    }
    TIFFClose(tif);
    return 0;
}
