#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "tiff/decoder.hpp"

namespace veldr {

namespace {

// The pieces a zlib stream is read and inflated in, to check it to its end.
constexpr std::size_t zlib_check_piece = std::size_t{64} << 10;

}  // namespace

void ready_inflater(TiffRows::Decoder& d, std::size_t raw_size) {
    d.packed.resize(zlib_check_piece);
    d.spill.resize(zlib_check_piece);
    if (inflateInit(&d.inflater) != Z_OK) throw std::bad_alloc();
    d.inflater_ready = true;
#ifdef VELDR_LIBDEFLATE
    if (!d.inflated_here) return;
    d.whole_inflater = libdeflate_alloc_decompressor();
    if (d.whole_inflater == nullptr) throw std::bad_alloc();
    // Streams that hold far more than they decode to are rare enough to go piece by piece.
    d.whole.resize(static_cast<std::size_t>(std::min<std::uint64_t>(d.largest, 2 * std::uint64_t{raw_size} + 65536)));
#else
    (void)raw_size;
#endif
}

// Each stream is inflated to its end here: libtiff stops inflating once a
// strip is full, so damage behind that point, or in the checksum,
// would pass unseen there; and a stream that holds more than its strip (a
// last strip holding a whole strip's rows) comes out of libtiff's libdeflate
// path with its end unwritten. Bytes after the stream's end are left unread,
// as libtiff leaves them.
bool inflate_whole(TiffRows::Decoder& d, std::uint32_t strile, std::uint64_t expected, std::uint8_t* out) {
    std::uint64_t at = TIFFGetStrileOffset(d.tif, strile), left = TIFFGetStrileByteCount(d.tif, strile);
#ifdef VELDR_LIBDEFLATE
    // A stream that fits is read whole and inflated at once, its end and
    // checksum checked the same; one whose bytes the file lacks goes on below,
    // as its end may come before them.
    if (out != nullptr && left <= d.whole.size() &&
        d.handle.in->read_at(at, d.whole.data(), static_cast<std::size_t>(left)) == left) {
        if (d.reversed) TIFFReverseBits(d.whole.data(), static_cast<tmsize_t>(left));
        std::size_t used = 0, inflated = 0;
        const libdeflate_result r =
            libdeflate_zlib_decompress_ex(d.whole_inflater, d.whole.data(), static_cast<std::size_t>(left), out,
                                          static_cast<std::size_t>(expected), &used, &inflated);
        return r == LIBDEFLATE_SUCCESS && inflated == expected;
    }
#endif
    z_stream& z = d.inflater;
    if (inflateReset(&z) != Z_OK) return false;
    z.avail_in = 0;
    std::uint64_t inflated = 0;
    for (;;) {
        if (z.avail_in == 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, d.packed.size()));
            const std::size_t got = want == 0 ? 0 : d.handle.in->read_at(at, d.packed.data(), want);
            if (got == 0) return false;  // the stream stops before its end
            if (d.reversed) TIFFReverseBits(d.packed.data(), static_cast<tmsize_t>(got));
            z.next_in = d.packed.data();
            z.avail_in = static_cast<uInt>(got);
            at += got;
            left -= got;
        }
        const bool into_out = out != nullptr && inflated < expected;  // past expected, any byte is one too many
        z.next_out = into_out ? out + inflated : d.spill.data();
        const std::uint64_t room_left = into_out ? expected - inflated : d.spill.size();
        z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(room_left, std::numeric_limits<uInt>::max()));
        const uInt room = z.avail_out;
        const int status = inflate(&z, Z_NO_FLUSH);
        inflated += room - z.avail_out;
        if (inflated > expected) return false;
        if (status == Z_STREAM_END) return inflated == expected;
        if (status != Z_OK) return false;
    }
}

}  // namespace veldr
