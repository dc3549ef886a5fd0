// Rows between the formats and the pass: sources that deliver an image's
// rows, sinks that take a map's rows, and what a map writer can do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/image.hpp"
#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// RowSource: fills caller-owned memory with whole rows of samples, in the
// order its image's description gives.
class RowSource {
public:
    virtual ~RowSource() = default;
    // Bytes between the starts of two rows in the memory that fill() writes.
    virtual std::size_t stride() const = 0;
    // Fills count rows at dst, one every stride() bytes, the next rows in order.
    virtual void fill(std::uint8_t* dst, std::size_t count) = 0;
    // Reads whatever the format puts behind the last row.
    virtual void finish() {}
    // converted, or what was wrong with the rows delivered so far.
    virtual Outcome status() const = 0;
};

// DecodedRows: a compressed image's rows, decoded one at a time. Once the
// data is found damaged, and past the last row, rows are 0; status() says
// what was wrong.
class DecodedRows : public RowSource {
public:
    std::size_t stride() const override { return std::size_t{width_} * sample_bytes_; }
    void fill(std::uint8_t* dst, std::size_t count) final;
    Outcome status() const override { return damage_; }
    // Samples arrive in the other byte order than the machine's, as the file stores them.
    bool swapped() const { return swapped_; }

protected:
    // Decodes the next row into row; the damage found, or converted.
    virtual Outcome decode(std::uint64_t next, std::uint8_t* row) = 0;

    std::uint32_t width_ = 0;              // width_: pixels in a row
    std::uint32_t height_ = 0;             // height_: rows
    std::size_t sample_bytes_ = 1;         // sample_bytes_: bytes of one delivered sample
    bool swapped_ = false;                 // swapped_: see swapped()
    Outcome damage_ = Outcome::converted;  // damage_: what was wrong with the data, once something was

private:
    std::uint64_t next_ = 0;  // next_: the row that fill() delivers next
};

// BandDecoder: decodes any rows of an image into caller memory; each thread
// that decodes has one of its own.
class BandDecoder {
public:
    virtual ~BandDecoder() = default;
    // Decodes rows [first, first + count), in the order the image's
    // description gives, at dst, one every stride bytes: converted, or the damage found.
    virtual Outcome decode(std::uint64_t first, std::size_t count, std::uint8_t* dst, std::size_t stride) = 0;
    // Decodes the bytes [left, left + bytes) of rows [first, first + count)
    // at dst, one every stride bytes: a piece of the rows, left a multiple of
    // the image's column_bytes(), bytes too or reaching the row's end. Asked
    // only of an image whose column_bytes() is not 0; the rest are asked for
    // whole rows, left 0.
    virtual Outcome decode_columns(std::uint64_t first, std::size_t count, std::size_t left, std::size_t bytes,
                                   std::uint8_t* dst, std::size_t stride) {
        static_cast<void>(left);
        static_cast<void>(bytes);
        return decode(first, count, dst, stride);
    }
};

// BandedRows: an image whose rows decode in bands independent of one
// another (a TIFF's strips or rows of tiles), so that several threads can
// each decode bands of their own at once.
class BandedRows {
public:
    virtual ~BandedRows() = default;
    // Rows in a band: a range that begins and ends on band edges decodes each of its bands once.
    virtual std::uint32_t band_rows() const = 0;
    // Rows in the first band in the description's order; band_rows() unless
    // the image is stored the other way up and its last band is short.
    virtual std::uint32_t first_band_rows() const = 0;
    // The bytes one decoder holds beside the rows it decodes into.
    virtual std::uint64_t decoder_bytes() const = 0;
    // A decoder of its own for one thread, or null where none can be had. Throws std::bad_alloc.
    virtual std::unique_ptr<BandDecoder> decoder() = 0;
    // The bytes of a row one column of a band covers where its columns decode
    // independently of one another (a row of tiles, one tile across), so that
    // a band wider than a thread should hold decodes in pieces; 0 where a
    // band decodes only in whole rows.
    virtual std::size_t column_bytes() const { return 0; }
};

// RowSink: takes the output rows of a pass, one at a time, in the order the
// pass makes them.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Room for the next output row of the map's width.
    virtual std::uint8_t* row() = 0;
    // The row given by row() is complete.
    virtual void put() = 0;
    // False once anything could not be written.
    virtual bool ok() const = 0;
    // Writes out whatever is held and ends the output; false when that failed.
    virtual bool finish() = 0;
};

// MapRequest: how a run asks a writer to lay its map out, beyond the map's
// description. A writer is given only what its traits offer.
struct MapRequest {
    std::uint32_t tile = 0;    // tile: the side of the square tiles asked for; 0 leaves the layout to the writer
    bool big_offsets = false;  // big_offsets: 64-bit file offsets (BigTIFF) whatever the map's size
    // overviews: cloud-optimized: tiled, with overviews halved down to one tile,
    // the file's structure first and the smallest overview's pixels next
    bool overviews = false;
};

// FixedRows: a map format that lays its rows at fixed places behind a header
// of fixed size, so that bands of rows can be written at their offsets by
// several threads at once.
class FixedRows {
public:
    virtual ~FixedRows() = default;
    // Bytes in front of the first row.
    virtual std::uint64_t header_bytes() const = 0;
    // Bytes from one row to the next.
    virtual std::uint64_t row_stride() const = 0;
    // Writes the header_bytes() header bytes at dst.
    virtual void write_header(std::uint8_t* dst) const = 0;
    // Turns a row of map pixels in place (0 where the block is one label, 255
    // on a border) into the row as the file stores it, padding up to row_stride() included.
    virtual void finish_row(std::uint8_t* row) const = 0;
};

// FixedRowsOf: the layout of the rows of a map of that description, for a
// format that has one. Throws std::bad_alloc.
using FixedRowsOf = std::unique_ptr<FixedRows>(const ImageInfo& map);

// The FixedRowsOf a format whose Layout is made from the map's description.
template <class Layout>
std::unique_ptr<FixedRows> fixed_rows_of(const ImageInfo& map) {
    return std::make_unique<Layout>(map);
}

// Takes: what a writer is handed: the map's rows, or what a pass over the
// labels themselves finds in them.
enum class Takes {
    map_rows,     // the border map, a row at a time
    label_pairs,  // the pairs of labels that meet, once every row is counted (core/vectors.hpp)
    arcs,         // the borders between labels as lines, as the rows pass (core/arcs.hpp)
};

// WriterTraits: what a map format can take, so that the plan of a run asks
// what a writer supports rather than which format it is. A format sets the
// ones it has by name; every other stays as here.
struct WriterTraits {
    bool any_row_order = false;         // any_row_order: takes rows bottom first too (the file says so)
    bool empty_ok = false;              // empty_ok: a map of width or height 0 is a valid file
    bool needs_seek = false;            // needs_seek: writes at offsets: needs a regular file or memory
    bool compresses = false;            // compresses: rows pass through compressors that hold rows of their own
    FixedRowsOf* fixed_rows = nullptr;  // fixed_rows: the layout of rows at fixed places, for bands; else null
    bool pages = false;                 // pages: one file holds many maps, a page each, through next_page()
    bool bilevel = false;               // bilevel: takes maps of 1-bit samples (ImageInfo bits 1) too
    std::uint32_t tile_multiple = 0;    // tile_multiple: takes square tiles of a side a multiple of this; 0: none
    bool big_offsets = false;           // big_offsets: writes 64-bit offsets where MapRequest::big_offsets asks
    bool overviews = false;             // overviews: writes cloud-optimized maps where MapRequest::overviews asks
    bool volumes = false;               // volumes: takes a map of several slices (ImageInfo depth) as one
                                        // image, its rows slice after slice
    Takes takes = Takes::map_rows;      // takes: what the writer is handed, which decides the run's route
};

// MapWriter: a row sink that writes the map in its format onto a byte sink.
class MapWriter : public RowSink {
public:
    // Starts the output on sink; false when it cannot be written.
    virtual bool start(ByteSink& sink) = 0;
    // Ends the page written so far, every row of it put, and starts another
    // of the description given; false when it cannot. Only where the
    // writer's traits say pages.
    virtual bool next_page(const ImageInfo&) { return false; }
    // Why the writer failed, once it has: write_failed where the output
    // took not every byte, or the outcome that names another file it needed.
    virtual Outcome failure() const { return Outcome::write_failed; }
};

}  // namespace veldr
