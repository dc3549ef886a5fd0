// PNG fixtures written, and outputs read, through libspng itself.
#pragma once

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"

namespace veldr::test {

// PngKind: how a fixture is stored.
struct PngKind {
    int colour;  // SPNG_COLOR_TYPE_INDEXED or SPNG_COLOR_TYPE_GRAYSCALE (or another, to be refused)
    int bits;    // 1, 2, 4, 8 or 16
    bool interlaced;
    std::uint32_t pixels_per_metre = 0;  // a pHYs chunk in metres where not 0
    int filters = -1;                    // SPNG_FILTER_CHOICE_* the encoder may use; -1: libspng's own choice
};

// The PNG that ctx, set up to encode into its buffer, makes of the image; ctx is freed.
inline Bytes encoded(spng_ctx* ctx, const Bytes& image) {
    if (spng_encode_image(ctx, image.data(), image.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
        throw std::runtime_error("fixture not encoded");
    std::size_t n = 0;
    int error = 0;
    auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &n, &error));
    Bytes png(buf, buf + n);
    std::free(buf);
    spng_ctx_free(ctx);
    return png;
}

// A PNG of the picture's indices (each below 2^bits), packed as the kind says.
inline Bytes encode_png(const Picture& p, const PngKind& k) {
    const std::size_t w = p.at(0).size(), h = p.size();
    const int channels = k.colour == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                         : k.colour == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                       : 1;
    const std::size_t row_bytes = (w * static_cast<std::size_t>(k.bits * channels) + 7) / 8;
    Bytes image(row_bytes * h, 0);
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t j = 0; j < w; ++j)
            for (int c = 0; c < channels; ++c) {
                const std::size_t bit = (j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) *
                                        static_cast<std::size_t>(k.bits);
                const unsigned v = p[r][j];
                if (k.bits == 16) {
                    image[r * row_bytes + bit / 8 + 1] = static_cast<std::uint8_t>(v);
                } else {
                    const unsigned shift = 8 - static_cast<unsigned>(k.bits) - bit % 8;
                    image[r * row_bytes + bit / 8] |= static_cast<std::uint8_t>(v << shift);
                }
            }
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(w);
    ihdr.height = static_cast<std::uint32_t>(h);
    ihdr.bit_depth = static_cast<std::uint8_t>(k.bits);
    ihdr.color_type = static_cast<std::uint8_t>(k.colour);
    ihdr.interlace_method = k.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    spng_set_ihdr(ctx, &ihdr);
    if (k.colour == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        plte.n_entries = 1u << k.bits;
        for (std::uint32_t i = 0; i < plte.n_entries; ++i) plte.entries[i].red = static_cast<std::uint8_t>(i * 37);
        spng_set_plte(ctx, &plte);
    }
    if (k.filters >= 0) spng_set_option(ctx, SPNG_FILTER_CHOICE, k.filters);
    if (k.pixels_per_metre != 0) {
        spng_phys phys{k.pixels_per_metre, k.pixels_per_metre, 1};
        spng_set_phys(ctx, &phys);
    }
    return encoded(ctx, image);
}

// DecodedPng: an 8-bit palette PNG as read back.
// A 16-bit greyscale PNG of the labels (rows top first), interlaced or not,
// each row stored with libspng's choice of filter.
inline Bytes encode_png16(const std::vector<std::vector<std::uint16_t>>& labels, bool interlaced) {
    const std::size_t w = labels.at(0).size(), h = labels.size();
    // libspng takes 16-bit samples in the machine's byte order and stores them high byte first.
    Bytes image(w * h * 2);
    for (std::size_t r = 0; r < h; ++r) std::memcpy(image.data() + r * w * 2, labels[r].data(), w * 2);
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(w);
    ihdr.height = static_cast<std::uint32_t>(h);
    ihdr.bit_depth = 16;
    ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    spng_set_ihdr(ctx, &ihdr);
    return encoded(ctx, image);
}

struct DecodedPng {
    spng_ihdr ihdr{};
    spng_plte plte{};
    Picture rows;
};

inline DecodedPng decode_png(const Bytes& png) {
    DecodedPng d;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    if (spng_get_ihdr(ctx, &d.ihdr) != 0) throw std::runtime_error("no PNG header");
    spng_get_plte(ctx, &d.plte);
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size);
    Bytes image(size);
    if (spng_decode_image(ctx, image.data(), size, SPNG_FMT_RAW, 0) != 0) throw std::runtime_error("not decoded");
    // The chunks behind the image data, to IEND, with their CRCs.
    if (spng_decode_chunks(ctx) != 0) throw std::runtime_error("damaged behind the image data");
    for (std::uint32_t r = 0; r < d.ihdr.height; ++r)
        d.rows.emplace_back(image.begin() + r * d.ihdr.width, image.begin() + (r + 1) * d.ihdr.width);
    spng_ctx_free(ctx);
    return d;
}

// Where the first chunk of a type starts (its length field), or npos.
inline std::size_t chunk_at(const Bytes& png, const char* type) {
    for (std::size_t at = 8; at + 8 <= png.size();) {
        if (std::equal(type, type + 4, png.begin() + static_cast<std::ptrdiff_t>(at + 4))) return at;
        at += 12 + flip_be(&png[at]);
    }
    return std::string::npos;
}

// Writes the chunk's CRC again after its data was changed.
inline void reseal_chunk(Bytes& png, std::size_t at) {
    const std::uint32_t n = flip_be(&png[at]);
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &png[at + 4], n + 4));
    for (int i = 0; i < 4; ++i)
        png[at + 8 + n + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

// v as PNG stores it, big-endian, on the end of out.
inline void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A chunk of the type holding data, its CRC right.
inline Bytes png_chunk(const char* type, const Bytes& data) {
    Bytes c(8 + data.size());  // laid out in place: GCC's checks misread an insert of the type's letters
    for (int i = 0; i < 4; ++i) {
        c[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(data.size() >> (24 - 8 * i));
        c[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(type[i]);
    }
    std::copy(data.begin(), data.end(), c.begin() + 8);
    put_be32(c, static_cast<std::uint32_t>(crc32(0, &c[4], static_cast<uInt>(data.size() + 4))));
    return c;
}

inline Bytes png_chunk(const char* type, const std::string& data) {
    return png_chunk(type, Bytes(data.begin(), data.end()));
}

// Chunks one after the other.
inline Bytes joined(const std::vector<Bytes>& chunks) {
    Bytes all;
    for (const Bytes& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
}

// A zTXt chunk whose text is n zeros, deflated a piece at a time so that a
// text of any size costs only its few compressed bytes in memory.
inline Bytes ztxt_of_zeros(std::uint64_t n) {
    Bytes data = {'z', 'e', 'r', 'o', 's', 0, 0};  // keyword, its end, compression method 0
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("no deflate");
    const Bytes zeros(std::size_t{1} << 20, 0);
    Bytes out(std::size_t{1} << 16);
    for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
        const std::uint64_t piece = std::min<std::uint64_t>(n, zeros.size());
        n -= piece;
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = const_cast<std::uint8_t*>(zeros.data());
        z.avail_in = static_cast<uInt>(piece);
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            data.insert(data.end(), out.data(), z.next_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return png_chunk("zTXt", data);
}

// The chunks of a PNG from the signature on, each whole.
inline std::vector<Bytes> chunks_of(const Bytes& png) {
    std::vector<Bytes> chunks;
    for (std::size_t at = 8; at + 12 <= png.size(); at += 12 + flip_be(&png[at]))
        chunks.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(at),
                            png.begin() + static_cast<std::ptrdiff_t>(at + 12 + flip_be(&png[at])));
    return chunks;
}

inline bool is_chunk(const Bytes& chunk, const char* type) {
    return std::equal(type, type + 4, chunk.begin() + 4);
}

// The zlib stream of a PNG's image data, its IDAT chunks' data joined.
inline Bytes zlib_stream(const Bytes& png) {
    Bytes stream;
    for (const Bytes& c : chunks_of(png))
        if (is_chunk(c, "IDAT")) stream.insert(stream.end(), c.begin() + 8, c.end() - 4);
    return stream;
}

// The PNG with before put in front of its image data and after behind it,
// and its image data replaced by stream (when given), in IDAT chunks of at
// most piece bytes.
inline Bytes rebuilt_png(const Bytes& png, const Bytes& before, const Bytes& after, const Bytes* stream = nullptr,
                         std::size_t piece = 0) {
    const Bytes data = stream != nullptr ? *stream : zlib_stream(png);
    Bytes out(png.begin(), png.begin() + 8);
    bool placed = false;
    for (const Bytes& c : chunks_of(png)) {
        if (!is_chunk(c, "IDAT")) {
            if (placed && is_chunk(c, "IEND")) out.insert(out.end(), after.begin(), after.end());
            out.insert(out.end(), c.begin(), c.end());
            continue;
        }
        if (placed) continue;
        placed = true;
        out.insert(out.end(), before.begin(), before.end());
        const std::size_t step = piece == 0 ? data.size() : piece;
        for (std::size_t at = 0; at < data.size(); at += step) {
            const auto first = data.begin() + static_cast<std::ptrdiff_t>(at);
            const Bytes idat =
                png_chunk("IDAT", Bytes(first, first + static_cast<std::ptrdiff_t>(std::min(step, data.size() - at))));
            out.insert(out.end(), idat.begin(), idat.end());
        }
    }
    return out;
}

}  // namespace veldr::test
