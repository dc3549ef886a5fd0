// The TIFF writer's shared state: the levels of a page being made, their
// layout, and libtiff's handle on the output, shared by the writer of the
// map's strips and tiles (writer.cpp) and of its overviews and the
// cloud-optimized layout (overviews.cpp).
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "core/image.hpp"
#include "core/limits.hpp"
#include "core/rows.hpp"
#include "deflate/pool.hpp"
#include "tiff/client_io.hpp"
#include "tiff/tiff.hpp"

namespace veldr {

// Layout: how one page, or one level of a cloud-optimized file, is stored.
struct Layout {
    std::uint32_t width = 0;      // width: pixels in a row
    std::uint32_t height = 0;     // height: rows
    std::uint32_t tile = 0;       // tile: the tiles' side, 0 for strips
    std::uint32_t band_rows = 0;  // band_rows: rows in a strip, or in a row of tiles
    std::size_t stored_row = 0;   // stored_row: bytes of one row of a strip or of a tile, as stored

    std::uint32_t across() const { return tile == 0 ? 1 : (width + tile - 1) / tile; }
    std::uint32_t bands() const { return (height + band_rows - 1) / band_rows; }
    std::size_t piece_bytes() const { return stored_row * band_rows; }
    // The bytes of a strip or tile that are held to be compressed: a tile's
    // rows past the map's edges are padding, compressed without being held.
    std::size_t held_bytes(unsigned bits) const {
        if (tile == 0) return piece_bytes();
        const std::size_t used = (std::size_t{std::min(tile, width)} * bits + 7) / 8;
        return used * std::min(band_rows, height);
    }
};

// How a page, or a level, of width x height pixels of bits each is stored, in tiles of tile or in strips where it is 0.
Layout layout_of(std::uint32_t width, std::uint32_t height, unsigned bits, std::uint32_t tile);

// The sizes of a map's levels: the map, then each overview half the one
// before (rounded up), down to the first that fits in one tile.
std::vector<std::pair<std::uint32_t, std::uint32_t>> level_sizes(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t tile, bool overviews);

// TileCut: where a tile's rows lie in its row of tiles, handed to the pool
// with the tile so that the thread compressing it cuts it out. A strip's
// rows are in the piece already: its band is null.
struct TileCut {
    const std::uint8_t* band = nullptr;  // band: the row of tiles' first row, or null
    std::size_t row_bytes = 0;           // row_bytes: bytes between the starts of its rows
    std::size_t from = 0;                // from: the tile's first byte in each row
    std::size_t used = 0;                // used: the bytes of a row of the tile held, each row's first in the piece
    std::uint32_t rows = 0;              // rows: rows of the tile held
    std::uint32_t pixels = 0;            // pixels: pixels across the tile within the map
    bool spread = false;                 // spread: the rows hold a bit a pixel, the tile a byte
};

// Level: one page, or one level of a cloud-optimized file, as its rows are
// made. The rows of a row of tiles wait a byte a pixel where that takes at most
// max_byte_band, to be cut into tiles as they stand; otherwise, as map
// pixels are 0 or 255, packed a bit a pixel (as 1-bit rows always are), an
// eighth of the memory. The tiles are cut on the threads that compress them,
// so a row of tiles stays until its every tile is out, while the next ones
// are filled in the other bands of a ring.
struct Level {
    Layout layout;                       // layout: how it is stored
    bool bytes = false;                  // bytes: band holds a byte a pixel, rows made in it; else bits
    std::size_t band_row_bytes = 0;      // band_row_bytes: bytes of a row in band
    std::size_t band_bytes = 0;          // band_bytes: bytes of one row of tiles in band
    std::vector<std::uint8_t> row;       // row: the row being made, a byte a pixel, where not made in place
    std::vector<std::uint8_t> band;      // band: tiled, a ring of rows of tiles, one of them being filled
    std::vector<std::uint64_t> handed;   // handed: for each row of tiles in band, the pieces handed in with its last
    std::uint32_t filling = 0;           // filling: the row of tiles in band being filled
    std::uint32_t in_band = 0;           // in_band: rows in the strip or row of tiles being filled
    std::uint32_t rows_done = 0;         // rows_done: rows made so far
    bool half_made = false;              // half_made: an overview's row holds the first of its two finer rows
    std::uint32_t given = 0;             // given: strips or tiles compressed and given out so far
    std::vector<std::uint64_t> offsets;  // offsets: cloud-optimized, where each tile lies in the spill file
    std::vector<std::uint64_t> counts;   // counts: cloud-optimized, each tile's bytes

    std::uint8_t* band_row(std::uint32_t i) {
        return band.data() + filling * band_bytes + std::size_t{i} * band_row_bytes;
    }
    // Where the row being made lies: in the band, or in row to be packed.
    std::uint8_t* making() { return bytes ? band_row(in_band) : row.data(); }
};

// Encoder: libtiff's handle, the output's descriptor, the levels being made
// and their strips or tiles compressed by a pool of threads. A
// cloud-optimized file's tiles are spilled to a temporary file as they are
// compressed, and laid out once every level is known: directories first,
// then the smallest overview's tiles, the map's last.
struct TiffWriter::Encoder {
    OutputHandle handle;               // handle: the output as libtiff writes it
    TIFF* tif = nullptr;               // tif: libtiff's handle
    unsigned threads = 1;              // threads: the most threads compressing at once
    unsigned bits = 8;                 // bits: bits of a stored pixel, 8 or 1
    MapRequest request;                // request: the layout asked for
    bool big = false;                  // big: the file is a BigTIFF
    std::vector<Level> levels;         // levels: the page, then its overviews
    bool direct = false;               // direct: 8-bit strips, whose rows are made in the pool's pieces themselves
    std::size_t piece_bytes = 0;       // piece_bytes: the largest piece the pool takes
    unsigned pool_workers = 0;         // pool_workers: the pieces the pool compresses at once, 0 where the caller does
    std::optional<DeflatePool> pool;   // pool: compresses strips and tiles, each a zlib stream
    std::vector<std::uint8_t> ring;    // ring: the level of each piece in flight and the one being filled, in order
    std::uint64_t ring_in = 0;         // ring_in: pieces handed in
    std::uint64_t ring_out = 0;        // ring_out: pieces given out
    std::FILE* spill = nullptr;        // spill: cloud-optimized, the compressed tiles until they are laid out
    std::uint64_t spilled = 0;         // spilled: bytes in spill
    std::atomic<bool> spill_failed{};  // spill_failed: spill could not be made, written or read back
    bool ok = true;                    // ok: every row so far was written
    ImageInfo carried;                 // carried: the map's resolution and georeferencing, tagged on each page
    DeflateSetting coding{};           // coding: how its strips and tiles are deflated

    ~Encoder() {
        pool.reset();  // no strip is written once the file is closed
        if (tif != nullptr) TIFFClose(tif);
        if (spill != nullptr) std::fclose(spill);
    }
    // The page: its layout, its tags, its rows (writer.cpp).
    void lay_out(std::uint32_t width, std::uint32_t height);
    void ready_band(Level& v, std::size_t per_task, unsigned workers);
    bool tag(const Layout& l, bool overview);
    bool take(const std::uint8_t* data, std::size_t n);
    bool write_raw(const Layout& l, std::uint32_t index, const std::uint8_t* data, std::size_t n);
    void submit(const DeflatePool::Padded& piece, std::size_t level, const TileCut& cut);
    void give_band(std::size_t level);
    void row_made(std::size_t level);
    // Its overviews and the cloud-optimized layout (overviews.cpp).
    void feed(std::size_t level, const std::uint8_t* finer);
    void end_overviews();
    bool start_spill();
    bool spill_tile(Level& v, std::uint32_t index, const std::uint8_t* data, std::size_t n);
    bool lay_out_cloud_optimized();
};

}  // namespace veldr
