// Every bound the program keeps, in one place. A few bytes of input can
// declare any size (a compressed image, a header arriving through a pipe),
// so what an input may make the program write, hold and do is bounded here;
// an uncompressed regular file is bounded by its own size instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace veldr {

namespace bounds {

// max_pixels: the largest image accepted where the file's size bounds
// nothing, each row counted as its width or its padded output row,
// whichever is more: 256 MiB of output, and as bounded a run however narrow
// the rows (16384 x 16384).
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 28;
// max_row_width: the widest row accepted from such an input; the row pass
// holds three rows, so this bounds its memory (48 MiB).
constexpr std::uint32_t max_row_width = std::uint32_t{1} << 24;
// max_codec_row_width: the widest row of a compressed input, or of any input
// for a compressed map: the codec libraries and the compressors hold rows of
// their own, so the rows may be half as wide.
constexpr std::uint32_t max_codec_row_width = max_row_width / 2;
// pixels_per_input_byte: how many pixels a compressed image may declare for
// every byte of its file beyond max_pixels. Deflate cannot pack more than
// about 1032 pixels into a byte, so a real land-cover raster of 10^10
// pixels passes, while a few KB can make at most max_pixels.
constexpr std::uint64_t pixels_per_input_byte = 1024;
// max_turned_pixels: the largest map held in memory, one bit a pixel (16 MiB),
// to be written top row first from rows that come bottom first and cannot
// be read backwards (RLE8, a stream).
constexpr std::uint64_t max_turned_pixels = std::uint64_t{1} << 27;
// max_band_bytes: the largest strip, or row of tiles, of a TIFF held at a
// time, whatever the file's size: a sparse file of a few KB can name a strip
// of any size. Real files' strips are a few KB to a few MB (libtiff cuts a
// single uncompressed strip into small ones as it reads), so a row of 512-row
// tiles 100000 pixels wide still fits.
constexpr std::uint64_t max_band_bytes = std::uint64_t{64} << 20;
// max_tiff_allocation: the most libtiff may hold in one piece for an input:
// one strip's or tile's compressed bytes, which it reads whole before
// decoding them (each byte count is checked against this before anything is
// read, since libtiff 4.5 counts that buffer in no bound of its own), and
// every allocation it makes through its own allocator (its open option).
// Incompressible data comes out a little larger than it went in, and
// PixarLog holds two bytes a pixel, hence twice a band. A byte count that
// points into a sparse file's hole is refused before any of it is read.
constexpr std::uint64_t max_tiff_allocation = 2 * max_band_bytes;
// max_loose_tile_side: how long a tile side may be beyond its image's side
// rounded up to a multiple of 16. Writers use one tile size whatever the
// image (tiffcp and GDAL 256, cloud-optimised GeoTIFF 512, a few 1024), so a
// small image may lie in one tile larger than itself; a tile reaching
// further is decoded whole for pixels no row uses (tiles of 2^26 x 1 on a
// 16-pixel-wide image took 35 s for a 97 KB file).
constexpr std::uint32_t max_loose_tile_side = 1024;
// max_interlaced_bytes: the most an interlaced PNG, which spreads every row
// over the whole file and so is decoded whole, may take in memory.
constexpr std::uint64_t max_interlaced_bytes = std::uint64_t{64} << 20;
// max_text_chunk, max_chunk: the most a compressed chunk of a PNG (zTXt,
// iTXt, iCCP) may expand to, and the most the chunks libspng keeps in memory
// (text, a profile, sPLT, eXIf) may take together: a few KB of zlib data can
// expand to any size.
constexpr std::size_t max_text_chunk = std::size_t{1} << 24;
constexpr std::size_t max_chunk = std::size_t{1} << 26;
// max_kept_chunks: the most text, sPLT and eXIf chunks a PNG may hold.
// libspng keeps each of them in memory until the end, so a file of tiny
// chunks would cost memory and time out of all proportion to its image; real
// files hold a handful, and this is libspng's own default.
constexpr std::uint32_t max_kept_chunks = 1000;
// max_header_bytes: the longest text header (PGM, with its comments) read
// before the pixels; endless header text from a pipe ends there.
constexpr std::size_t max_header_bytes = std::size_t{1} << 16;
// max_threads: the most threads a run uses; past eight the memory bus is full
// and more threads gain nothing.
constexpr unsigned max_threads = 8;
// max_decoding_threads: the most threads that decode bands of rows (a TIFF's
// strips or tiles), each its own: decoding keeps cores busy rather than the
// memory bus, so they gain past eight (tiled and strips of Deflate 5-12 %
// faster on 15 cores than on 8).
constexpr unsigned max_decoding_threads = 16;
// max_band_buffers: what the threads of a banded run may hold together in
// rows; very wide rows get fewer threads.
constexpr std::uint64_t max_band_buffers = std::uint64_t{64} << 20;
// min_banded_input: the smallest stored input worth bands on several
// threads; below it, starting threads and mapping cost more than they save.
constexpr std::uint64_t min_banded_input = std::uint64_t{32} << 20;
// max_pieces_in_flight: the bytes of map rows, with what they compress into,
// that the compressing threads may hold together.
constexpr std::size_t max_pieces_in_flight = std::size_t{16} << 20;
// min_tiled_side: a map this long on a side or longer is tiled where its
// format has tiles and none are asked for; max_chosen_tile_band: the most a
// row of such tiles, held a bit a pixel, may take (tiles of 256: maps up to
// 262144 pixels wide); a wider map stays in strips.
constexpr std::uint32_t min_tiled_side = 2048;
constexpr std::size_t max_chosen_tile_band = std::size_t{8} << 20;

}  // namespace bounds

// Limits: the bounds of one run. The defaults are the program's; tests and
// the fuzz target set smaller ones to reach every bound quickly.
struct Limits {
    std::uint64_t max_pixels = bounds::max_pixels;                      // max_pixels: see bounds
    std::uint32_t max_row_width = bounds::max_row_width;                // max_row_width: see bounds
    std::uint64_t max_turned_pixels = bounds::max_turned_pixels;        // max_turned_pixels: see bounds
    std::uint64_t max_band_bytes = bounds::max_band_bytes;              // max_band_bytes: see bounds
    std::uint64_t max_tiff_allocation = bounds::max_tiff_allocation;    // max_tiff_allocation: see bounds
    std::uint64_t max_interlaced_bytes = bounds::max_interlaced_bytes;  // max_interlaced_bytes: see bounds
    // threads: the threads a run may use; with more than one, rows are
    // decoded ahead of the pass, maps compressed beside it, bands written side by side.
    unsigned threads = 1;
    // decoding_threads: the threads that may decode bands of rows, each its own, where the format can
    unsigned decoding_threads = 1;
    // map_compresses: the map's rows pass through compressors too, which
    // bounds every input's rows as a compressed input's.
    bool map_compresses = false;
};

// The widest row accepted, for an input whose rows are compressed or not.
inline std::uint32_t row_width_bound(const Limits& limits, bool compressed_input) {
    const bool codec = compressed_input || limits.map_compresses;
    return codec ? limits.max_row_width / (bounds::max_row_width / bounds::max_codec_row_width) : limits.max_row_width;
}

// The pixels a declared image counts for against a bound: each row its width
// or its padded output row, whichever is more, so that narrow rows cannot
// make a long run out of a small count.
std::uint64_t counted_pixels(std::uint64_t width, std::uint64_t rows);

// The bound on what a compressed image of input_size bytes (unknown for a
// stream) may declare.
std::uint64_t compressed_pixel_bound(const Limits& limits, std::optional<std::uint64_t> input_size);

}  // namespace veldr
