// veldr: border maps of label images.
//
// A border map has one pixel for every 2 x 2 block of an image's labels
// (palette indices, grey values, class numbers): 0 where the four carry one
// label, 255 where they do not. This is the library's one public header;
// everything else is internal.
//
//     #include <veldr/veldr.hpp>
//
//     const veldr::Outcome o = veldr::convert_file("map.bmp", "borders.bmp");
//     if (o != veldr::Outcome::converted) std::fputs(veldr::message(o).c_str(), stderr);
//
// Link with the CMake target veldr::veldr (find_package(veldr)) or with
// pkg-config --cflags --libs veldr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace veldr {

// The outcomes of a conversion, one line each: its name, its class, the
// program's exit status for it and the program's message. A message may
// quote a bound or the formats of the build in braces, {max_pixels} say,
// which message() fills in. Values may be added in later versions.
// clang-format off
#define VELDR_OUTCOMES(X) \
    /* the whole output was written from a complete input */ \
    X(converted, converted, 0, "") \
    /* the input does not begin with "BM" and is no other image that is read */ \
    X(not_bmp, format, 1, "Not a BMP File\n") \
    /* the bits-per-pixel field is not 8, or the header ends before it */ \
    X(not_256_colour, format, 1, "\nFile must be 256 color BMP\n") \
    /* the info header size names no header kind that is read */ \
    X(unsupported_header, format, 1, "Unsupported BMP header size\n") \
    /* compression other than none or RLE8 */ \
    X(unsupported_compression, format, 1, "Unsupported BMP compression\n") \
    /* RLE8 with a negative height, which no valid bitmap has */ \
    X(rle_top_down, format, 1, "RLE8 BMP cannot be top-down\n") \
    /* the pixel data would start inside the headers */ \
    X(bad_pixel_offset, format, 1, "Bad pixel data offset\n") \
    /* width field 0 */ \
    X(zero_width, format, 1, "Image width is zero\n") \
    /* width above 2^31 - 1 */ \
    X(width_too_large, format, 1, "Image width is too large\n") \
    /* height field 0 */ \
    X(zero_height, format, 1, "Image height is zero\n") \
    /* a regular file that does not hold its declared pixels, or a header cut short */ \
    X(truncated, damaged, 1, "Input file is truncated\n") \
    /* declared image above the pixel bound for compressed or streamed input */ \
    X(too_large, format, 1, "Image too large: compressed or streamed input is limited to {max_pixels} pixels\n") \
    /* declared row above the width bound for compressed or streamed input */ \
    X(too_wide, format, 1, "Image too wide: compressed or streamed input is limited to {max_row_width} pixels per row ({max_codec_row_width} for PNG and TIFF)\n") \
    /* the buffers of the run could not be allocated; the output was not opened */ \
    X(out_of_memory, memory, 1, "Not enough memory to convert this image\n") \
    /* the input file cannot be opened, or is a directory */ \
    X(cannot_open_input, input, 1, "Unable to open file.\n") \
    /* the output names the file open as input */ \
    X(same_file, output, 1, "Input and output are the same file\n") \
    /* the output could not be opened */ \
    X(output_refused, output, 1, "Error opening output file\n") \
    /* the output did not take every byte, or could not be closed or put in place */ \
    X(write_failed, output, 1, "Error writing output file\n") \
    /* the input reported an error while being read */ \
    X(read_failed, input, 1, "Error reading input file\n") \
    /* a stream ended early: the output was finished with index 255 */ \
    X(short_input, warning, 1, "Warning: input ended early, missing pixels read as index 255\n") \
    /* RLE8 data was damaged: the output was finished with index 0 */ \
    X(damaged_rle, warning, 1, "Warning: damaged RLE8 data, missing pixels set to index 0\n") \
    /* a PNG of 16-bit colour, or grey and alpha: palette, greyscale and 8-bit RGB and RGBA are read */ \
    X(png_unsupported_colour, format, 1, "Unsupported PNG colour type: only palette and greyscale images are read, one index per pixel\n") \
    /* a PNG bit depth no greyscale or palette image has: libspng refuses those first, so it is given no more */ \
    X(png_unsupported_depth, format, 1, "Unsupported PNG bit depth: only 1, 2, 4, 8 and 16 bits per sample are read\n") \
    /* a PNG whose header is damaged */ \
    X(png_bad_header, damaged, 1, "Damaged PNG header\n") \
    /* an interlaced PNG, held whole in memory, above its bound */ \
    X(png_interlaced_too_large, format, 1, "Interlaced PNG too large: an interlaced image is held whole in memory, at most {max_interlaced_bytes} bytes\n") \
    /* a PNG file that ends before its image does */ \
    X(png_cut_short, damaged, 1, "Damaged PNG data: the file ends before its image does\n") \
    /* a PNG chunk whose checksum does not match */ \
    X(png_bad_checksum, damaged, 1, "Damaged PNG data: a checksum does not match\n") \
    /* PNG pixel data that cannot be decoded */ \
    X(png_damaged, damaged, 1, "Damaged PNG data: the compressed pixels cannot be decoded\n") \
    /* PNG text or a profile that expands, or chunks kept that add up, beyond their bounds */ \
    X(png_text_too_large, format, 1, "PNG text too large: a compressed text chunk or profile may expand to at most {max_text_chunk} bytes, and the chunks kept take at most {max_chunk} in all\n") \
    /* more text, sPLT and eXIf chunks than a PNG may hold */ \
    X(png_too_many_chunks, format, 1, "Too many PNG chunks: a PNG may hold at most {max_kept_chunks} text, sPLT and eXIf chunks\n") \
    /* a compressed image that declares more pixels than its file can hold */ \
    X(too_large_compressed, format, 1, "Image too large for its file: a compressed image may declare at most {max_pixels} pixels, or {pixels_per_input_byte} for every byte of its file\n") \
    /* a one-pixel-wide or one-row input for an output format that cannot be empty */ \
    X(empty_map, format, 1, "A one-pixel-wide or one-row input makes an empty map, which {formats_never_empty} cannot hold\n") \
    /* a format this build does not read or write */ \
    X(format_unavailable, format, 1, "This build of veldr does not read or write that format\n") \
    /* a TIFF whose header or first image's tags are damaged */ \
    X(tiff_bad_header, damaged, 1, "Damaged TIFF header\n") \
    /* a TIFF of several samples but 8-bit RGB or RGBA, or not 1, 2, 4, 8, 16 or 32 bits, or not palette or greyscale */ \
    X(tiff_unsupported_pixels, format, 1, "Unsupported TIFF: only one sample per pixel of 1, 2, 4, 8, 16 or 32 bits, palette or greyscale, is read\n") \
    /* a TIFF of floating-point samples, which are no labels */ \
    X(tiff_float_samples, format, 1, "Unsupported TIFF: its samples are {bits}-bit floating-point numbers, not labels\n") \
    /* a TIFF compression the installed libtiff cannot decode */ \
    X(tiff_unsupported_compression, format, 1, "Unsupported TIFF compression: the installed libtiff cannot decode it\n") \
    /* a TIFF orientation other than top-left and bottom-left */ \
    X(tiff_unsupported_orientation, format, 1, "Unsupported TIFF orientation: only top-left and bottom-left are read\n") \
    /* TIFF strips or tiles larger than what is held at a time, packed or not, or tiles reaching far past the image */ \
    X(tiff_bands_too_large, format, 1, "TIFF strips or tiles too large: one row of them is held at a time, at most {max_band_bytes} bytes, {max_tiff_allocation} compressed, and a tile longer than its image may be at most {max_loose_tile_side} pixels a side\n") \
    /* TIFF pixel data that cannot be decoded */ \
    X(tiff_damaged, damaged, 1, "Damaged TIFF data: a strip or tile cannot be decoded\n") \
    /* a TIFF arriving through a pipe: TIFF needs random access */ \
    X(tiff_needs_file, input, 1, "TIFF input must be a file: TIFF cannot be read from a pipe\n") \
    /* a TIFF map asked of something that is no regular file */ \
    X(tiff_output_needs_file, output, 1, "TIFF output must be a file: TIFF cannot be written to a pipe or device\n") \
    /* a TIFF compression whose decoder could end the process, or take unbounded memory or time, on damaged data */ \
    X(tiff_compression_not_read, format, 1, "Unsupported TIFF compression: JBIG, LZMA and old-style JPEG are not read\n") \
    /* a bottom-up map, held in memory to be turned over, above its bound */ \
    X(too_large_to_turn, format, 1, "Image too large to turn over: a bottom-up map that cannot be read backwards is held in memory, at most {max_turned_pixels} pixels\n") \
    /* an output named for an image format that is not written */ \
    X(format_not_written, format, 1, "Cannot write that format: the map is written as {formats_written}\n") \
    /* a GIF input */ \
    X(gif_not_read, format, 1, "Not a BMP File\nThe input is a GIF image; {formats_read} are read\n") \
    /* a JPEG input */ \
    X(jpeg_not_read, format, 1, "Not a BMP File\nThe input is a JPEG image; {formats_read} are read\n") \
    /* a WebP input */ \
    X(webp_not_read, format, 1, "Not a BMP File\nThe input is a WebP image; {formats_read} are read\n") \
    /* a JPEG 2000 input */ \
    X(jpeg2000_not_read, format, 1, "Not a BMP File\nThe input is a JPEG 2000 image; {formats_read} are read\n") \
    /* an OpenEXR input */ \
    X(exr_not_read, format, 1, "Not a BMP File\nThe input is an OpenEXR image; {formats_read} are read\n") \
    /* a nodata label outside the range of the image's samples */ \
    X(nodata_out_of_range, format, 1, "The nodata value lies outside the range of the image's samples\n") \
    /* the nodata label asked of the input's own declaration, where it declares none, or none that is a whole number */ \
    X(nodata_not_declared, format, 1, "The input declares no nodata value that is a whole number\n") \
    /* a file of several images converted into a format that holds one, no page chosen */ \
    X(stack_needs_page, format, 1, "The input is a stack of {pages} pages: choose one, or write the map as TIFF, which keeps every page\n") \
    /* a page asked for that the input does not hold */ \
    X(no_such_page, format, 1, "There is no such page: the input holds {pages}\n") \
    /* a stack asked for as one cloud-optimized map, no page chosen */ \
    X(stack_not_cloud_optimized, format, 1, "A cloud-optimized map holds one image: choose one of the input's {pages} pages\n") \
    /* the caller's progress callback asked the run to stop: no output was left */ \
    X(interrupted, stopped, 1, "Interrupted: no output was left\n") \
    /* a PGM whose header is not three numbers as netpbm writes them */ \
    X(pgm_bad_header, damaged, 1, "Damaged PGM header\n") \
    /* a map asked of other than 8 bits a pixel, or of 1 bit in a format without bilevel maps */ \
    X(map_bits_not_written, format, 1, "Cannot write a map of that many bits a pixel: maps have 8 bits a pixel, or 1 bit as {formats_bilevel}\n") \
    /* tiles asked of a format without them, or of a side no multiple of 16 */ \
    X(tiles_not_written, format, 1, "Cannot write tiles of that side: tiled maps are written as {formats_tiled}, in square tiles a multiple of 16 pixels a side\n") \
    /* 64-bit offsets asked of a format without them */ \
    X(bigtiff_not_written, format, 1, "Cannot write a BigTIFF in that format: 64-bit offsets are written in {formats_big_offsets} only\n") \
    /* a cloud-optimized map asked of a format without overviews */ \
    X(cog_not_written, format, 1, "Cannot write a cloud-optimized map in that format: cloud-optimized maps are written as {formats_overviews} only\n") \
    /* the output names standard output, which is closed */ \
    X(output_closed, output, 1, "Standard output is closed: there is nowhere to write the map\n") \
    /* the temporary file of a cloud-optimized map's tiles could not be made, written or read back */ \
    X(temporary_failed, output, 1, "Error writing the temporary file in {temporary_folder} that holds a cloud-optimized map's tiles until they are laid out\n") \
    /* a compressed image that declares more pixels than its compression could pack into its file */ \
    X(too_large_packed, format, 1, "Image too large for its file: a compressed image may declare at most {max_pixels} pixels, or as many as its compression can pack into its file\n") \
    /* a streamed PNG that goes on past what its image could need */ \
    X(png_too_long, format, 1, "PNG too long for its image: a streamed PNG may hold at most {max_png_side_bytes} bytes beyond twice its scanlines\n") \
    /* a tile side longer than the map's longer side rounded up to a multiple of 16, or than any tile may be */ \
    X(tiles_too_large, format, 1, "Tiles too large for the map: a tile side may be at most the map's longer side, {side}, rounded up to a multiple of 16, and at most {max_tile_side}\n") \
    /* a GeoPackage or FlatGeobuf output was named as a pipe, a device or standard output */ \
    X(vector_output_needs_file, output, 1, "GeoPackage and FlatGeobuf output must be a file: they cannot be written to a pipe or device\n") \
    /* a directory that holds a Zarr array or group (.zarray, .zgroup or zarr.json) */ \
    X(zarr_not_read, format, 1, "Not a BMP File\nThe input is a Zarr store; read it with veldr.border_map over dask\n") \
    /* a NumPy array file (.npy) */ \
    X(npy_not_read, format, 1, "Not a BMP File\nThe input is a NumPy array file; read it with numpy.load and veldr.border_map\n") \
    /* a GeoPackage (an SQLite database of application id GPKG) */ \
    X(geopackage_not_read, format, 1, "Not a BMP File\nThe input is a GeoPackage; write its raster as a GeoTIFF (gdal_translate) and convert that\n") \
    /* an HDF5 file */ \
    X(hdf5_not_read, format, 1, "Not a BMP File\nThe input is an HDF5 file; read its dataset with h5py and veldr.border_map\n") \
    /* a NRRD file */ \
    X(nrrd_not_read, format, 1, "Not a BMP File\nThe input is a NRRD image; {formats_read} are read\n") \
    /* a volume's map, whole or slice by slice, asked of a format that holds one image */ \
    X(volume_not_written, format, 1, "Cannot write the map of a volume in that format: a volume's map, whole or slice by slice, is written as {formats_volumes}\n") \
    /* a stack read as a volume whose pages are not all of the first's size, samples and row order */ \
    X(volume_pages_differ, format, 1, "Page {page} of the stack differs from the first in its size or its samples: the pages of a volume share width, height and sample type\n") \
    /* two of --volume, --slices and --page */ \
    X(volume_options_conflict, format, 1, "Options that cannot go together: a volume is converted whole (--volume) or slice by slice (--slices), and neither picks one page (--page)\n") \
    /* a volume's map asked for as a cloud-optimized map */ \
    X(volume_not_cloud_optimized, format, 1, "A cloud-optimized map holds one image, and the map of a volume holds many\n") \
    /* a volume whose slices are stored bottom row first, for a map format that writes rows top first */ \
    X(volume_bottom_up, format, 1, "Unsupported volume: its slices are stored bottom row first, and a volume's map is made of slices stored top row first\n") \
    /* a vector output asked of a build that writes it through GDAL, whose library could not be loaded at run time */ \
    X(gdal_not_loaded, format, 1, "GDAL's library could not be loaded: GeoPackage, GeoJSON and FlatGeobuf are written through it\n")
// clang-format on

// Outcome: how a conversion ended.
enum class Outcome {
#define VELDR_OUTCOME_NAME(name, kind, status, text) name,
    VELDR_OUTCOMES(VELDR_OUTCOME_NAME)
#undef VELDR_OUTCOME_NAME
};

// How many outcomes there are; Outcome values run from 0 to one less.
constexpr std::size_t outcome_count = 0
#define VELDR_OUTCOME_COUNT(name, kind, status, text) +1
    VELDR_OUTCOMES(VELDR_OUTCOME_COUNT)
#undef VELDR_OUTCOME_COUNT
    ;

// OutcomeKind: what an outcome says about the run, for callers that handle
// failures by their cause.
enum class OutcomeKind {
    converted,  // the whole output was written from a complete input
    warning,    // the whole output was written, but the input was damaged or ended early
    input,      // the input could not be opened or read
    format,     // the input is not an image that is read, or its header is refused
    damaged,    // the input's data is damaged or cut short
    output,     // the output could not be opened, written or put in place
    memory,     // the run's buffers could not be had
    stopped,    // the caller stopped the run
};

// The outcome's name as it is spelled above, "not_bmp" say. A value that is
// no outcome of the table, a number cast to one, is "unknown outcome", its
// message "unknown outcome" too, of exit status 1 and kind format.
const char* name(Outcome o);

// What the outcome says about the run.
OutcomeKind kind(Outcome o);

// The program's exit status for the outcome: 0 for converted, 1 otherwise.
int exit_status(Outcome o);

// The program's message for an outcome, one line ending in a line feed
// (the 256-colour refusal begins with an empty line); empty for converted.
std::string message(Outcome o);

// Found: what a run found in its input, for the messages that name it, and
// what the system said where it refused a file.
struct Found {
    std::uint32_t pages = 0;  // pages: the images the input holds, where they were counted
    unsigned bits = 0;        // bits: the bits of one of its samples, where they were read
    std::error_code error;    // error: where the system refused to open, write or put in place a file (the
                              // input for an input outcome, the output for an output one), its reason
    std::uint32_t side = 0;   // side: the longer side of the map, where a tile side was checked against it
    std::uint32_t page = 0;   // page: of a stack read as a volume, the first page, from 1, that differs from the first
};

// The message for an outcome, naming what the run found; where found holds
// nothing the message needs, the same as message(o), "N" in its place.
std::string message(Outcome o, const Found& found);

// True when every row of the output was written: converted, or finished with
// a warning (short_input, damaged_rle), which is still worth reporting.
bool output_complete(Outcome o);

// The library's version, as "MAJOR.MINOR.PATCH".
const char* version();

// Converts the image file named in to its border map, a new or replaced file
// named out, as the veldr program does. The input's format is told by its
// first bytes, the output's by its name (.png is PNG, .tif and .tiff TIFF,
// in any case and where the build writes them, .pgm PGM, .csv the table of which labels meet, as
// adjacency() gives it; anything else BMP): the whole input is checked
// before the output is touched, a regular output appears whole or not at all
// (written under a temporary name beside it and renamed into place), and an
// output that names the input is refused. A large input into a regular
// output is converted in bands of rows on the CPUs the process may use,
// written into a shared mapping of the output: before such a run a SIGBUS
// handler is put in front of the process's own, so that a file cut short
// under the run is Outcome::write_failed; every other SIGBUS goes on to the
// handler that was in place before it.
Outcome convert_file(const std::filesystem::path& in, const std::filesystem::path& out);

// Progress: told how far a conversion has come, map rows done of all the map's
// rows, after every block of rows (about 1 MiB), on the calling thread.
// Returning false stops the run: it ends as Outcome::interrupted, and no
// output is left (an existing one keeps its bytes).
using Progress = std::function<bool(std::uint64_t rows_done, std::uint64_t rows)>;

// ConvertOptions: what a caller may add to a conversion of files.
struct ConvertOptions {
    Progress progress;                   // progress: told how far the run has come, where set
    std::optional<std::int64_t> nodata;  // nodata: the label that draws no border: a block is a border only
                                         // where it holds two labels neither of which is nodata
    std::string format;                  // format: the map's format by its suffix ("png"), where the
                                         // output's name should not decide it
    bool georef = true;                  // georef: a georeferenced input's map (a GeoTIFF's, or a file's
                                         // placed by a world file beside it) is georeferenced too: in its
                                         // tags as a TIFF, by a world file beside it otherwise
    bool nodata_declared = false;        // nodata_declared: the nodata label is the one the input declares
                                         // (a GeoTIFF's GDAL_NODATA); refused where it declares none
    std::optional<std::uint32_t> page;   // page: of an input of several pages (a TIFF stack), the one
                                         // converted, from 1; where unset, a TIFF map keeps every page
    Found* found = nullptr;              // found: where set, told what the run found, for message()
    unsigned bits = 8;                   // bits: bits of a map pixel: 8, or 1 for a bilevel map (TIFF, PNG)
    std::uint32_t tiles = 0;             // tiles: the side of a TIFF map's square tiles, a multiple of 16, at
                                         // most the map's longer side rounded up to 16 (and 65536); 0 tiles
                                         // maps of 2048 pixels a side or more in 256, strips others
    bool bigtiff = false;                // bigtiff: a TIFF map is a BigTIFF whatever its size
    bool cog = false;                    // cog: a cloud-optimized TIFF, tiled, with overviews down to one tile
    // more_nodata: labels that draw no border besides nodata (or the one
    // declared): a block is a border only where it holds two labels none of
    // them, each in the range of the samples; where neither nodata nor
    // nodata_declared is set, these alone
    std::vector<std::int64_t> more_nodata = {};
    bool volume = false;                 // volume: the pages of a stack (a multi-page TIFF), all of one size and
                                         // sample type, are the slices of one volume: its map has a slice for
                                         // every two consecutive pages, each voxel from a 2 x 2 x 2 block
    bool slices = false;                 // slices: a volume (a 3-D NIfTI) is converted slice by slice, a 2-D map
                                         // of each, rather than whole
};

// The same, with the options.
Outcome convert_file(const std::filesystem::path& in, const std::filesystem::path& out, const ConvertOptions& options);

// Converts a whole image file (BMP or PGM, or PNG and TIFF where the build
// reads them) held in memory to a BMP border map; out is replaced by the
// complete output file when output_complete() holds for the result, and
// emptied otherwise. A map in memory has no file beside it, so it gets no
// world file: only a TIFF map carries a GeoTIFF input's georeferencing, in
// its tags; the resolution goes into BMP, PNG and TIFF maps alike.
Outcome convert_memory(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

// The same, to a map in the format whose file name suffix is format ("bmp",
// "png", "tif", "pgm", in any case, with or without its dot); a format that is not
// written gives its refusal.
Outcome convert_memory(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                       const std::string& format);

// The border map of an image already in memory: width x height palette
// indices, row r starting at indices + r * stride (stride may be negative,
// for rows stored bottom-up). Writes height - 1 rows of width - 1 bytes, each
// 0 or 255, row r at out + r * out_stride. Nothing is written when the width
// or the height is below 2. out must not overlap the indices. Allocates
// nothing, and any number of threads may call it at once.
void border_map(const std::uint8_t* indices, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride);

// MapOptions: how border_map treats the labels and splits its work.
template <class T>
struct MapOptions {
    std::optional<T> nodata;  // nodata: where given, a block is a border only where it holds two labels
                              // neither of which is nodata
    unsigned threads = 1;     // threads: the most threads at once, the caller's among them (0: as many
                              // as a conversion of this process uses); a small image stays on the caller's
    // more_nodata: labels that draw no border besides nodata: a block is a
    // border only where it holds two labels none of them; where nodata is
    // unset, these alone
    std::vector<T> more_nodata = {};
};

// The same map of labels of any integer type, with the options: stride
// counts labels, not bytes. Throws std::bad_alloc when the threads'
// bookkeeping, or with more_nodata the rows they relabel, cannot be had.
void border_map(const std::uint8_t* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride, const MapOptions<std::uint8_t>& options);
void border_map(const std::int8_t* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride, const MapOptions<std::int8_t>& options = {});
void border_map(const std::uint16_t* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride, const MapOptions<std::uint16_t>& options = {});
void border_map(const std::int16_t* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride, const MapOptions<std::int16_t>& options = {});
void border_map(const std::uint32_t* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride, const MapOptions<std::uint32_t>& options = {});
void border_map(const std::int32_t* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride, const MapOptions<std::int32_t>& options = {});
void border_map(const std::uint64_t* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride, const MapOptions<std::uint64_t>& options = {});
void border_map(const std::int64_t* labels, std::size_t width, std::size_t height, std::ptrdiff_t stride,
                std::uint8_t* out, std::ptrdiff_t out_stride, const MapOptions<std::int64_t>& options = {});

// The border map of a volume in memory: depth slices of height rows of width
// labels, row r of slice k starting at labels + k * slice_stride + r *
// row_stride (both count labels, and either may be negative). Map voxel
// (k, i, j) is 0 where the 2 x 2 x 2 block of labels of slices k and k + 1,
// rows i and i + 1, columns j and j + 1 holds one label (with options.nodata,
// where it holds no two labels neither of which is nodata), 255 otherwise.
// Writes depth - 1 slices of height - 1 rows of width - 1 bytes, row i of
// slice k at out + k * out_slice_stride + i * out_row_stride. Nothing is
// written when a side is below 2. out must not overlap the labels. Throws
// std::bad_alloc when the threads' bookkeeping cannot be had.
void border_map(const std::uint8_t* labels, std::size_t width, std::size_t height, std::size_t depth,
                std::ptrdiff_t row_stride, std::ptrdiff_t slice_stride, std::uint8_t* out,
                std::ptrdiff_t out_row_stride, std::ptrdiff_t out_slice_stride,
                const MapOptions<std::uint8_t>& options = {});
void border_map(const std::int8_t* labels, std::size_t width, std::size_t height, std::size_t depth,
                std::ptrdiff_t row_stride, std::ptrdiff_t slice_stride, std::uint8_t* out,
                std::ptrdiff_t out_row_stride, std::ptrdiff_t out_slice_stride,
                const MapOptions<std::int8_t>& options = {});
void border_map(const std::uint16_t* labels, std::size_t width, std::size_t height, std::size_t depth,
                std::ptrdiff_t row_stride, std::ptrdiff_t slice_stride, std::uint8_t* out,
                std::ptrdiff_t out_row_stride, std::ptrdiff_t out_slice_stride,
                const MapOptions<std::uint16_t>& options = {});
void border_map(const std::int16_t* labels, std::size_t width, std::size_t height, std::size_t depth,
                std::ptrdiff_t row_stride, std::ptrdiff_t slice_stride, std::uint8_t* out,
                std::ptrdiff_t out_row_stride, std::ptrdiff_t out_slice_stride,
                const MapOptions<std::int16_t>& options = {});
void border_map(const std::uint32_t* labels, std::size_t width, std::size_t height, std::size_t depth,
                std::ptrdiff_t row_stride, std::ptrdiff_t slice_stride, std::uint8_t* out,
                std::ptrdiff_t out_row_stride, std::ptrdiff_t out_slice_stride,
                const MapOptions<std::uint32_t>& options = {});
void border_map(const std::int32_t* labels, std::size_t width, std::size_t height, std::size_t depth,
                std::ptrdiff_t row_stride, std::ptrdiff_t slice_stride, std::uint8_t* out,
                std::ptrdiff_t out_row_stride, std::ptrdiff_t out_slice_stride,
                const MapOptions<std::int32_t>& options = {});
void border_map(const std::uint64_t* labels, std::size_t width, std::size_t height, std::size_t depth,
                std::ptrdiff_t row_stride, std::ptrdiff_t slice_stride, std::uint8_t* out,
                std::ptrdiff_t out_row_stride, std::ptrdiff_t out_slice_stride,
                const MapOptions<std::uint64_t>& options = {});
void border_map(const std::int64_t* labels, std::size_t width, std::size_t height, std::size_t depth,
                std::ptrdiff_t row_stride, std::ptrdiff_t slice_stride, std::uint8_t* out,
                std::ptrdiff_t out_row_stride, std::ptrdiff_t out_slice_stride,
                const MapOptions<std::int64_t>& options = {});
// LabelPair: two labels that meet in an image, a < b: edges, the pixel edges
// they share (a label beside or above the other: their contact length,
// 4-connected), and corners, the 2 x 2 blocks that hold both (where the
// border map draws them, 8-connected).
struct LabelPair {
    std::int64_t a = 0;         // a: the lower label
    std::int64_t b = 0;         // b: the higher label
    std::uint64_t edges = 0;    // edges: pixel edges between an a and a b
    std::uint64_t corners = 0;  // corners: 2 x 2 blocks holding both
    bool operator==(const LabelPair& o) const {
        return a == o.a && b == o.b && edges == o.edges && corners == o.corners;
    }
};

// Every pair of different labels that meet in an image in memory, width x
// height labels, row r starting at labels + r * stride (stride counts labels
// and may be negative), sorted by (a, b); options.nodata, where given, meets
// nothing. Memory grows with the pairs found, not with the image; a large
// image is counted in bands of rows on up to options.threads threads. Throws
// std::bad_alloc when the pairs cannot be held.
std::vector<LabelPair> adjacency(const std::uint8_t* labels, std::size_t width, std::size_t height,
                                 std::ptrdiff_t stride, const MapOptions<std::uint8_t>& options = {});
std::vector<LabelPair> adjacency(const std::int8_t* labels, std::size_t width, std::size_t height,
                                 std::ptrdiff_t stride, const MapOptions<std::int8_t>& options = {});
std::vector<LabelPair> adjacency(const std::uint16_t* labels, std::size_t width, std::size_t height,
                                 std::ptrdiff_t stride, const MapOptions<std::uint16_t>& options = {});
std::vector<LabelPair> adjacency(const std::int16_t* labels, std::size_t width, std::size_t height,
                                 std::ptrdiff_t stride, const MapOptions<std::int16_t>& options = {});
std::vector<LabelPair> adjacency(const std::uint32_t* labels, std::size_t width, std::size_t height,
                                 std::ptrdiff_t stride, const MapOptions<std::uint32_t>& options = {});
std::vector<LabelPair> adjacency(const std::int32_t* labels, std::size_t width, std::size_t height,
                                 std::ptrdiff_t stride, const MapOptions<std::int32_t>& options = {});
std::vector<LabelPair> adjacency(const std::uint64_t* labels, std::size_t width, std::size_t height,
                                 std::ptrdiff_t stride, const MapOptions<std::uint64_t>& options = {});
std::vector<LabelPair> adjacency(const std::int64_t* labels, std::size_t width, std::size_t height,
                                 std::ptrdiff_t stride, const MapOptions<std::int64_t>& options = {});

}  // namespace veldr
