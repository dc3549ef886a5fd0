// deflate_settings LABELS.bmp [ROUNDS [NAME;...]]: the PNG and TIFF maps written with
// each deflate setting and PNG filter, on three maps of the width and
// height of the labels: sparse borders (a few large regions), the labels'
// own map (medium), and dense borders (cells a few pixels wide). For every
// map and setting: the file's size, the writer's speed on one thread (map
// bytes a second, checksums included), zlib inflating the image data or
// strips into one reused buffer (bytes of output a second), and the whole
// read by libspng or libtiff. Settings are interleaved within each round;
// the figures are medians over the rounds. Every file is read back and
// compared with its map first. Names keep only the settings whose names
// hold one of them ("up, default;TIFF default 1").
#include <libdeflate.h>
#include <spng.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bmp/le.hpp"
#include "core/stream.hpp"
#include "png/png.hpp"
#include "tiff/tiff.hpp"
#include "veldr/veldr.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using veldr::DeflateSetting;

// Map: a border map, rows of 0 and 255.
struct Map {
    std::string name;     // name: which kind of borders
    std::uint32_t w = 0;  // w: pixels in a row
    std::uint32_t h = 0;  // h: rows
    Bytes pixels;         // pixels: the rows, top first
    double black = 0;     // black: the share of border pixels
};

Map map_of(const std::string& name, const Bytes& labels, std::uint32_t w, std::uint32_t h) {
    Map m;
    m.name = name;
    m.w = w - 1;
    m.h = h - 1;
    m.pixels.resize(std::size_t{m.w} * m.h);
    veldr::border_map(labels.data(), w, h, w, m.pixels.data(), m.w);
    m.black = static_cast<double>(std::count(m.pixels.begin(), m.pixels.end(), 255)) / m.pixels.size();
    return m;
}

std::uint32_t mix(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352d;
    v ^= v >> 15;
    v *= 0x846ca68b;
    return v ^ (v >> 16);
}

// A few large regions with wavy borders: about four borders a row, two lines across.
Bytes sparse_labels(std::uint32_t w, std::uint32_t h) {
    Bytes l(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const double wave = 0.04 * w * std::sin(6.283 * 3 * y / h);
            const auto column = static_cast<unsigned>(std::clamp((x + wave) * 4 / w, 0.0, 3.0));
            l[std::size_t{y} * w + x] = static_cast<std::uint8_t>(column + 4 * (3 * std::uint64_t{y} / h));
        }
    return l;
}

// Cells of 3 to 8 pixels, in bands of 6 rows, each band's cells of their
// own width and leaning their own way: a border every few pixels.
Bytes dense_labels(std::uint32_t w, std::uint32_t h) {
    Bytes l(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint32_t band = y / 6, size = 3 + mix(band) % 6;
        const std::uint32_t lean = (y % 6) * (mix(band + 77) % 3) / 2;  // 0 to 1 pixel a row
        for (std::uint32_t x = 0; x < w; ++x)
            l[std::size_t{y} * w + x] = static_cast<std::uint8_t>(mix((x + lean) / size * 65599 + band));
    }
    return l;
}

Bytes read_bmp_labels(const char* name, std::uint32_t& w, std::uint32_t& h) {
    std::ifstream in(name, std::ios::binary);
    const Bytes bmp(std::istreambuf_iterator<char>(in), {});
    if (bmp.size() < 54) throw std::runtime_error("not a bitmap");
    const std::uint32_t start = veldr::flip(&bmp[10]);
    w = veldr::flip(&bmp[18]);
    h = veldr::flip(&bmp[22]);
    const std::size_t stride = (w + 3) / 4 * 4;
    Bytes l(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y)  // stored bottom row first
        std::memcpy(&l[std::size_t{y} * w], &bmp[start + (h - 1 - y) * stride], w);
    return l;
}

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void stop_on(const std::string& what) {
    std::fprintf(stderr, "deflate_settings: %s\n", what.c_str());
    std::exit(1);
}

// The map through a writer on one thread, into memory.
Bytes write_map(veldr::MapWriter& writer, const Map& m) {
    veldr::MemorySink sink;
    if (!writer.start(sink)) stop_on("cannot start the writer");
    for (std::uint32_t y = 0; y < m.h; ++y) {
        std::memcpy(writer.row(), &m.pixels[std::size_t{y} * m.w], m.w);
        writer.put();
    }
    if (!writer.finish()) stop_on("cannot finish the writer");
    return std::move(sink.bytes);
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The zlib stream of a PNG's image data chunks.
Bytes image_data(const Bytes& png) {
    Bytes z;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t n = be32(&png[at]);
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) z.insert(z.end(), &png[at + 8], &png[at + 8 + n]);
        at += 12 + std::size_t{n};
    }
    return z;
}

// Inflates one zlib stream into out, which it must fill exactly.
void inflate_into(z_stream& z, const Bytes& data, std::uint8_t* out, std::size_t n) {
    inflateReset(&z);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out;
    z.avail_out = static_cast<uInt>(n);
    if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.avail_out != 0) stop_on("a stream does not inflate whole");
}

// Reads a PNG row by row with libspng, as a reader of the map does; each row into check when given.
void read_png(const Bytes& png, Bytes& row, const std::function<void(std::uint32_t, const std::uint8_t*)>& check) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx, &ihdr) != 0 || spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE))
        stop_on("libspng cannot open the PNG");
    int e = 0;
    for (std::uint32_t y = 0; (e = spng_decode_row(ctx, row.data(), ihdr.width)) == 0 || e == SPNG_EOI; ++y) {
        if (check) check(y, row.data());
        if (e == SPNG_EOI) break;
    }
    spng_ctx_free(ctx);
    if (e != SPNG_EOI) stop_on(std::string("libspng: ") + spng_strerror(e));
}

// A TIFF in memory, as libtiff reads it.
struct MemoryFile {
    const Bytes* bytes;
    toff_t at = 0;
};
tsize_t mem_read(thandle_t h, tdata_t p, tsize_t n) {
    auto& f = *static_cast<MemoryFile*>(h);
    const auto k = std::min<toff_t>(static_cast<toff_t>(n), f.bytes->size() - std::min<toff_t>(f.at, f.bytes->size()));
    std::memcpy(p, f.bytes->data() + f.at, k);
    f.at += k;
    return static_cast<tsize_t>(k);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) {
    return 0;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto& f = *static_cast<MemoryFile*>(h);
    f.at = whence == SEEK_SET ? off : whence == SEEK_CUR ? f.at + off : f.bytes->size() + off;
    return f.at;
}
int mem_close(thandle_t) {
    return 0;
}
toff_t mem_size(thandle_t h) {
    return static_cast<MemoryFile*>(h)->bytes->size();
}

TIFF* open_tiff(MemoryFile& f) {
    TIFF* tif = TIFFClientOpen("map", "rm", &f, mem_read, mem_write, mem_seek, mem_close, mem_size, nullptr, nullptr);
    if (tif == nullptr) stop_on("libtiff cannot open the TIFF");
    return tif;
}

// The raw strips of a TIFF, and the bytes each inflates to.
void tiff_strips(const Bytes& tiff, std::vector<Bytes>& strips, std::vector<std::size_t>& sizes) {
    MemoryFile f{&tiff};
    TIFF* tif = open_tiff(f);
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        toff_t* counts = nullptr;
        TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
        Bytes raw(counts[s]);
        TIFFReadRawStrip(tif, s, raw.data(), static_cast<tmsize_t>(raw.size()));
        strips.push_back(std::move(raw));
        sizes.push_back(static_cast<std::size_t>(TIFFStripSize(tif)));  // the last strip is cut to the map
    }
    TIFFClose(tif);
}

// Reads every strip with libtiff (its Deflate codec) into out.
void read_tiff(const Bytes& tiff, Bytes& out) {
    MemoryFile f{&tiff};
    TIFF* tif = open_tiff(f);
    std::size_t at = 0;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, out.data() + at, static_cast<tmsize_t>(out.size() - at));
        if (n < 0) stop_on("libtiff cannot read a strip");
        at += static_cast<std::size_t>(n);
    }
    TIFFClose(tif);
    if (at != out.size()) stop_on("the TIFF's strips do not make the map");
}

// Setting: one way of writing a map, and what it measured.
struct Setting {
    bool png;                                  // png: a PNG map, else a TIFF map
    bool libdeflate = false;                   // libdeflate: TIFF strips compressed whole by libdeflate, not zlib
    std::uint8_t filter;                       // filter: PNG's filter type
    bool weighed;                              // weighed: PNG's filter up or none, as the first piece weighs them
    DeflateSetting deflate;                    // deflate: zlib's level and strategy
    std::vector<double> write, inflate, read;  // seconds of each round
    std::size_t size = 0;                      // size: the file's bytes
};

std::string name_of(const Setting& s) {
    static const char* const filters[] = {"none", "sub", "up"};
    const char* strategy = s.deflate.strategy == Z_RLE            ? "rle"
                           : s.deflate.strategy == Z_HUFFMAN_ONLY ? "huffman"
                           : s.deflate.strategy == Z_FILTERED     ? "filtered"
                                                                  : "default";
    std::string n =
        s.png ? std::string("PNG ") + (s.weighed ? "weighed" : filters[s.filter]) + ", " : std::string("TIFF ");
    if (s.libdeflate) return n + "libdeflate " + std::to_string(s.deflate.level);
    return n + strategy + " " + std::to_string(s.deflate.level);
}

// TIFF strips of the map compressed whole by libdeflate, outside any
// writer (libdeflate has no streaming, but a strip is compressed whole):
// what a pool of libdeflate compressors would make. Read by libdeflate, as
// Debian's libtiff reads Deflate strips.
void measure_libdeflate(Setting& s, const Map& m, Bytes& inflated, bool check) {
    const std::size_t rows = std::max<std::size_t>(1, (std::size_t{256} << 10) / m.w), strip = rows * m.w;
    libdeflate_compressor* c = libdeflate_alloc_compressor(s.deflate.level);
    std::vector<Bytes> strips;
    s.write.push_back(seconds([&] {
        for (std::size_t at = 0; at < m.pixels.size(); at += strip) {
            const std::size_t n = std::min(strip, m.pixels.size() - at);
            Bytes out(libdeflate_zlib_compress_bound(c, n));
            out.resize(libdeflate_zlib_compress(c, &m.pixels[at], n, out.data(), out.size()));
            strips.push_back(std::move(out));
        }
    }));
    libdeflate_free_compressor(c);
    z_stream zs{};
    inflateInit(&zs);
    s.inflate.push_back(seconds([&] {
        for (std::size_t k = 0, at = 0; k < strips.size(); ++k, at += strip)
            inflate_into(zs, strips[k], inflated.data() + at, std::min(strip, m.pixels.size() - at));
    }));
    inflateEnd(&zs);
    if (check && std::memcmp(inflated.data(), m.pixels.data(), m.pixels.size()) != 0)
        stop_on(name_of(s) + ": strips differ");
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    s.read.push_back(seconds([&] {
        for (std::size_t k = 0, at = 0; k < strips.size(); ++k, at += strip)
            if (libdeflate_zlib_decompress(d, strips[k].data(), strips[k].size(), inflated.data() + at,
                                           std::min(strip, m.pixels.size() - at), nullptr) != LIBDEFLATE_SUCCESS)
                stop_on("libdeflate cannot decompress a strip");
    }));
    libdeflate_free_decompressor(d);
    s.size = 0;
    for (const Bytes& b : strips) s.size += b.size();
}

void measure(Setting& s, const Map& m, Bytes& inflated, Bytes& row, bool check) {
    if (s.libdeflate) return measure_libdeflate(s, m, inflated, check);
    Bytes file;
    if (s.png) {
        veldr::PngWriter writer(m.w, m.h, 1, {s.filter, s.weighed, s.deflate});
        s.write.push_back(seconds([&] { file = write_map(writer, m); }));
        const Bytes z = image_data(file);
        z_stream zs{};
        inflateInit(&zs);
        const std::size_t n = (std::size_t{m.w} + 1) * m.h;
        s.inflate.push_back(seconds([&] { inflate_into(zs, z, inflated.data(), n); }));
        inflateEnd(&zs);
        if (check)
            read_png(file, row, [&](std::uint32_t y, const std::uint8_t* r) {
                if (std::memcmp(r, &m.pixels[std::size_t{y} * m.w], m.w) != 0) stop_on(name_of(s) + ": rows differ");
            });
        s.read.push_back(seconds([&] { read_png(file, row, nullptr); }));
    } else {
        inflated.resize(m.pixels.size());
        veldr::TiffWriter writer(m.w, m.h, 1, s.deflate);
        s.write.push_back(seconds([&] { file = write_map(writer, m); }));
        std::vector<Bytes> strips;
        std::vector<std::size_t> sizes;
        tiff_strips(file, strips, sizes);
        z_stream zs{};
        inflateInit(&zs);
        s.inflate.push_back(seconds([&] {
            std::size_t at = 0;
            for (std::size_t k = 0; k < strips.size(); ++k) {
                const std::size_t n = std::min(sizes[k], m.pixels.size() - at);
                inflate_into(zs, strips[k], inflated.data() + at, n);
                at += n;
            }
        }));
        inflateEnd(&zs);
        if (check && std::memcmp(inflated.data(), m.pixels.data(), m.pixels.size()) != 0)
            stop_on(name_of(s) + ": strips differ");
        s.read.push_back(seconds([&] { read_tiff(file, inflated); }));
        if (check && std::memcmp(inflated.data(), m.pixels.data(), m.pixels.size()) != 0)
            stop_on(name_of(s) + ": libtiff's rows differ");
        inflated.resize((std::size_t{m.w} + 1) * m.h);
    }
    s.size = file.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fputs("usage: deflate_settings LABELS.bmp [ROUNDS [NAME;NAME...]]\n", stderr);
        return 2;
    }
    // Only the settings whose names hold one of the names given (apart by
    // semicolons, as the names hold commas), where given.
    std::vector<std::string> only;
    for (std::string list = argc == 4 ? argv[3] : ""; !list.empty();) {
        const std::size_t comma = std::min(list.find(';'), list.size());
        only.push_back(list.substr(0, comma));
        list.erase(0, comma + 1);
    }
    const auto wanted = [&](const Setting& s) {
        return only.empty() || std::any_of(only.begin(), only.end(), [&](const std::string& n) {
                   return name_of(s).find(n) != std::string::npos;
               });
    };
    const int rounds = argc >= 3 ? std::atoi(argv[2]) : 5;
    TIFFSetWarningHandler(nullptr);
    std::uint32_t w = 0, h = 0;
    const Bytes labels = read_bmp_labels(argv[1], w, h);
    std::vector<Map> maps;
    maps.push_back(map_of("sparse", sparse_labels(w, h), w, h));
    maps.push_back(map_of("medium", labels, w, h));
    maps.push_back(map_of("dense", dense_labels(w, h), w, h));

    // Levels 4 to 9 search lazily, several times slower to write (level 6 is
    // zlib's default); Huffman coding alone was the slowest and largest on every map.
    const std::vector<DeflateSetting> deflates = {
        {1, Z_RLE}, {1, Z_DEFAULT_STRATEGY}, {2, Z_DEFAULT_STRATEGY}, {3, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY}};
    std::vector<std::vector<Setting>> settings(maps.size());
    for (auto& per_map : settings) {
        for (std::uint8_t filter : {0, 1, 2})
            for (const DeflateSetting& d : deflates) per_map.push_back({true, false, filter, false, d, {}, {}, {}});
        for (const DeflateSetting& d : deflates) per_map.push_back({true, false, 0, true, d, {}, {}, {}});
        for (const DeflateSetting& d : deflates) per_map.push_back({false, false, 0, false, d, {}, {}, {}});
        for (int level : {1, 3, 6}) per_map.push_back({false, true, 0, false, {level, 0}, {}, {}, {}});
        per_map.erase(std::remove_if(per_map.begin(), per_map.end(), [&](const Setting& s) { return !wanted(s); }),
                      per_map.end());
    }
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < maps.size(); ++k) {
            Bytes inflated((std::size_t{maps[k].w} + 1) * maps[k].h), row(maps[k].w);
            for (Setting& s : settings[k]) measure(s, maps[k], inflated, row, r == 0);
        }

    const veldr::PngMapCoding png = veldr::png_map_coding();
    const DeflateSetting tiff = veldr::tiff_map_deflate();
    std::printf("%u x %u maps, medians of %d interleaved rounds, one writing thread\n", maps[0].w, maps[0].h, rounds);
    for (std::size_t k = 0; k < maps.size(); ++k) {
        const Map& m = maps[k];
        const double mb = static_cast<double>(m.pixels.size()) / 1e6;
        std::printf("\n%s borders (%.2f %% of pixels black), %.0f MB of pixels\n\n", m.name.c_str(), 100 * m.black, mb);
        std::printf("| setting | size (MB) | write (MB/s) | zlib inflate (GB/s) | libspng / libtiff read (GB/s) |\n");
        std::printf("|---|---|---|---|---|\n");
        for (const Setting& s : settings[k]) {
            const bool chosen =
                s.png ? s.weighed == png.weighed && (s.weighed || s.filter == png.filter) &&
                            s.deflate.level == png.deflate.level && s.deflate.strategy == png.deflate.strategy
                      : !s.libdeflate && s.deflate.level == tiff.level && s.deflate.strategy == tiff.strategy;
            const double out_gb = static_cast<double>(s.png ? (std::size_t{m.w} + 1) * m.h : m.pixels.size()) / 1e9;
            std::printf("| %s%s | %.2f | %.0f | %.2f | %.2f |\n", name_of(s).c_str(), chosen ? " (chosen)" : "",
                        static_cast<double>(s.size) / 1e6, mb / median(s.write), out_gb / median(s.inflate),
                        static_cast<double>(m.pixels.size()) / 1e9 / median(s.read));
        }
    }
    return 0;
}
