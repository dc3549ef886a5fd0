#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/unpack.hpp"
#include "tiff/encoder.hpp"
#include "tiff/georef.hpp"

namespace veldr {

namespace {

// The tiles' side where a map is tiled (bounds::min_tiled_side) and no other side is asked.
constexpr std::uint32_t tile_side = 256;
// The most a row of 8-bit tiles takes held a byte a pixel, and the widest
// map held so (maps up to 65536 pixels wide in tiles of 256); a wider one is
// held a bit a pixel, each row packed by the caller (at 63,245 pixels wide
// packing cost the caller 12 % of its time).
constexpr std::size_t max_byte_band = std::size_t{16} << 20;
constexpr std::uint32_t max_byte_width = 65536;
// Strips of about this many bytes: small enough to stream, large enough to compress well.
constexpr std::size_t strip_bytes = std::size_t{256} << 10;
// GDAL's BIGTIFF=IF_SAFER: BigTIFF once the pixels, a byte each, pass this many bytes.
constexpr double safer_bytes = 2000000000.0;

// The tiles' side of a map of width x height, or 0 for strips.
std::uint32_t tiles_for(std::uint32_t width, std::uint32_t height, const MapRequest& request) {
    if (request.tile != 0) return request.tile;
    if (request.overviews) return tile_side;
    const std::size_t band = std::size_t{std::min(tile_side, height)} * ((std::size_t{width} + 7) / 8);
    const bool long_side = width >= bounds::min_tiled_side || height >= bounds::min_tiled_side;
    return long_side && band <= bounds::max_chosen_tile_band ? tile_side : 0;
}

// n map pixels (0 or 255) from packed bits, high bits first, eight at a time
// through a table of each byte's eight pixels.
void spread_bits(const std::uint8_t* packed, std::uint8_t* dst, std::size_t n) {
    static const auto table = [] {
        std::array<std::array<std::uint8_t, 8>, 256> t{};
        for (unsigned byte = 0; byte < 256; ++byte)
            for (unsigned b = 0; b < 8; ++b) t[byte][b] = (byte >> (7 - b) & 1) != 0 ? 255 : 0;
        return t;
    }();
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) std::memcpy(dst + j, table[packed[j / 8]].data(), 8);
    for (; j < n; ++j) dst[j] = table[packed[j / 8]][j % 8];
}

// Tiles are compressed a few to a task, about this many bytes of them: a
// task a tile woke a thread for every 64 KB.
constexpr std::size_t task_bytes = std::size_t{256} << 10;
// The map's ring of rows of tiles holds at most this many bytes, or two
// rows of tiles; an overview's, whose rows come two, four or more times
// slower, always two.
constexpr std::size_t ring_bytes = std::size_t{4} << 20;

// The tile of cut, into piece.
void cut_tile(std::uint8_t* piece, const std::uint8_t* context) {
    TileCut cut;
    std::memcpy(&cut, context, sizeof cut);
    if (cut.band == nullptr) return;
    for (std::uint32_t i = 0; i < cut.rows; ++i) {
        const std::uint8_t* src = cut.band + i * cut.row_bytes + cut.from;
        std::uint8_t* dst = piece + std::size_t{i} * cut.used;
        if (cut.spread)
            spread_bits(src, dst, cut.pixels);
        else
            std::memcpy(dst, src, cut.used);
    }
}

// How many tiles one task of the pool compresses: about task_bytes of
// them, from one row of tiles.
std::size_t tiles_per_task(const Layout& l, std::size_t piece_bytes, unsigned workers) {
    if (l.tile == 0 || workers == 0) return 1;
    const std::size_t by_bytes = task_bytes / std::max<std::size_t>(1, piece_bytes);
    return std::max<std::size_t>(1, std::min<std::size_t>(by_bytes, l.across()));
}

}  // namespace

Layout layout_of(std::uint32_t width, std::uint32_t height, unsigned bits, std::uint32_t tile) {
    Layout l;
    l.width = width;
    l.height = height;
    l.tile = tile;
    if (tile != 0) {
        l.band_rows = tile;
        l.stored_row = (std::size_t{tile} * bits + 7) / 8;
    } else {
        l.stored_row = (std::size_t{width} * bits + 7) / 8;
        l.band_rows = static_cast<std::uint32_t>(std::min<std::size_t>(
            height, std::max<std::size_t>(1, strip_bytes / std::max<std::size_t>(1, l.stored_row))));
    }
    return l;
}

// Level 3 with the default strategy: against level 1 up to 7 % smaller and
// 4 to 8 % faster to read with libtiff on the bench's sparse, medium and
// dense maps, written as fast within the noise. The run-length strategy
// makes the 8-bit tiles of some maps smaller (0.59 against 1.52 MB on the
// 16000 x 16000 map's), but inflates a byte at a time (0.43 GB/s in zlib)
// and made the dense map 34 MB against 2.5: readers come first.
DeflateSetting tiff_map_deflate() {
    return {3, Z_DEFAULT_STRATEGY};
}

bool writes_bigtiff(const ImageInfo& map, const MapRequest& request) {
    if (request.big_offsets) return true;
    const std::uint32_t tile = tiles_for(map.width, map.height, request);
    double bytes = 0;
    for (const auto& [w, h] : level_sizes(map.width, map.height, tile, request.overviews)) {
        const Layout l = layout_of(w, h, 8, tile);
        bytes += tile == 0 ? double(w) * h : double(l.across()) * l.bands() * tile * tile;
    }
    return bytes * std::max<std::uint32_t>(1, map.pages) > safer_bytes;
}

// Lays out a page of width x height pixels, and its overviews where asked,
// and readies a pool whose pieces hold their strips or tiles.
void TiffWriter::Encoder::lay_out(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t tile = tiles_for(width, height, request);
    levels.clear();
    std::size_t bytes = 0, pieces = 0;
    for (const auto& [w, h] : level_sizes(width, height, tile, request.overviews)) {
        Level v;
        v.layout = layout_of(w, h, bits, tile);
        bytes = std::max(bytes, v.layout.held_bytes(bits));
        pieces += std::size_t{v.layout.across()} * v.layout.bands();
        levels.push_back(std::move(v));
    }
    direct = tile == 0 && bits == 8 && levels.size() == 1;
    // A page of one strip or tile is compressed on the calling thread: handed
    // to a worker, it would wait on it, two thread switches a page for
    // nothing, and a stack of tiny pages took twice as long on all cores as on one.
    const unsigned workers = threads > 1 && pieces > 1 ? threads : 0;
    const std::size_t per_task = tiles_per_task(levels[0].layout, bytes, workers);
    for (Level& v : levels) ready_band(v, &v == &levels[0] ? per_task : 0, workers);
    if (pool && bytes <= piece_bytes && workers <= pool_workers) return;
    pool.reset();
    piece_bytes = bytes;
    pool_workers = workers;
    pool.emplace(bytes, workers, DeflatePool::Framing::zlib_stream, coding, per_task);
    ring.assign(pool->pieces_held() + 1, 0);
    pool->set_output(
        [this](const std::uint8_t* data, std::size_t n, std::uint32_t, std::size_t) { return take(data, n); });
    pool->set_prepare([](std::uint8_t* data, std::size_t, const std::uint8_t* cut) { cut_tile(data, cut); },
                      sizeof(TileCut));
}

// How a level's rows wait: a byte or a bit a pixel, and for tiles, in a
// ring of rows of tiles deep enough that the pool's pieces of per_task
// tiles keep its workers busy while the next row of tiles is made (two
// where per_task is 0).
void TiffWriter::Encoder::ready_band(Level& v, std::size_t per_task, unsigned workers) {
    const Layout& l = v.layout;
    const std::size_t band_rows = std::min(l.band_rows, l.height);
    v.bytes =
        l.tile != 0 && bits == 8 && l.width <= max_byte_width && band_rows * std::size_t{l.width} <= max_byte_band;
    v.band_row_bytes = v.bytes ? l.width : (std::size_t{l.width} + 7) / 8;
    v.band_bytes = band_rows * v.band_row_bytes;
    if (!direct && !v.bytes) v.row.resize(l.width);
    if (request.overviews) {
        const std::size_t tiles = std::size_t{l.across()} * l.bands();
        v.offsets.resize(tiles);
        v.counts.resize(tiles);
    }
    if (l.tile == 0) return;
    const std::size_t in_flight = 2 * std::size_t{std::max(workers, 1u)} * per_task;
    const std::size_t wanted = (in_flight + l.across() - 1) / l.across() + 1;
    const std::size_t fit = ring_bytes / std::max<std::size_t>(1, v.band_bytes);
    const std::size_t held = std::max<std::size_t>(2, std::min(wanted, fit));
    v.handed.assign(l.bands() > 1 ? held : 1, 0);
    v.band.resize(v.handed.size() * v.band_bytes);
}

// The tags of a page, or of one of its overviews, the same on every page.
bool TiffWriter::Encoder::tag(const Layout& l, bool overview) {
    bool tagged = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (bits == 1) {
        // Bilevel, 0 white, as the map's 0 is.
        tagged = tagged && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    } else {
        std::vector<std::uint16_t> map(256);
        for (int i = 0; i < 256; ++i) map[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((255 - i) * 257);
        tagged = tagged && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE) &&
                 TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    if (overview) tagged = tagged && TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    if (l.tile != 0)
        tagged =
            tagged && TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile) && TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
    else
        tagged = tagged && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.band_rows);
    // The map's place on the earth and its resolution go on its own directory, not on an overview's.
    if (!overview) tagged = tagged && tag_map_metadata(tif, carried);
    return tagged;
}

// A compressed strip or tile, given out in the order handed in: into the
// file, or for a cloud-optimized file to the spill file.
bool TiffWriter::Encoder::take(const std::uint8_t* data, std::size_t n) {
    Level& v = levels[ring[ring_out++ % ring.size()]];
    const std::uint32_t index = v.given++;
    if (spill != nullptr) return spill_tile(v, index, data, n);
    return write_raw(v.layout, index, data, n);
}

// Writes strip or tile index of a level laid out as l, n bytes compressed, into the file.
bool TiffWriter::Encoder::write_raw(const Layout& l, std::uint32_t index, const std::uint8_t* data, std::size_t n) {
    handle.pixels = true;
    auto* bytes = const_cast<std::uint8_t*>(data);
    const auto size = static_cast<tmsize_t>(n);
    const bool written =
        (l.tile != 0 ? TIFFWriteRawTile(tif, index, bytes, size) : TIFFWriteRawStrip(tif, index, bytes, size)) == size;
    handle.pixels = false;
    return written && handle.ok;
}

void TiffWriter::Encoder::submit(const DeflatePool::Padded& piece, std::size_t level, const TileCut& cut) {
    ring[ring_in++ % ring.size()] = static_cast<std::uint8_t>(level);
    std::memcpy(pool->context(), &cut, sizeof cut);
    ok = pool->submit(piece, false) && ok;
}

// The strip or row of tiles of a level, whole or the last, leaves: a row of
// tiles handed over whole, each tile cut out, padded with 0 past the map,
// by the thread that compresses it. The next row of tiles is made in the
// ring's next band once every tile cut from it before is out.
void TiffWriter::Encoder::give_band(std::size_t level) {
    Level& v = levels[level];
    const Layout& l = v.layout;
    if (l.tile == 0) {
        submit(DeflatePool::Padded{1, v.in_band * l.stored_row, 0, 0}, level, TileCut{});
        v.in_band = 0;
        return;
    }
    TileCut cut;
    cut.band = v.band_row(0);
    cut.row_bytes = v.band_row_bytes;
    cut.rows = v.in_band;
    cut.spread = !v.bytes && bits == 8;
    for (std::uint32_t x = 0; x < l.width; x += l.tile) {
        cut.pixels = std::min(l.tile, l.width - x);
        cut.used = bits == 1 ? (std::size_t{cut.pixels} + 7) / 8 : cut.pixels;
        cut.from = v.bytes ? x : x / 8;  // a tile starts on a multiple of 16
        // A tile past the map's right or bottom edge is padded with 0, compressed without being held.
        submit(DeflatePool::Padded{v.in_band, cut.used, l.stored_row - cut.used,
                                   std::size_t{l.tile - v.in_band} * l.stored_row},
               level, cut);
    }
    pool->hand_over();
    v.handed[v.filling] = pool->handed_in();
    v.filling = (v.filling + 1) % static_cast<std::uint32_t>(v.handed.size());
    ok = pool->give_out(v.handed[v.filling]) && ok;
    v.in_band = 0;
}

// The row being made of a level is done: it takes its place in the strip or
// row of tiles, goes on to the next overview, and a full or last band leaves.
void TiffWriter::Encoder::row_made(std::size_t level) {
    Level& v = levels[level];
    const Layout& l = v.layout;
    const std::uint8_t* made = v.making();
    if (l.tile != 0 && !v.bytes)
        pack_bits(made, v.band_row(v.in_band), l.width);
    else if (l.tile == 0 && !direct)
        pack_bits(made, pool->piece() + std::size_t{v.in_band} * l.stored_row, l.width);
    ++v.in_band;
    ++v.rows_done;
    if (level + 1 < levels.size()) feed(level + 1, made);
    if (v.in_band == l.band_rows || v.rows_done == l.height) give_band(level);
}

namespace {

// The description of a plain 8-bit map of width x height.
ImageInfo plain_map(std::uint32_t width, std::uint32_t height) {
    ImageInfo map;
    map.width = width;
    map.height = height;
    return map;
}

}  // namespace

TiffWriter::TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads)
    : TiffWriter(plain_map(width, height), MapRequest{}, threads, tiff_map_deflate()) {}

TiffWriter::TiffWriter(std::uint32_t width, std::uint32_t height, unsigned threads, DeflateSetting coding)
    : TiffWriter(plain_map(width, height), MapRequest{}, threads, coding) {}

TiffWriter::TiffWriter(const ImageInfo& map, const MapRequest& request, unsigned threads, DeflateSetting coding)
    : e_(std::make_unique<Encoder>()) {
    Encoder& e = *e_;
    e.threads = threads;
    e.coding = coding;
    e.carried = map;
    e.bits = map.bits == 1 ? 1 : 8;
    e.request = request;
    e.big = writes_bigtiff(map, request);
    e.lay_out(map.width, map.height);
}

TiffWriter::~TiffWriter() = default;

bool TiffWriter::start(ByteSink& sink) {
    quiet();
    know_added_tags();
    Encoder& e = *e_;
    if (!sink.seekable()) return e.ok = false;
    e.handle.sink = &sink;
    if (e.request.overviews) return e.ok = e.start_spill();  // the file is laid out at the end
    e.tif = open_output(e.handle, e.big);
    if (e.tif == nullptr) return e.ok = false;
    return e.ok = e.tag(e.levels[0].layout, false);
}

bool TiffWriter::next_page(const ImageInfo& page) {
    Encoder& e = *e_;
    const Level& v = e.levels[0];
    if (!e.ok || e.tif == nullptr || e.spill != nullptr || v.rows_done != v.layout.height || page.width == 0 ||
        page.height == 0)
        return e.ok = false;
    // Every strip of the page ends in the file before its directory does.
    if (!e.pool->finish() || TIFFWriteDirectory(e.tif) != 1 || !e.handle.ok) return e.ok = false;
    e.lay_out(page.width, page.height);
    e.carried = page;
    return e.ok = e.tag(e.levels[0].layout, false);
}

std::uint8_t* TiffWriter::row() {
    Encoder& e = *e_;
    Level& v = e.levels[0];
    if (e.direct) return e.pool->piece() + std::size_t{v.in_band} * v.layout.width;
    return v.making();
}

void TiffWriter::put() {
    Encoder& e = *e_;
    if (!e.ok || e.levels[0].rows_done == e.levels[0].layout.height) return;
    e.row_made(0);
}

bool TiffWriter::ok() const {
    return e_->ok;
}

Outcome TiffWriter::failure() const {
    return e_->spill_failed ? Outcome::temporary_failed : Outcome::write_failed;
}

bool TiffWriter::finish() {
    Encoder& e = *e_;
    if (!e.ok || e.levels[0].rows_done != e.levels[0].layout.height) return false;
    e.end_overviews();
    if (!e.ok || !e.pool->finish()) return false;
    if (e.spill != nullptr && !e.lay_out_cloud_optimized()) return false;
    const bool flushed = TIFFFlush(e.tif) == 1;
    TIFFClose(e.tif);
    e.tif = nullptr;
    return flushed && e.handle.ok;
}

std::unique_ptr<MapWriter> tiff_writer(const ImageInfo& map, const MapRequest& request, unsigned threads) {
    return std::make_unique<TiffWriter>(map, request, threads);
}

}  // namespace veldr
