// The table of formats, the plan of a run and the descriptions the formats give.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pgm/format.hpp"
#include "support.hpp"
#ifdef VELDR_PNG
#include "png_support.hpp"
#endif
#ifdef VELDR_TIFF
#include "tiff_support.hpp"
#endif

namespace veldr::test {
namespace {

// The length is passed in because most heads hold zero bytes, where a count taken from the string
// itself would stop. The JPEG head, for one, has a zero at its fifth byte and would be cut to four
// bytes of its twelve.
Bytes bytes_of(const char* s, std::size_t n) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(s), reinterpret_cast<const std::uint8_t*>(s) + n);
}

// Inputs of formats that are known but not read: each named on a second line
// under the first line every unread input has always had.
TEST(Formats, KnownInputsThatAreNotReadAreNamed) {
    struct Case {
        const char* name;
        Bytes head;
        Outcome want;
        const char* what;
    };
    const Case cases[] = {
        {"GIF89a", bytes_of("GIF89a\x01\x00\x01\x00\x80\x00", 12), Outcome::gif_not_read, "a GIF image"},
        {"GIF87a", bytes_of("GIF87a", 6), Outcome::gif_not_read, "a GIF image"},
        {"JPEG", bytes_of("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01", 12), Outcome::jpeg_not_read, "a JPEG image"},
        {"WebP", bytes_of("RIFF\x24\x00\x00\x00WEBPVP8 ", 16), Outcome::webp_not_read, "a WebP image"},
        {"JP2", bytes_of("\x00\x00\x00\x0CjP  \x0D\x0A\x87\x0A\x00\x00", 14), Outcome::jpeg2000_not_read,
         "a JPEG 2000 image"},
        {"J2K codestream", bytes_of("\xFF\x4F\xFF\x51\x00\x2F", 6), Outcome::jpeg2000_not_read, "a JPEG 2000 image"},
        {"OpenEXR", bytes_of("\x76\x2F\x31\x01\x02\x00\x00\x00", 8), Outcome::exr_not_read, "an OpenEXR image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool size_known : {true, false}) {
            const Result r = convert_bytes(c.head, size_known);
            EXPECT_EQ(r.outcome, c.want);
            EXPECT_FALSE(r.opened);
        }
        const std::string m = message(c.want);
        EXPECT_EQ(m.rfind("Not a BMP File\nThe input is " + std::string(c.what) + "; BMP", 0), 0u) << m;
        EXPECT_NE(m.find("PGM"), std::string::npos) << m;
        EXPECT_NE(m.find(" are read\n"), std::string::npos) << m;
    }
    // Bytes that only begin like one of them are no such image: the first line alone.
    for (const Bytes& near : {bytes_of("GIF8", 4), bytes_of("RIFF\x24\x00\x00\x00WAVE", 12), bytes_of("P6\n", 3),
                              bytes_of("\xFF\xD8", 2), bytes_of("II*\x00", 4), bytes_of("MM\x00+\x00\x08", 6)}) {
        EXPECT_EQ(convert_bytes(near).outcome, format_not_read);
        EXPECT_EQ(message(format_not_read), "Not a BMP File\n");
    }
}

TEST(Formats, OutputNamesAskForTheirFormats) {
    struct Case {
        const char* name;
        const char* format;
    };
    // The text after the last dot decides, in either case of letters, so "a.b.PnG" is PNG. With no
    // dot, as in "png", or with an ending that names no format, as in "map.borders", the map is a
    // BMP. Names such as "map.jpg" still find their format here, so that the refusal can come
    // later.
    const Case cases[] = {
        {"map.bmp", "BMP"},   {"map.BMP", "BMP"},       {"map", "BMP"},         {"map.borders", "BMP"},
        {"map.png", "PNG"},   {"a.b.PnG", "PNG"},       {"map.tif", "TIFF"},    {"map.TIFF", "TIFF"},
        {"map.pgm", "PGM"},   {"map.jpg", "JPEG"},      {"map.JPEG", "JPEG"},   {"map.gif", "GIF"},
        {"map.webp", "WebP"}, {"map.jp2", "JPEG 2000"}, {"map.exr", "OpenEXR"}, {"png", "BMP"},
    };
    for (const Case& c : cases) EXPECT_STREQ(format_of_output(c.name).name, c.format) << c.name;
    // Formats known but not written refuse before anything is read, naming what is written.
    const Bytes bmp = plain_bmp(flat(4, 4, 1));
    // Here the name is the format itself and not a file name, so an unknown one such as "xyz" is
    // refused, where an unknown ending of a file name would have given a BMP.
    for (const char* name : {"jpg", "gif", "webp", "jp2", "exr", "xyz", ""}) {
        SCOPED_TRACE(name);
        // One byte is put in beforehand so that the check for an empty vector proves that a
        // refusal clears what the caller passed in.
        std::vector<std::uint8_t> out{1};
        EXPECT_EQ(convert_memory(bmp.data(), bmp.size(), out, name), Outcome::format_not_written);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(message(Outcome::format_not_written).rfind("Cannot write that format: the map is written as BMP", 0), 0u);
}

// A list of formats in a message never comes out empty, as it would for
// 1-bit maps in a build that writes only BMP and PGM.
TEST(Formats, AnEmptyListOfFormatsSaysSo) {
    EXPECT_EQ(format_names([](const Format&) { return false; }, "or"), "no format of this build");
    EXPECT_EQ(format_names([](const Format& f) { return f.writer != nullptr && f.name == std::string("BMP"); }, "or"),
              "BMP");
}

// The library makes every map the program makes, by the format's name.
TEST(Formats, ConvertMemoryMakesEveryWrittenFormat) {
    Picture p = flat(9, 7, 2);
    p[3][4] = 5;
    const Bytes bmp = plain_bmp(p);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(convert_memory(bmp.data(), bmp.size(), out, "BMP"), Outcome::converted);
    std::vector<std::uint8_t> plain;
    ASSERT_EQ(convert_memory(bmp.data(), bmp.size(), plain), Outcome::converted);
    EXPECT_EQ(out, plain);
    ASSERT_EQ(convert_memory(bmp.data(), bmp.size(), out, ".pgm"), Outcome::converted);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 11), "P5\n8 6\n255\n");
#ifdef VELDR_PNG
    ASSERT_EQ(convert_memory(bmp.data(), bmp.size(), out, "png"), Outcome::converted);
    Picture top_first = p;
    std::reverse(top_first.begin(), top_first.end());
    EXPECT_EQ(decode_png(out).rows, expected_map(top_first));
#endif
#ifdef VELDR_TIFF
    // A TIFF is laid out at offsets: made in memory as well as in a file.
    ASSERT_EQ(convert_memory(bmp.data(), bmp.size(), out, "tif"), Outcome::converted);
    const Scratch scratch;
    const std::filesystem::path name = scratch.path() / "map.tif";
    save_all(name, out);
    EXPECT_EQ(read_tiff(name).rows, expected_map(top_first));
#endif
}

// Resolution, where an input gives it, travels in the description.
TEST(Formats, DescriptionsCarryTheResolution) {
    const auto described = [](const Format& f, const Bytes& file) {
        MemorySource source(file.data(), file.size());
        Reader reader(source);
        const Opened o = f.open(Input{reader, &source, file.size()}, Limits{});
        EXPECT_EQ(o.refusal, Outcome::converted);
        return o.info.resolution;
    };
    Bytes bmp = plain_bmp(flat(5, 4, 1));
    EXPECT_FALSE(described(bmp_format, bmp).has_value());
    put_le32(&bmp[38], 3780);  // 96 dots per inch
    put_le32(&bmp[42], 1890);
    EXPECT_EQ(described(bmp_format, bmp), (Resolution{3780, 1890}));
    const auto info = [&](const Bytes& file) {
        MemorySource source(file.data(), file.size());
        Reader reader(source);
        return bmp_format.open(Input{reader, &source, file.size()}, Limits{}).info;
    };
    EXPECT_EQ(info(bmp).order, RowOrder::bottom_first);
    EXPECT_EQ(info(bmp).width, 5u);
    EXPECT_EQ(info(bmp).height, 4u);
#ifdef VELDR_PNG
    EXPECT_FALSE(described(png_format, encode_png(flat(5, 4, 1), {SPNG_COLOR_TYPE_GRAYSCALE, 8, false})).has_value());
    EXPECT_EQ(described(png_format, encode_png(flat(5, 4, 1), {SPNG_COLOR_TYPE_GRAYSCALE, 8, false, 2835})),
              (Resolution{2835, 2835}));
#endif
#ifdef VELDR_TIFF
    const Scratch scratch;
    const std::filesystem::path name = scratch.path() / "labels.tif";
    TiffKind kind;
    kind.dots_per_cm = 40;  // 4000 and 2000 per metre
    write_tiff(name, flat(5, 4, 1), kind);
    EXPECT_EQ(described(tiff_format, file_bytes(name)), (Resolution{4000, 2000}));
#endif
}

// How a run goes, for each kind of image, writer and pair of files.
TEST(Plan, EachRunTakesTheRouteItsEndsAllow) {
    WriterTraits any_order;  // as a bitmap is written
    any_order.any_row_order = true;
    any_order.empty_ok = true;
    any_order.fixed_rows = bmp_format.traits.fixed_rows;
    WriterTraits top_first;  // as a compressed map is written
    top_first.needs_seek = true;
    top_first.compresses = true;
    struct Case {
        const char* name;
        RowOrder order;
        bool stored;
        bool random;
        WriterTraits traits;
        Ends ends;
        unsigned threads;
        Route route;
        bool read_ahead;
    };
    const Ends files{3, true}, pipe_in{-1, true}, pipe_out{3, false};
    const Case cases[] = {
        {"stored file to file, 4 threads", RowOrder::bottom_first, true, true, any_order, files, 4, Route::banded,
         false},
        {"stored file to file, 1 thread", RowOrder::bottom_first, true, true, any_order, files, 1, Route::streamed,
         false},
        {"stored file to a pipe", RowOrder::top_first, true, true, any_order, pipe_out, 4, Route::streamed, false},
        {"a stream to a file", RowOrder::bottom_first, true, false, any_order, pipe_in, 4, Route::streamed, false},
        {"compressed rows", RowOrder::bottom_first, false, true, any_order, files, 4, Route::streamed, false},
        {"bottom first, read backwards", RowOrder::bottom_first, true, true, top_first, files, 4, Route::backwards,
         true},
        {"bottom first from a stream, turned", RowOrder::bottom_first, true, false, top_first, pipe_in, 4,
         Route::turned, false},
        {"compressed bottom first, turned", RowOrder::bottom_first, false, true, top_first, files, 1, Route::turned,
         false},
        {"top first into a compressed map", RowOrder::top_first, true, true, top_first, files, 2, Route::streamed,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened image;
        image.info.width = 100;
        image.info.height = 50;
        image.info.order = c.order;
        if (c.stored) image.stored = StoredLayout{1078, 100, 100, 50};
        Limits limits;
        limits.threads = c.threads;
        const Plan plan = plan_run(image, c.traits, c.random,
                                   c.random ? std::optional<std::uint64_t>(6078) : std::nullopt, c.ends, limits);
        EXPECT_EQ(plan.refusal, Outcome::converted);
        EXPECT_EQ(plan.route, c.route);
        EXPECT_EQ(plan.read_ahead, c.read_ahead);
        EXPECT_EQ(plan.map_order, c.traits.any_row_order ? c.order : RowOrder::top_first);
    }
    // Decoded rows take bands into a new file whatever their input, as long as more than one thread may run.
    Opened decoded_rows;
    decoded_rows.info.width = 100;
    decoded_rows.info.height = 50;
    decoded_rows.decodes = true;
    Limits four;
    four.threads = 4;
    EXPECT_EQ(plan_run(decoded_rows, any_order, true, 6078, files, four).route, Route::banded);
    EXPECT_EQ(plan_run(decoded_rows, any_order, false, std::nullopt, pipe_in, four).route, Route::banded);
    EXPECT_EQ(plan_run(decoded_rows, any_order, true, 6078, pipe_out, four).route, Route::streamed);
    EXPECT_EQ(plan_run(decoded_rows, top_first, true, 6078, files, four).route, Route::streamed);
    EXPECT_EQ(plan_run(decoded_rows, any_order, true, 6078, files, Limits{}).route, Route::streamed);
    // Rows in bands are decoded ahead on several threads where they stream or
    // may take bands, not where they are turned over, nor on one thread.
    struct Banded final : BandedRows {
        std::uint32_t band_rows() const override { return 8; }
        std::uint32_t first_band_rows() const override { return 8; }
        std::uint64_t decoder_bytes() const override { return 0; }
        std::unique_ptr<BandDecoder> decoder() override { return nullptr; }
    } banded;
    decoded_rows.bands = &banded;
    EXPECT_TRUE(plan_run(decoded_rows, top_first, true, 6078, files, four).bands_ahead);
    EXPECT_TRUE(plan_run(decoded_rows, any_order, true, 6078, files, four).bands_ahead);
    EXPECT_FALSE(plan_run(decoded_rows, top_first, true, 6078, files, Limits{}).bands_ahead);
    decoded_rows.info.order = RowOrder::bottom_first;
    EXPECT_EQ(plan_run(decoded_rows, top_first, true, 6078, files, four).route, Route::turned);
    EXPECT_FALSE(plan_run(decoded_rows, top_first, true, 6078, files, four).bands_ahead);
    // What no route can take.
    Opened thin;
    thin.info.width = 1;
    thin.info.height = 9;
    EXPECT_EQ(plan_run(thin, top_first, true, 100, files, Limits{}).refusal, Outcome::empty_map);
    EXPECT_EQ(plan_run(thin, any_order, true, 100, files, Limits{}).refusal, Outcome::converted);
    Opened tall;
    tall.info.width = 1001;
    tall.info.height = 1001;
    tall.info.order = RowOrder::bottom_first;
    Limits small;
    small.max_turned_pixels = 1000 * 1000 - 1;
    EXPECT_EQ(plan_run(tall, top_first, false, std::nullopt, pipe_in, small).refusal, Outcome::too_large_to_turn);
    small.max_turned_pixels = 1000 * 1000;
    EXPECT_EQ(plan_run(tall, top_first, false, std::nullopt, pipe_in, small).route, Route::turned);
}

}  // namespace
}  // namespace veldr::test
