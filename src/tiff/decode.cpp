#include <algorithm>
#include <cstring>
#include <memory>

#include "core/unpack.hpp"
#include "tiff/decoder.hpp"
#include "tiff/tiff.hpp"

namespace veldr {

namespace {

// Whether strip or tile strile is absent: it holds no bytes. GDAL writes the
// blocks of a sparse file (SPARSE_OK) that hold only nodata so, at offset 0,
// and reads any block without bytes as absent.
bool absent(const TiffRows::Decoder& d, std::uint32_t strile) {
    return TIFFGetStrileByteCount(d.tif, strile) == 0;
}

// Fills n samples at dst as an absent strip or tile reads. A sparse file is
// mostly absent blocks: a sample at a time, filling them took longer than
// inflating the blocks that are there.
void fill_absent(const TiffRows::Decoder& d, std::uint8_t* dst, std::size_t n) {
    if (n == 0) return;
    const std::size_t bytes = n * d.sample_bytes;
    if (d.sample_bytes == 1) {
        std::memset(dst, d.absent_sample[0], bytes);
        return;
    }
    std::memcpy(dst, d.absent_sample.data(), d.sample_bytes);
    for (std::size_t done = d.sample_bytes; done < bytes; done *= 2)
        std::memcpy(dst + done, dst, std::min(done, bytes - done));
}

// Decodes strip or tile strile of an image height rows high into out, which
// holds d.raw.size() bytes, or the strip's rows where it is a short last
// strip: false when libtiff fails or reports any trouble on the way, or a
// zlib stream is not whole.
bool read_strile(TiffRows::Decoder& d, std::uint32_t strile, std::uint32_t height, std::uint8_t* out) {
    const std::uint32_t rows = d.tiled ? d.band_rows : std::min(d.band_rows, height - strile * d.band_rows);
    const std::uint64_t expected = d.tiled ? d.raw.size() : TIFFVStripSize64(d.tif, rows);
    if (d.inflated_here) {
        // libtiff turns the bytes of wider samples into the machine's order as it decodes; inflated here, so are they.
        if (!inflate_whole(d, strile, expected, out)) return false;
        if (d.swab && d.bits == 16) TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(out), expected / 2);
        if (d.swab && d.bits == 32) TIFFSwabArrayOfLong(reinterpret_cast<std::uint32_t*>(out), expected / 4);
        return true;
    }
    const auto size = static_cast<tmsize_t>(expected);
    d.decoding = true;
    const bool read =
        (d.tiled ? TIFFReadEncodedTile(d.tif, strile, out, size) : TIFFReadEncodedStrip(d.tif, strile, out, size)) >= 0;
    d.decoding = false;
    return read && !d.troubled && (!d.zlib || inflate_whole(d, strile, expected, nullptr));
}

// n pixels of raw, as stored, delivered at dst: unpacked, or a colour packed into one label.
void deliver(const TiffRows::Decoder& d, const std::uint8_t* raw, std::uint8_t* dst, std::size_t n) {
    if (d.channels > 1)
        pack_colours(raw, dst, n, d.channels);
    else
        unpack_pixels(raw, dst, n, d.bits);
}

// The shape of an image as its rows are laid out for the pass.
struct Shape {
    std::uint32_t width;       // width: pixels in a row
    std::uint32_t height;      // height: rows
    std::size_t sample_bytes;  // sample_bytes: bytes of one delivered sample
};

// Columns: pixels [left, right) of a row.
struct Columns {
    std::uint32_t left;   // left: the first pixel
    std::uint32_t right;  // right: past the last
};

// Decodes file rows [f0, f1) of band b, which holds them all, to where
// place(f) says, through d's raw buffer; strips of whole-byte samples that
// place lays out as the file does are decoded straight into place. Of tiles,
// only those across columns (whole tiles, but for the last), place(f) the
// place of pixel columns.left.
template <class Place>
bool decode_band(TiffRows::Decoder& d, const Shape& s, std::uint32_t b, std::uint32_t f0, std::uint32_t f1,
                 std::size_t stride, const Place& place, Columns columns) {
    const std::uint32_t first = b * d.band_rows, rows = std::min(d.band_rows, s.height - first);
    const std::size_t row_bytes = std::size_t{s.width} * s.sample_bytes;
    if (!d.tiled && absent(d, b)) {
        for (std::uint32_t f = f0; f < f1; ++f) fill_absent(d, place(f), s.width);
        return true;
    }
    if (!d.tiled) {
        const bool in_place = d.direct && f0 == first && f1 == first + rows && stride == row_bytes &&
                              (rows == 1 || place(first + 1) == place(first) + stride);
        if (in_place) return read_strile(d, b, s.height, place(first));
        if (!read_strile(d, b, s.height, d.raw.data())) return false;
        const std::size_t packed_bytes = (std::size_t{s.width} * static_cast<unsigned>(d.bits) + 7) / 8;
        for (std::uint32_t f = f0; f < f1; ++f)
            deliver(d, d.raw.data() + (f - first) * packed_bytes, place(f), s.width);
        return true;
    }
    const std::size_t tile_row_bytes = (std::size_t{d.tile_width} * static_cast<unsigned>(d.bits) + 7) / 8;
    for (std::uint32_t x = columns.left; x < columns.right; x += d.tile_width) {
        const std::uint32_t tile = TIFFComputeTile(d.tif, x, first, 0, 0);
        const std::size_t n = std::min(d.tile_width, columns.right - x);
        const std::size_t at = std::size_t{x - columns.left} * s.sample_bytes;
        if (absent(d, tile)) {
            for (std::uint32_t f = f0; f < f1; ++f) fill_absent(d, place(f) + at, n);
            continue;
        }
        if (!read_strile(d, tile, s.height, d.raw.data())) return false;
        for (std::uint32_t f = f0; f < f1; ++f)
            deliver(d, d.raw.data() + (f - first) * tile_row_bytes, place(f) + at, n);
    }
    return true;
}

// TiffBands: a decoder of any rows of a TIFF for one worker at a time, with a
// libtiff handle of its own on the same image.
class TiffBands final : public BandDecoder {
public:
    explicit TiffBands(const Shape& shape) : shape_(shape) {}
    Outcome decode(std::uint64_t first, std::size_t count, std::uint8_t* dst, std::size_t stride) override {
        return decode_in(first, count, Columns{0, shape_.width}, dst, stride);
    }
    Outcome decode_columns(std::uint64_t first, std::size_t count, std::size_t left, std::size_t bytes,
                           std::uint8_t* dst, std::size_t stride) override;
    TiffRows::Decoder d;  // d: the handle and one strip's or tile's buffer

private:
    // Decodes columns of rows [first, first + count) at dst, which is the place of pixel columns.left.
    Outcome decode_in(std::uint64_t first, std::size_t count, Columns columns, std::uint8_t* dst, std::size_t stride);

    Shape shape_;  // shape_: the image's
};

Outcome TiffBands::decode_columns(std::uint64_t first, std::size_t count, std::size_t left, std::size_t bytes,
                                  std::uint8_t* dst, std::size_t stride) {
    const std::size_t right = std::min<std::size_t>(shape_.width, (left + bytes) / shape_.sample_bytes);
    return decode_in(first, count,
                     Columns{static_cast<std::uint32_t>(left / shape_.sample_bytes), static_cast<std::uint32_t>(right)},
                     dst, stride);
}

Outcome TiffBands::decode_in(std::uint64_t first, std::size_t count, Columns columns, std::uint8_t* dst,
                             std::size_t stride) {
    if (count == 0) return Outcome::converted;
    const std::uint32_t h = shape_.height;
    // The file rows [f0, f1) the delivered rows are.
    const auto f0 = static_cast<std::uint32_t>(d.bottom_up ? h - first - count : first);
    const auto f1 = static_cast<std::uint32_t>(f0 + count);
    const auto place = [&](std::uint32_t f) {
        const std::uint64_t t = d.bottom_up ? h - 1 - f : f;
        return dst + (t - first) * stride;
    };
    for (std::uint32_t b = f0 / d.band_rows; b <= (f1 - 1) / d.band_rows; ++b) {
        const std::uint32_t lo = std::max(f0, b * d.band_rows);
        const std::uint32_t hi =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(f1, std::uint64_t{b + 1} * d.band_rows));
        if (!decode_band(d, shape_, b, lo, hi, stride, place, columns)) return Outcome::tiff_damaged;
    }
    return Outcome::converted;
}

}  // namespace

// Decodes band b (file order) into the band buffer, or for 8-bit strips into raw alone.
bool TiffRows::load_band(std::uint32_t b) {
    Decoder& d = *d_;
    if (d.loaded == b) return true;
    const Shape shape{width_, height_, sample_bytes_};
    const std::uint32_t first = b * d.band_rows, rows = std::min(d.band_rows, height_ - first);
    if (d.direct && absent(d, b)) {
        fill_absent(d, d.raw.data(), std::size_t{rows} * width_);
    } else {
        const bool read =
            d.direct ? read_strile(d, b, height_, d.raw.data())  // the strip's rows are the band's
                     : decode_band(
                           d, shape, b, first, first + rows, stride(),
                           [&](std::uint32_t f) { return d.band.data() + (f - first) * stride(); }, Columns{0, width_});
        if (!read) return false;
    }
    d.loaded = b;
    return true;
}

std::uint32_t TiffRows::first_band_rows() const {
    const Decoder& d = *d_;
    const std::uint32_t last = height_ % d.band_rows;
    return d.bottom_up && last != 0 ? last : d.band_rows;
}

std::uint32_t TiffRows::band_rows() const {
    return d_->band_rows;
}

std::uint64_t TiffRows::decoder_bytes() const {
    const Decoder& d = *d_;
    // libtiff reads a strip's or tile's compressed bytes whole into a buffer of the handle's own before it decodes
    // them.
    std::uint64_t bytes = d.raw.size() + d.packed.size() + d.spill.size() + (d.inflated_here ? 0 : d.largest);
    // Each handle loads the offset and byte count of every strip or tile, 64 bits each: for a file of many small
    // strips these are most of what a handle holds.
    const std::uint64_t striles = d.tiled ? TIFFNumberOfTiles(d.tif) : TIFFNumberOfStrips(d.tif);
    bytes += striles * 2 * sizeof(std::uint64_t);
#ifdef VELDR_LIBDEFLATE
    bytes += d.whole.size();
#endif
    return bytes;
}

std::size_t TiffRows::column_bytes() const {
    const Decoder& d = *d_;
    return d.tiled ? std::size_t{d.tile_width} * sample_bytes_ : 0;
}

std::unique_ptr<BandDecoder> TiffRows::decoder() {
    const Decoder& d = *d_;
    auto bands = std::make_unique<TiffBands>(Shape{width_, height_, sample_bytes_});
    Decoder& t = bands->d;
    t.tiled = d.tiled;
    t.bottom_up = d.bottom_up;
    t.bits = d.bits;
    t.channels = d.channels;
    t.band_rows = d.band_rows;
    t.tile_width = d.tile_width;
    t.direct = d.direct;
    t.swab = d.swab;
    t.zlib = d.zlib;
    t.inflated_here = d.inflated_here;
    t.reversed = d.reversed;
    t.largest = d.largest;
    t.absent_sample = d.absent_sample;
    t.sample_bytes = d.sample_bytes;
    open_client(t, *d.handle.in, max_allocation_, directory_);
    // The file was opened once already: failing now, it changed under the run.
    if (t.tif == nullptr || TIFFCurrentDirOffset(t.tif) != directory_) return nullptr;
    make_buffers(t, d.raw.size());
    return bands;
}

Outcome TiffRows::decode(std::uint64_t top, std::uint8_t* row) {
    Decoder& d = *d_;
    const auto file_row = static_cast<std::uint32_t>(d.bottom_up ? height_ - 1 - top : top);
    if (!load_band(file_row / d.band_rows)) return Outcome::tiff_damaged;
    const std::uint8_t* rows = d.direct ? d.raw.data() : d.band.data();
    std::memcpy(row, rows + std::size_t{file_row % d.band_rows} * stride(), stride());
    return Outcome::converted;
}

}  // namespace veldr
