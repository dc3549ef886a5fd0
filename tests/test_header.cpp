// Which headers are accepted, what they are refused for, and the output header.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "support.hpp"

namespace veldr::test {
namespace {

// A negative height means rows stored top-down, so the count of rows is its absolute value:
// small(5, -4) has four rows of five pixels.
Bmp small(std::int32_t w = 5, std::int32_t h = 4) {
    Bmp s;
    s.width = w;
    s.height = h;
    s.rows = flat(static_cast<std::size_t>(w), static_cast<std::size_t>(h < 0 ? -h : h), 3);
    return s;
}

Bytes text(const std::string& t) {
    return Bytes(t.begin(), t.end());
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The input is kept as a function so that it is built when its test runs and not when
// the tests are registered.
struct RefusalCase {
    const char* name;
    std::function<Bytes()> make;
    Outcome expected;
};

// GoogleTest finds this through the namespace of its argument and prints the name in place of the
// raw bytes of the object.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// A refusal must come before the output is opened, so that a bad input leaves an existing output
// untouched.
TEST_P(Refusal, IsRefusedBeforeTheOutputIsOpened) {
    const Result r = convert_bytes(GetParam().make());
    EXPECT_EQ(r.outcome, GetParam().expected);
    EXPECT_FALSE(r.opened);
}

// Changes the description before the file is built, so the builder writes the changed value. The
// copy taken by value keeps one case from affecting another.
Bytes with(Bmp s, const std::function<void(Bmp&)>& change) {
    change(s);
    return build(s);
}
// Changes four bytes of a finished file and leaves the rest as built, for values that contradict
// what the file really holds. A field past the end throws, since writing there would be out of
// bounds.
Bytes patched(Bytes f, std::size_t at, std::uint32_t v) {
    if (f.size() < at + 4) throw std::out_of_range("field past the end of the fixture");
    put_le32(f.data() + at, v);
    return f;
}

// The cases go roughly in the order of the checks: signature, bit count, header size, compression,
// pixel offset, width and height, then what the file has room for. The offsets 25 and 53 are each
// one short of the end of a header: 14 + 12 = 26 and 14 + 40 = 54. A height of 0x80000000 has no
// positive counterpart in 32 signed bits, and must end as a file too short for its rows and not as
// an overflow.
INSTANTIATE_TEST_SUITE_P(
    Headers, Refusal,
    ::testing::Values(
        RefusalCase{"Empty", [] { return Bytes{}; }, Outcome::not_bmp},
        RefusalCase{"OneByte", [] { return text("B"); }, Outcome::not_bmp},
        RefusalCase{"LineFeedSecond", [] { return text("B\nM and more"); }, Outcome::not_bmp},
        RefusalCase{"LowerCase", [] { return text("bm" + std::string(60, '\0')); }, Outcome::not_bmp},
        RefusalCase{"TextFile", [] { return text("hello, world\n"); }, Outcome::not_bmp},
        RefusalCase{"OnlySignature", [] { return text("BM"); }, Outcome::not_256_colour},
        RefusalCase{"EndsBeforeBitCount",
                    [] {
                        // The bit count is at bytes 28 and 29, so the file ends just before it.
                        // What cannot be read counts as not being 256 colours.
                        auto f = build(small());
                        f.resize(28);
                        return f;
                    },
                    Outcome::not_256_colour},
        RefusalCase{"TwentyFourBit", [] { return with(small(), [](Bmp& s) { s.bit_count = 24; }); },
                    Outcome::not_256_colour},
        RefusalCase{"FourBit", [] { return with(small(), [](Bmp& s) { s.bit_count = 4; }); }, Outcome::not_256_colour},
        RefusalCase{"CoreBitCount264",
                    [] {
                        // 264 is 0x0108, whose low byte is 8. In the 12-byte header both bytes
                        // count and this is refused, while FieldsNeverLookedAtChangeNothing shows
                        // the same value accepted in the 40-byte header.
                        return with(small(), [](Bmp& s) {
                            s.info_size = 12;
                            s.bit_count = 264;
                        });
                    },
                    Outcome::not_256_colour},
        RefusalCase{"InfoSizeZero", [] { return with(small(), [](Bmp& s) { s.info_size = 0; }); },
                    Outcome::unsupported_header},
        RefusalCase{"InfoSize41", [] { return with(small(), [](Bmp& s) { s.info_size = 41; }); },
                    Outcome::unsupported_header},
        RefusalCase{"InfoSizeHuge", [] { return patched(build(small()), 14, 0xffffffffu); },
                    Outcome::unsupported_header},
        RefusalCase{"Bitfields", [] { return with(small(), [](Bmp& s) { s.compression = 3; }); },
                    Outcome::unsupported_compression},
        RefusalCase{"Rle4", [] { return with(small(), [](Bmp& s) { s.compression = 2; }); },
                    Outcome::unsupported_compression},
        RefusalCase{"CompressionAllOnes", [] { return with(small(), [](Bmp& s) { s.compression = 0xffffffffu; }); },
                    Outcome::unsupported_compression},
        RefusalCase{"OffsetZero", [] { return patched(build(small()), 10, 0); }, Outcome::bad_pixel_offset},
        RefusalCase{"Offset25", [] { return patched(build(small()), 10, 25); }, Outcome::bad_pixel_offset},
        RefusalCase{"OffsetInsideInfoHeader", [] { return patched(build(small()), 10, 53); },
                    Outcome::bad_pixel_offset},
        RefusalCase{"WidthZero", [] { return with(small(), [](Bmp& s) { s.width = 0; }); }, Outcome::zero_width},
        RefusalCase{"WidthTopBit", [] { return patched(build(small()), 18, 0x80000000u); }, Outcome::width_too_large},
        RefusalCase{"WidthAllOnes", [] { return patched(build(small()), 18, 0xffffffffu); }, Outcome::width_too_large},
        RefusalCase{"HeightZero", [] { return with(small(), [](Bmp& s) { s.height = 0; }); }, Outcome::zero_height},
        RefusalCase{"CoreHeightZero",
                    [] {
                        return with(small(), [](Bmp& s) {
                            s.info_size = 12;
                            s.height = 0;
                        });
                    },
                    Outcome::zero_height},
        RefusalCase{"RleTopDown",
                    [] {
                        // RLE8 codes run from the bottom row up, so they cannot go with a negative
                        // height. The codes 0, 1 mark the end of the bitmap and are valid in
                        // themselves, which leaves the height as the reason for the refusal.
                        return with(small(5, -4), [](Bmp& s) {
                            s.compression = 1;
                            s.data = {0, 1};
                        });
                    },
                    Outcome::rle_top_down},
        RefusalCase{"MissingLastRow",
                    [] {
                        // Five pixels are padded to eight bytes a row, so this takes away exactly
                        // one row.
                        auto f = build(small());
                        f.resize(f.size() - 8);
                        return f;
                    },
                    Outcome::truncated},
        RefusalCase{"MissingOnePixel",
                    [] {
                        // Three of the four bytes are padding and the fourth is a pixel.
                        // LastRowWithoutItsPaddingIsAccepted cuts three and passes, so the two
                        // tests hold the limit from both sides.
                        auto f = build(small());
                        f.resize(f.size() - 4);
                        return f;
                    },
                    Outcome::truncated},
        RefusalCase{"OffsetPastEnd", [] { return patched(build(small()), 10, 1u << 20); }, Outcome::truncated},
        RefusalCase{"RleOffsetPastEnd",
                    [] {
                        // The length of coded rows cannot be worked out from width and height, but
                        // codes that would start beyond the end of the file can still be refused
                        // at once.
                        return patched(with(small(),
                                            [](Bmp& s) {
                                                s.compression = 1;
                                                s.data = {0, 1};
                                            }),
                                       10, 5000);
                    },
                    Outcome::truncated},
        RefusalCase{"HeightTopBitOnly", [] { return patched(build(small()), 22, 0x80000000u); }, Outcome::truncated},
        RefusalCase{"HugeHeight", [] { return patched(build(small()), 22, 0x7fffffffu); }, Outcome::truncated},
        RefusalCase{"RleBomb",
                    [] {
                        // The rows stay empty because the codes stand in for them. The size of the
                        // file says nothing about the size of a coded image, so the limit on
                        // pixels has to stop this one.
                        Bmp s;  // 400 million pixels from two bytes of codes
                        s.width = s.height = 20000;
                        s.compression = 1;
                        s.data = {0, 1};
                        return build(s);
                    },
                    Outcome::too_large}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Header, AStreamOfUnknownLengthIsBoundedByThePixelLimit) {
    const Bytes f = build(small(100, 100));
    // The image has 100 x 100 = 10000 pixels, and the limit itself is still allowed. One less
    // refuses the stream, which has no length to check the header against.
    EXPECT_EQ(convert_bytes(f, false, Limits{10000}).outcome, Outcome::converted);
    const Result r = convert_bytes(f, false, Limits{9999});
    EXPECT_EQ(r.outcome, Outcome::too_large);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(convert_bytes(f, true, Limits{9999}).outcome, Outcome::converted);  // a file is bounded by its size
}

// A row counts as its width or its padded output row, whichever is more: two
// pixels wide, each row writes one pixel and three padding bytes; one pixel
// wide, it writes nothing but must still be read.
TEST(Header, ThePixelBoundCountsOutputPaddingAndEveryRow) {
    struct Case {
        std::int32_t width;
        std::uint64_t counted;  // the image as the bound counts it, 1001 rows
    };
    // Two pixels give an output row of 1 + 3 = 4 bytes, more than the width, so 4 counts. One
    // pixel gives an output row of 0, so the width counts. Nine give an output row of 8, and 9
    // counts. All 1001 rows are counted although the map has 1000.
    for (const Case c : {Case{2, 4 * 1001}, Case{1, 1001}, Case{9, 9 * 1001}}) {
        SCOPED_TRACE(c.width);
        Bmp s;
        s.width = c.width;
        s.height = 1001;
        // Coded rows are used because stored rows in a file of known size are not held to this
        // limit. The codes 0, 1 end the image at once, so the fixture stays small and still
        // converts.
        s.compression = 1;
        s.data = {0, 1};
        EXPECT_EQ(convert_bytes(build(s), true, Limits{c.counted}).outcome, Outcome::converted);
        EXPECT_EQ(convert_bytes(build(s), true, Limits{c.counted - 1}).outcome, Outcome::too_large);
    }
}

TEST(Header, CompressedOrStreamedRowsAreBoundedInWidth) {
    for (bool rle : {false, true}) {
        SCOPED_TRACE(rle ? "RLE8" : "stream");
        Bmp s = small(65, 2);
        if (rle) {
            s.compression = 1;
            s.data = {0, 1};
        }
        const Limits tight{std::uint64_t{1} << 20, 64};
        // The flag serves twice: the coded image is read with its size known, and the stored image
        // as a stream. These are the two cases in which the size of the file does not bound the
        // width.
        const Result r = convert_bytes(build(s), rle, tight);
        EXPECT_EQ(r.outcome, Outcome::too_wide);
        EXPECT_FALSE(r.opened);
        // One more pixel of allowed width must lift this refusal. Whatever else the conversion may
        // say is not the concern here, so the check is only that it is not too_wide.
        EXPECT_NE(convert_bytes(build(s), rle, Limits{std::uint64_t{1} << 20, 65}).outcome, Outcome::too_wide);
    }
    // Stored rows in a file of known size are bounded by the file instead.
    EXPECT_EQ(convert_bytes(build(small(65, 2)), true, Limits{std::uint64_t{1} << 20, 64}).outcome, Outcome::converted);
}

TEST(Header, FieldsNeverLookedAtChangeNothing) {
    const Bytes plain = build(small());
    const Bytes want = convert_bytes(plain).out;
    // Bytes 2 to 5 are the file size and bytes 6 to 9 the reserved fields. Wrong values there must
    // neither refuse the file nor change a byte of the map.
    const Bytes size_all_ones = patched(plain, 2, 0xffffffffu);
    const Bytes reserved_set = patched(plain, 6, 0xdeadbeefu);
    Bytes bit_count_264 = plain;
    // Sets the high byte of the bit count, which makes 8 into 264; with this header just the low
    // byte decides.
    bit_count_264[29] = 1;
    Bytes palette_scrambled = plain;
    // The palette is 256 entries of four bytes, from 54 up to 1078. The map is made from the
    // indices of the pixels, so the colours they stand for must not matter.
    for (std::size_t i = 54; i < 1078; ++i) palette_scrambled[i] = static_cast<std::uint8_t>(i * 7);
    for (const Bytes& f : {size_all_ones, reserved_set, bit_count_264, palette_scrambled}) {
        const Result r = convert_bytes(f);
        EXPECT_EQ(r.outcome, Outcome::converted);
        EXPECT_EQ(r.out, want);
    }
}

TEST(Header, LastRowWithoutItsPaddingIsAccepted) {
    Bytes f = build(small());  // width 5: three padding bytes a row
    // The padding after the last row carries no pixel, so a file that leaves it off still holds
    // the whole image.
    f.resize(f.size() - 3);
    EXPECT_EQ(convert_bytes(f).outcome, Outcome::converted);
}

// werty is the padding of an input row and qwerty that of an output row, which is one pixel
// shorter. Each stride is the row with its padding, and fl is the length of the whole output file.
struct GeometryCase {
    std::uint32_t width, height;
    std::uint32_t werty, qwerty, in_stride, out_stride, fl;
};

TEST(Geometry, PaddingsStridesAndFileLength) {
    // For 5 by 4, an input row is 5 + 3 = 8 bytes and an output row is 4 + 0 = 4, so three output
    // rows give 1078 + 12. A width of 1 has an output stride of 0 and a height of 1 has no output
    // rows; both leave the 1078 bytes before the pixels.
    const GeometryCase cases[] = {
        {1, 7, 3, 0, 4, 0, 1078},
        {4, 3, 0, 1, 4, 4, 1078 + 8},
        {5, 4, 3, 0, 8, 4, 1078 + 12},
        {6, 2, 2, 3, 8, 8, 1078 + 8},
        {7, 1, 1, 2, 8, 8, 1078},
        {8, 2, 0, 1, 8, 8, 1078 + 8},
        {16000, 16000, 0, 1, 16000, 16000, 16000u * 15999u + 1078},
    };
    for (const GeometryCase& c : cases) {
        Header h;
        h.naxis1 = c.width;
        h.naxis2 = c.height;
        h.rows = c.height;
        const Geometry g = derive_geometry(h);
        SCOPED_TRACE(c.width);
        EXPECT_EQ(g.axis1, c.width - 1);
        EXPECT_EQ(g.axis2, c.height - 1);
        EXPECT_EQ(g.werty, c.werty);
        EXPECT_EQ(g.qwerty, c.qwerty);
        EXPECT_EQ(g.in_stride, c.in_stride);
        EXPECT_EQ(g.out_stride, c.out_stride);
        EXPECT_EQ(g.fl, c.fl);
    }
}

TEST(Geometry, FileLengthWrapsAsTheFieldDoes) {
    Header h;
    // The map is 65536 by 65536, which is 2^32 bytes of pixels. In 32 bits that is 0, so the field
    // holds 1078. The product is worked out in 64 bits here and cut down only at the end.
    h.naxis1 = 65537;
    h.naxis2 = h.rows = 65537;
    EXPECT_EQ(derive_geometry(h).fl, static_cast<std::uint32_t>(65536ull * 65536ull + 1078));
}

TEST(OutputHeader, FiveByFourHeaderBytes) {
    Header h;
    h.naxis1 = 5;
    h.naxis2 = h.rows = 4;
    // The two headers take 54 bytes and the palette 1024, which makes 1078, the offset at which
    // the pixels start.
    std::uint8_t out[1078];
    write_output_header(out, derive_geometry(h));
    // Numbers are stored low byte first: 0x42, 0x04 is 1090, the file length 1078 + 12, and 0x36,
    // 0x04 is the pixel offset 1078. The size given is that of the map, 4 by 3, and not of the 5
    // by 4 input.
    const std::uint8_t want[54] = {'B', 'M', 0x42, 0x04, 0, 0, 0, 0, 0, 0, 0x36, 0x04, 0, 0, 0x28, 0, 0, 0,
                                   4,   0,   0,    0,    3, 0, 0, 0, 1, 0, 8,    0,    0, 0, 0,    0, 0, 0};
    EXPECT_TRUE(std::equal(want, want + 54, out));
    for (int i = 0; i < 256; ++i) {
        // The palette runs from white at index 0 down to black at index 255. The three colour
        // bytes are equal, so their order does not matter, and the fourth byte is 0.
        const std::uint8_t grey = static_cast<std::uint8_t>(255 - i);
        EXPECT_EQ(out[54 + 4 * i], grey);
        EXPECT_EQ(out[55 + 4 * i], grey);
        EXPECT_EQ(out[56 + 4 * i], grey);
        EXPECT_EQ(out[57 + 4 * i], 0);
    }
}

}  // namespace
}  // namespace veldr::test

namespace veldr::test {
namespace {

// CountingSink: keeps only the count, so that a large output costs no memory.
struct CountingSink final : ByteSink {
    std::uint64_t bytes = 0;
    // The comma adds to the count first and then returns true, so a write to this sink never fails
    // and an outcome cannot come from the output side.
    bool write(const std::uint8_t*, std::size_t n) override { return bytes += n, true; }
    std::uint64_t extent() const override { return bytes; }
};

// A field the program reads: where it is, how wide, and in which header kind.
struct Field {
    const char* name;
    std::uint32_t info_size;
    std::size_t offset;
    int bytes;
};

// The names are the keys that FieldCase uses. The core header has its width and height in two
// bytes each, so its later fields sit at other offsets, while the 64-byte header has its bit count
// and compression where the 40-byte one has them.
const Field fields[] = {
    {"pixel offset", 40, 10, 4},   {"info size", 40, 14, 4},        {"width", 40, 18, 4},
    {"height", 40, 22, 4},         {"bit count", 40, 28, 2},        {"compression", 40, 30, 4},
    {"core width", 12, 18, 2},     {"core height", 12, 20, 2},      {"core bit count", 12, 24, 2},
    {"OS/2 bit count", 64, 28, 2}, {"OS/2 compression", 64, 30, 4},
};

// FieldCase: one field of a 5 x 4 bitmap of one index set to one value, and
// what that must give read from a file and read from a stream.
struct FieldCase {
    const char* field;
    std::uint32_t value;
    // The two can differ because a known size lets the header be checked against the file before
    // any output is opened, while a stream shows that it is too short only when its rows are read.
    Outcome file, stream;
};

// The names are compared as text, not as pointers. A misspelt name throws and so fails the test,
// where returning some default would test the wrong field.
const Field& field_named(const char* name) {
    for (const Field& f : fields)
        if (std::string(f.name) == name) return f;
    throw std::out_of_range(name);
}

// Every field read set to 0, 1, its largest value and, where signed, -1 and
// its most negative value: each ends in its own conversion or refusal, with
// output no larger than the input or the bound allows.
TEST(HeaderFields, EveryValueEndsInItsOwnConversionOrRefusal) {
    constexpr std::uint32_t all = 0xffffffffu, top = 0x80000000u, max = 0x7fffffffu;
    using O = Outcome;
    // A stream is refused up front only where the header passes a limit: a height of 0x7fffffff is
    // too large at once. A core width of 0xffff over four rows counts 4 x 65536 = 262144 pixels,
    // below the limit of 1048576, so the output is opened and the input then runs short. With a
    // known size both are simply truncated.
    const FieldCase cases[] = {
        {"pixel offset", 0, O::bad_pixel_offset, O::bad_pixel_offset},
        {"pixel offset", 1, O::bad_pixel_offset, O::bad_pixel_offset},
        {"pixel offset", all, O::truncated, O::short_input},  // a stream can only find out by reading
        {"info size", 0, O::unsupported_header, O::unsupported_header},
        {"info size", 1, O::unsupported_header, O::unsupported_header},
        {"info size", all, O::unsupported_header, O::unsupported_header},
        {"width", 0, O::zero_width, O::zero_width},
        {"width", 1, O::converted, O::converted},
        {"width", max, O::truncated, O::too_wide},
        {"width", all, O::width_too_large, O::width_too_large},
        {"width", top, O::width_too_large, O::width_too_large},
        {"height", 0, O::zero_height, O::zero_height},
        {"height", 1, O::converted, O::converted},
        {"height", max, O::truncated, O::too_large},
        {"height", all, O::converted, O::converted},  // -1: one row, stored top-down
        {"height", top, O::truncated, O::too_large},
        {"bit count", 0, O::not_256_colour, O::not_256_colour},
        {"bit count", 1, O::not_256_colour, O::not_256_colour},
        {"bit count", 0xffff, O::not_256_colour, O::not_256_colour},
        {"compression", 0, O::converted, O::converted},
        {"compression", 1, O::damaged_rle, O::damaged_rle},  // the stored rows read as codes run past the row
        {"compression", all, O::unsupported_compression, O::unsupported_compression},
        {"core width", 0, O::zero_width, O::zero_width},
        {"core width", 1, O::converted, O::converted},
        {"core width", 0xffff, O::truncated, O::short_input},
        {"core height", 0, O::zero_height, O::zero_height},
        {"core height", 1, O::converted, O::converted},
        {"core height", 0xffff, O::truncated, O::short_input},
        {"core bit count", 0, O::not_256_colour, O::not_256_colour},
        {"core bit count", 1, O::not_256_colour, O::not_256_colour},
        {"core bit count", 0xffff, O::not_256_colour, O::not_256_colour},
        {"OS/2 bit count", 0, O::not_256_colour, O::not_256_colour},
        {"OS/2 bit count", 1, O::not_256_colour, O::not_256_colour},
        {"OS/2 bit count", 0xffff, O::not_256_colour, O::not_256_colour},
        {"OS/2 compression", 0, O::converted, O::converted},
        {"OS/2 compression", 1, O::damaged_rle, O::damaged_rle},
        {"OS/2 compression", all, O::unsupported_compression, O::unsupported_compression},
    };
    // A low limit of 1048576 pixels lets the largest heights be refused from a stream and keeps
    // the output of the cases that do run small.
    const Limits limits{std::uint64_t{1} << 20};
    for (const FieldCase& c : cases) {
        const Field& f = field_named(c.field);
        Bmp s;
        s.info_size = f.info_size;
        s.width = 5;
        s.height = 4;
        s.rows = flat(5, 4, 3);
        Bytes file = build(s);
        for (int i = 0; i < f.bytes; ++i)
            file[f.offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.value >> (8 * i));
        // The same bytes are read both ways, with a new source, reader and sink each time, since
        // reading uses up the position and the sink keeps its count.
        for (bool size_known : {true, false}) {
            SCOPED_TRACE(std::string(f.name) + " = " + std::to_string(c.value) + (size_known ? ", file" : ", stream"));
            MemorySource source(file.data(), file.size());
            Reader reader(source);
            CountingSink sink;
            bool opened = false;
            // The function passed last is called when the output is needed, so the flag it sets
            // records whether the conversion got past its checks of the header.
            const Outcome o = convert(reader, size_known ? std::optional<std::uint64_t>(file.size()) : std::nullopt,
                                      limits, [&](const ImageInfo&) -> ByteSink* {
                                          opened = true;
                                          return &sink;
                                      });
            EXPECT_EQ(o, size_known ? c.file : c.stream);
            // Short input and damaged codes come to light while rows are being read, when the
            // output is already open. The other refusals in the table are made from the header, so
            // for them the flag must still be false.
            const bool finished = o == Outcome::converted || o == Outcome::short_input || o == Outcome::damaged_rle;
            EXPECT_EQ(opened, finished);
            // A file that converts may give no more than a header's worth of output beyond its own
            // size. For a stream, or where the conversion stops part way, the limit on pixels
            // takes the place of the file size.
            EXPECT_LE(sink.bytes,
                      output_header_size + (size_known && o == Outcome::converted ? file.size() : limits.max_pixels));
        }
    }
}

}  // namespace
}  // namespace veldr::test
