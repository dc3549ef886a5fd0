// Every bound the program keeps, in one place. A few bytes of input can
// declare any size (a compressed image, a header arriving through a pipe),
// so what an input may make the program write, hold and do is bounded here;
// an uncompressed regular file is bounded by its own size instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "veldr/veldr.hpp"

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
// pixels_per_input_byte: how many pixels of whole-byte samples a Deflate
// image (PNG, and TIFF's commonest compression) may declare for every byte
// of its file beyond max_pixels: Deflate's own limit (see deflate_packing),
// so that a blank mask, which zlib packs 1029:1, passes, while a few KB can
// make at most max_pixels.
constexpr std::uint64_t pixels_per_input_byte = 1032;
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
// max_png_side_bytes: the most bytes a streamed PNG may hold, from its
// signature to its end mark, beyond twice the bytes of its scanlines (each
// row's filter byte and samples): its other chunks and the framing of its
// image data. A stream can go on for ever (empty image data chunks, empty
// stored blocks, chunks of no known kind); writers' framing adds a few bytes
// in 64 KiB (an interlaced image's passes a filter byte a row or two), and
// chunks beside the image data take a few KB, at most what libspng keeps.
constexpr std::uint64_t max_png_side_bytes = max_chunk;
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
// max_tile_side: the longest tile side a map may be asked for, however
// large the map: a tile's pixels on the map are held while it is
// compressed, up to 4 GiB of 8-bit pixels.
constexpr std::uint32_t max_tile_side = 65536;

// Packing: the densest a codec can pack an image into the bytes of its
// data, by the most its code can say in its fewest bits: an image that
// declares more than its codec could pack into its file is refused before
// anything is decoded. The figures are the codes' own limits, not what
// writers reach, so that no file a writer can make is refused.
struct Packing {
    // bytes_per_byte: the most bytes of samples, packed as the file packs
    // them (eight 1-bit samples a byte), one byte of the codec's data stands for
    std::uint64_t bytes_per_byte = 0;
    // bits_per_row: for a code that can say a whole row at once whatever its
    // width, the fewest bits a row takes; 0 for none
    std::uint64_t bits_per_row = 0;
    // bytes_per_block: for a code that can say a whole strip or tile at once
    // whatever its size, the fewest bytes a block takes; 0 for none
    std::uint64_t bytes_per_block = 0;
    // stored: the samples as they stand, every byte of which the file must
    // hold: no image is granted max_pixels beyond them
    bool stored = false;
};

// The codecs' packings. Where a bound depends on how libtiff decodes, it was
// checked by decoding the densest data the code allows.
// stored_packing: uncompressed samples, a byte for a byte.
constexpr Packing stored_packing{1, 0, 0, true};
// deflate_packing: a match of 258 bytes in a length code and a distance code
// of one bit each, 1032:1 at the most, as zlib's notes say; zlib itself packs
// long runs 1029:1.
constexpr Packing deflate_packing{pixels_per_input_byte};
// lzw_packing: TIFF's LZW. Each code makes the longest string one byte
// longer, codes are 12 bits at most, and libtiff's decoder takes 1023 codes
// past a full table before it needs a clear code: strings grown to 3839
// bytes, then that string 1023 times over, make 1627:1 (an encoder that
// clears its full table, as libtiff's does, 1363:1).
constexpr Packing lzw_packing{1628};
// zstd_packing: a block repeating one byte, the most a block holds (128 KiB),
// in four bytes: its header and the byte, 32768:1. libzstd refuses a block
// one byte longer.
constexpr Packing zstd_packing{32768};
// packbits_packing: a run of 128 bytes in two.
constexpr Packing packbits_packing{64};
// ccitt_packing: CCITT Group 4, Group 3 and its modified Huffman runs: a row
// like the one above it takes one vertical code, a bit, whatever its width
// (Group 4's best, and no code of the others does better).
constexpr Packing ccitt_packing{0, 1};
// next_packing: NeXT's 2-bit runs, 63 pixels a byte; a row may be a span of
// no bytes, five bytes that leave it white.
constexpr Packing next_packing{16, 40};
// thunderscan_packing: ThunderScan's 4-bit runs, 63 pixels a byte.
constexpr Packing thunderscan_packing{32};
// pixarlog_packing: Deflate over 16-bit samples, as many bytes as Deflate's
// for 16-bit samples out, half that for 8-bit ones.
constexpr Packing pixarlog_packing{pixels_per_input_byte};
// jpeg_packing: an 8 x 8 block in two one-bit Huffman codes (no change, end
// of block), 256:1 for 8-bit samples, 512:1 for 12-bit ones held in 16;
// arithmetic coding says a block in a fraction of a bit, so a strip or tile
// takes at the least its markers, more than 16 bytes.
constexpr Packing jpeg_packing{512, 0, 16};
// lerc_packing: a block of one value is the LERC header alone (70 bytes as
// GDAL writes it, 44 deflated, 59 through zstd), and a block of more values
// is more: no fewer than 16 bytes, whatever the compression behind it.
constexpr Packing lerc_packing{0, 0, 16};
// webp_packing: a block is a whole WebP image, its RIFF and VP8L headers more
// than 16 bytes.
constexpr Packing webp_packing{0, 0, 16};
// unknown_packing: a codec not known here, which might say a block in a byte.
constexpr Packing unknown_packing{0, 0, 1};
// absent_pixels_per_byte: the pixels a block left out of a sparse file may
// stand for, for every byte of that file (as many bytes of samples of more
// than 8 bits). Such a block costs the file its offset and its byte count,
// 8 bytes (16 in a BigTIFF), and the largest blocks writers leave out are
// 512 x 512 tiles (GDAL's cloud-optimized ones): 32768 pixels a byte, so
// that a sparse mosaic of 10^10 pixels in a few MB passes, while a few KB
// still make no more than a ZSTD file of that size could.
constexpr std::uint64_t absent_pixels_per_byte = 32768;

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
    std::uint64_t max_png_side_bytes = bounds::max_png_side_bytes;      // max_png_side_bytes: see bounds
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

// The longest tile side asked of a map whose longer side is side, in tiles
// whose sides are multiples of multiple: that side rounded up to one (a
// single tile holds the whole map), within max_tile_side. A longer tile
// would hold nothing but padding, and a few bytes of input could make a map
// of any size.
inline std::uint32_t tile_side_bound(std::uint32_t side, std::uint32_t multiple) {
    const std::uint64_t rounded = (std::uint64_t{side} + multiple - 1) / multiple * multiple;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(rounded, multiple), bounds::max_tile_side));
}

// The pixels a declared image counts for against a bound: each row its width
// or its padded output row, whichever is more, so that narrow rows cannot
// make a long run out of a small count.
std::uint64_t counted_pixels(std::uint64_t width, std::uint64_t rows);

// Declared: what an image declares, for the bound its file sets: pixels
// counted as counted_pixels counts them, and how its codec cuts it.
struct Declared {
    std::uint64_t pixels = 0;        // pixels: the image's counted pixels
    std::uint64_t decoded = 0;       // decoded: bytes of packed samples decoded, every block whole
    std::uint64_t absent = 0;        // absent: of those, the bytes of blocks left out of the file (a sparse file's)
    unsigned bits = 8;               // bits: of one sample as stored
    std::uint64_t row_pixels = 0;    // row_pixels: pixels of a row of a block (a tile's width, or the image's)
    std::uint64_t block_pixels = 0;  // block_pixels: pixels of a block (a strip or tile)
};

// Checks what an image declares against what its codec could pack into its
// file: converted, or truncated where stored samples pass the file's end,
// too_large_compressed where the bound is pixels_per_input_byte a byte, and
// too_large_packed where the codec's packing makes it another. Blocks left
// out of a file decode from none of its bytes: stored ones are bounded as
// compressed ones are.
Outcome check_packed_size(const Declared& image, const bounds::Packing& packing,
                          std::optional<std::uint64_t> input_size, const Limits& limits);

}  // namespace veldr
