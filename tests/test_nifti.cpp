// NIfTI in and out: headers built here field by field with the NIfTI
// library's structs, gzip'd with zlib, and maps read back byte by byte.
#include <gtest/gtest.h>
#include <nifti2_io.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <type_traits>

#include "formats.hpp"
#include "nifti/format.hpp"
#include "nifti/nifti.hpp"
#include "nifti_support.hpp"
#include "support.hpp"

namespace veldr::test {
namespace {

// Every gzip member of the bytes inflated by zlib; empty where zlib refuses them.
Bytes gunzip(const Bytes& gz) {
    Bytes out;
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = const_cast<std::uint8_t*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    std::uint8_t buf[4096];
    for (;;) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        const int r = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        if (r == Z_STREAM_END && z.avail_in == 0) break;
        if (r == Z_STREAM_END) {
            inflateReset(&z);
            continue;
        }
        if (r != Z_OK) {
            out.clear();
            break;
        }
    }
    inflateEnd(&z);
    return out;
}

// Labels of a w x h image as rows, from a flat list, the first dimension fastest.
std::vector<std::vector<std::int64_t>> rows_of(const std::vector<std::int64_t>& labels, std::size_t w, std::size_t h,
                                               std::size_t slice = 0) {
    std::vector<std::vector<std::int64_t>> rows(h);
    for (std::size_t r = 0; r < h; ++r)
        rows[r].assign(labels.begin() + static_cast<std::ptrdiff_t>((slice * h + r) * w),
                       labels.begin() + static_cast<std::ptrdiff_t>((slice * h + r + 1) * w));
    return rows;
}

// Random labels of the datatype's range, few of them so that regions form,
// differing in their high bytes where the samples have more than one.
std::vector<std::int64_t> random_labels(std::size_t n, int datatype, unsigned seed) {
    std::mt19937 rng(seed);
    const int bits = 8 * bytes_of(datatype);
    const bool is_signed = datatype == DT_INT8 || datatype == DT_INT16 || datatype == DT_INT32;
    const std::int64_t top = is_signed ? -(std::int64_t{1} << (bits - 1)) : (std::int64_t{1} << bits) - 1;
    const std::int64_t palette[4] = {0, top, std::int64_t{1} << (bits - 2), 1};
    std::vector<std::int64_t> v(n);
    for (auto& x : v) x = rng() % 3 == 0 ? palette[rng() % 4] : 0;
    return v;
}

// The map a conversion to a NIfTI map wrote: the voxels behind its header
// (a NIfTI-2 header where its input's was).
Picture map_voxels(const Bytes& out, std::size_t w, std::size_t h) {
    Picture p;
    const std::size_t at = out.size() >= 4 && out[0] == 540 % 256 && out[1] == 540 / 256 ? 544 : 352;
    EXPECT_EQ(out.size(), at + w * h);
    for (std::size_t r = 0; r < h && at + (r + 1) * w <= out.size(); ++r)
        p.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(at + r * w),
                       out.begin() + static_cast<std::ptrdiff_t>(at + (r + 1) * w));
    return p;
}

// A file of known size converted to a plain NIfTI map with the options.
Result convert_nifti(const Bytes& f, const ConvertOptions& options) {
    MemorySource source(f.data(), f.size());
    Reader reader(source);
    MemorySink sink;
    bool opened = false;
    const Outcome o = convert(
        reader, f.size(), {},
        [&](const ImageInfo&) -> ByteSink* {
            opened = true;
            return &sink;
        },
        nifti_format, &source, options);
    return Result{o, sink.bytes, opened};
}

TEST(NiftiProbe, KnowsPlainAndGzippedHeadersOfBothVersionsInEitherByteOrder) {
    for (int version : {1, 2})
        for (bool big : {false, true})
            for (bool gzipped : {false, true}) {
                SCOPED_TRACE(std::to_string(version) + (big ? " big-endian" : "") + (gzipped ? " gzip'd" : ""));
                Nifti n;
                n.version = version;
                n.big_endian = big;
                n.dims = {3, 2};
                n.labels = {1, 2, 3, 4, 5, 6};
                const Bytes f = gzipped ? gzip(file_of(n)) : file_of(n);
                MemorySource source(f.data(), f.size());
                Reader reader(source);
                EXPECT_STREQ(format_of_input(reader).name, "NIfTI");
            }
}

TEST(NiftiProbe, GzipStreamsOfOtherFilesGoToTheOtherProbes) {
    const Bytes bmp = plain_bmp(random_picture(5, 4, 3, 1));
    const Bytes pgm = {'P', '5', '\n', '2', ' ', '2', '\n', '2', '5', '5', '\n', 0, 1, 2, 3};
    for (const Bytes& plain : {bmp, pgm, Bytes(1000, 0)}) {
        const Bytes f = gzip(plain);
        MemorySource source(f.data(), f.size());
        Reader reader(source);
        EXPECT_EQ(&format_of_input(reader), &default_format());
    }
    // And a plain file that is short of a header still finds its own format.
    MemorySource source(pgm.data(), pgm.size());
    Reader reader(source);
    EXPECT_STREQ(format_of_input(reader).name, "PGM");
}

TEST(NiftiFormats, DoubleSuffixAsksForGzipAndTheFormatIsNamedOnce) {
    EXPECT_EQ(&format_of_output("brain.nii.gz"), &nifti_gz_format);
    EXPECT_EQ(&format_of_output("BRAIN.NII.GZ"), &nifti_gz_format);
    EXPECT_EQ(&format_of_output("brain.nii"), &nifti_format);
    EXPECT_EQ(&format_of_output("a.tar.gz"), &default_format());
    EXPECT_EQ(&format_of_output("a.png.nii"), &nifti_format);
    EXPECT_EQ(format_named("nii.gz"), &nifti_gz_format);
    const std::string read = message(Outcome::gif_not_read);
    EXPECT_NE(read.find("NIfTI"), std::string::npos) << read;
    EXPECT_EQ(read.find("NIfTI"), read.rfind("NIfTI")) << read;
}

// Every datatype of labels, in either byte order, both versions, plain and
// gzip'd, gives the map a plain comparison of the labels gives.
TEST(NiftiRead, EveryLabelDatatypeGivesTheMapOfItsLabels) {
    const int types[] = {DT_UINT8, DT_INT8, DT_UINT16, DT_INT16, DT_UINT32, DT_INT32};
    unsigned seed = 1;
    for (int datatype : types)
        for (int version : {1, 2})
            for (bool big : {false, true})
                for (bool gzipped : {false, true}) {
                    SCOPED_TRACE(std::string(nifti_datatype_string(datatype)) + " v" + std::to_string(version) +
                                 (big ? " big-endian" : "") + (gzipped ? " gzip'd" : ""));
                    Nifti n;
                    n.version = version;
                    n.big_endian = big;
                    n.datatype = datatype;
                    n.dims = {23, 17};
                    n.labels = random_labels(23 * 17, datatype, seed++);
                    const Bytes f = gzipped ? gzip(file_of(n)) : file_of(n);
                    for (bool size_known : {true, false}) {
                        const Result r = convert_bytes(f, size_known, {}, nifti_format);
                        ASSERT_EQ(r.outcome, Outcome::converted) << message(r.outcome);
                        EXPECT_EQ(map_voxels(r.out, 22, 16), expected_map(rows_of(n.labels, 23, 17)));
                    }
                }
}

// A nodata label is given as a number: the samples' byte order must not change it.
TEST(NiftiRead, NodataIsTheLabelWhateverTheByteOrder) {
    for (bool big : {false, true}) {
        Nifti n;
        n.big_endian = big;
        n.datatype = DT_INT16;
        n.dims = {6, 5};
        n.labels = random_labels(30, DT_INT16, 7);
        for (std::size_t i = 0; i < 30; i += 4) n.labels[i] = 258;  // 0x0102: another label turned over
        ConvertOptions options;
        options.nodata = 258;
        const Result r = convert_nifti(file_of(n), options);
        ASSERT_EQ(r.outcome, Outcome::converted);
        EXPECT_EQ(map_voxels(r.out, 5, 4), expected_map(rows_of(n.labels, 6, 5), std::int64_t{258}));
    }
}

TEST(NiftiRead, TrailingDimensionsOfOneAreNoDimension) {
    Nifti n;
    n.dims = {4, 3, 1, 1, 1};
    n.labels = random_labels(12, DT_UINT8, 3);
    const Result r = convert_bytes(file_of(n), true, {}, nifti_format);
    ASSERT_EQ(r.outcome, Outcome::converted) << message(r.outcome);
    EXPECT_EQ(map_voxels(r.out, 3, 2), expected_map(rows_of(n.labels, 4, 3)));
}

// Headers that are refused, each with a message of its own that says what was found.
TEST(NiftiRead, HeadersThatAreNotLabelsAreRefusedSayingWhatTheyHold) {
    struct Case {
        const char* name;
        Nifti n;
        Outcome want;
        const char* said;  // what the message must say of the file
    };
    const auto with = [](auto change) {
        Nifti n;
        n.dims = {3, 3};
        n.labels.assign(9, 0);
        change(n);
        return n;
    };
    const Case cases[] = {
        {"float32", with([](Nifti& n) {
             n.datatype = DT_FLOAT32;
             n.labels.assign(9, 0);
         }),
         Outcome::nifti_float_samples, "32-bit floating-point"},
        {"float64", with([](Nifti& n) { n.datatype = DT_FLOAT64; }), Outcome::nifti_float_samples,
         "64-bit floating-point"},
        {"int64", with([](Nifti& n) { n.datatype = DT_INT64; }), Outcome::nifti_64bit_samples, "64-bit integers"},
        {"uint64", with([](Nifti& n) { n.datatype = DT_UINT64; }), Outcome::nifti_64bit_samples, "64-bit integers"},
        {"complex", with([](Nifti& n) { n.datatype = DT_COMPLEX64; }), Outcome::nifti_unsupported_datatype, "complex"},
        {"rgb", with([](Nifti& n) { n.datatype = DT_RGB24; }), Outcome::nifti_unsupported_datatype, "colours"},
        {"slope 2", with([](Nifti& n) { n.scl_slope = 2; }), Outcome::nifti_scaled_samples, "scl_slope"},
        {"slope 0.5", with([](Nifti& n) { n.scl_slope = 0.5; }), Outcome::nifti_scaled_samples, "scl_slope"},
        {"time series", with([](Nifti& n) {
             n.dims = {3, 3, 1, 4};
             n.labels.assign(36, 0);
         }),
         Outcome::nifti_time_series, "time series of 4 volumes"},
        {"vector field", with([](Nifti& n) {
             n.dims = {3, 3, 2, 1, 3};
             n.labels.assign(54, 0);
         }),
         Outcome::nifti_too_many_dimensions, "5 or more dimensions"},
        {"header and image", with([](Nifti& n) { n.magic = "ni1"; }), Outcome::nifti_two_files, ".img"},
        {"header and image, NIfTI-2", with([](Nifti& n) {
             n.version = 2;
             n.magic = "ni2\0\r\n\032\n";
         }),
         Outcome::nifti_two_files, ".img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool gzipped : {false, true}) {
            Found found;
            ConvertOptions options;
            options.found = &found;
            const Result r = convert_nifti(gzipped ? gzip(file_of(c.n)) : file_of(c.n), options);
            EXPECT_EQ(r.outcome, c.want) << message(r.outcome);
            EXPECT_FALSE(r.opened);
            const std::string said = message(r.outcome, found);
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
    }
}

// Damaged headers and data: a message, and no output opened where the
// header shows it; damage in the voxels fails the run.
TEST(NiftiRead, DamageIsRefusedBeforeTheOutputOrFailsTheRun) {
    Nifti good;
    good.dims = {15, 12};
    good.labels = random_labels(180, DT_UINT8, 5);
    const Bytes plain = file_of(good);
    const auto with = [&](auto change) {
        Nifti n = good;
        change(n);
        return file_of(n);
    };
    const auto cut = [](Bytes f, std::size_t n) {
        f.resize(n);
        return f;
    };
    const Bytes two = with([](Nifti& n) { n.version = 2; });
    Bytes bad_crc = gzip(plain);
    bad_crc[bad_crc.size() - 6] ^= 0x40;
    Bytes bad_length = gzip(plain);
    bad_length[bad_length.size() - 2] ^= 0x01;
    Bytes bad_data = gzip(plain);
    bad_data[bad_data.size() - 20] ^= 0xff;  // among the voxels' codes, past the header's
    struct Case {
        const char* name;
        Bytes f;
        Outcome want;
    };
    const Case cases[] = {
        {"header cut short", cut(two, 400), Outcome::truncated},
        {"size field lies", with([](Nifti& n) { n.sizeof_hdr = 540; }), Outcome::nifti_bad_size_field},
        {"size field lies, NIfTI-2", with([](Nifti& n) {
             n.version = 2;
             n.sizeof_hdr = 348;
         }),
         Outcome::nifti_bad_size_field},
        {"voxels past the end", with([](Nifti& n) { n.vox_offset = 100000; }), Outcome::nifti_voxels_past_end},
        {"voxels in the header", with([](Nifti& n) { n.vox_offset = 200; }), Outcome::nifti_voxels_in_header},
        {"voxels at no whole byte", with([](Nifti& n) { n.vox_offset = 352.5; }), Outcome::nifti_voxels_in_header},
        {"dimensions overflow", with([](Nifti& n) {
             n.version = 2;
             n.dims = {std::int64_t{1} << 31, std::int64_t{1} << 31, 1 << 20};
         }),
         Outcome::nifti_dimensions_overflow},
        {"seven dimensions overflow",
         with([](Nifti& n) { n.dims = {32767, 32767, 32767, 32767, 32767, 32767, 32767}; }),
         Outcome::nifti_dimensions_overflow},
        {"no dimensions", with([](Nifti& n) { n.dims = {}; }), Outcome::nifti_bad_header},
        {"a negative dimension", with([](Nifti& n) {
             n.dims = {15, 12, -3};
         }),
         Outcome::nifti_bad_header},
        {"width 0", with([](Nifti& n) {
             n.dims = {0, 4};
         }),
         Outcome::zero_width},
        {"height 0", with([](Nifti& n) {
             n.dims = {4, 0};
         }),
         Outcome::zero_height},
        {"gzip cut short", cut(gzip(plain), gzip(plain).size() - 9), Outcome::nifti_gzip_cut_short},
        {"gzip header cut short", cut(gzip(two), 30), Outcome::nifti_gzip_cut_short},
        {"gzip voxels cut short", gzip(cut(plain, plain.size() - 1)), Outcome::nifti_gzip_cut_short},
        {"gzip checksum", bad_crc, Outcome::nifti_gzip_damaged},
        {"gzip length", bad_length, Outcome::nifti_gzip_damaged},
        {"gzip data", bad_data, Outcome::nifti_gzip_damaged},
        {"gzip voxels past the end", gzip(with([](Nifti& n) { n.vox_offset = 100000; })),
         Outcome::nifti_voxels_past_end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool size_known : {true, false}) {
            const Result r = convert_bytes(c.f, size_known, {}, nifti_format);
            EXPECT_EQ(r.outcome, c.want) << message(r.outcome);
        }
    }
    // Voxels cut short: refused where the file's size shows it, as the other
    // formats' stored rows are; a stream that ends early is warned of.
    const Bytes short_voxels = cut(plain, plain.size() - 1);
    EXPECT_EQ(convert_bytes(short_voxels, true, {}, nifti_format).outcome, Outcome::truncated);
    EXPECT_EQ(convert_bytes(short_voxels, false, {}, nifti_format).outcome, Outcome::short_input);
}

// A volume's cursors: each from its slice on, across the slices' edges,
// several at once, in a plain and a gzip'd file.
TEST(NiftiVolume, CursorsReadFromAnySliceOnSideBySide) {
    Nifti n;
    n.datatype = DT_UINT16;
    n.big_endian = true;
    n.dims = {7, 5, 4};
    n.labels = random_labels(140, DT_UINT16, 9);
    for (bool gzipped : {false, true}) {
        SCOPED_TRACE(gzipped ? "gzip'd" : "plain");
        const Bytes f = gzipped ? gzip(file_of(n), 300) : file_of(n);  // gzip'd in several members
        MemorySource source(f.data(), f.size());
        Reader reader(source);
        Opened o = open_nifti(Input{reader, &source, f.size()}, Limits{});
        ASSERT_EQ(o.refusal, Outcome::converted) << message(o.refusal);
        EXPECT_EQ(o.info.depth, 4u);
        EXPECT_EQ(o.info.height, 5u);
        EXPECT_EQ(o.info.bits, 16u);
        EXPECT_EQ(o.swapped, !big_endian_machine());
        ASSERT_TRUE(o.volume);
        std::vector<std::unique_ptr<RowSource>> cursors;
        for (std::uint32_t k = 0; k < 4; ++k) cursors.push_back(o.volume->from_slice(k));
        // Each cursor, a row at a time in turn, reads its rows to the volume's end.
        for (std::size_t row = 0; row < 20; ++row)
            for (std::uint32_t k = 0; k < 4; ++k) {
                const std::size_t at = k * 5 + row;  // the volume's row this cursor reads now
                std::uint8_t got[14];
                cursors[k]->fill(got, 1);
                for (std::size_t j = 0; j < 7; ++j) {
                    const std::uint64_t want = at < 20 ? static_cast<std::uint64_t>(n.labels[at * 7 + j]) : 0;
                    const std::uint16_t v = static_cast<std::uint16_t>(got[2 * j] << 8 | got[2 * j + 1]);
                    ASSERT_EQ(v, want) << "cursor " << k << " row " << row << " column " << j;
                }
            }
        for (auto& c : cursors) EXPECT_EQ(c->status(), Outcome::converted);
    }
}

// CountedAccess: a file in memory that counts the bytes read from it.
class CountedAccess final : public RandomAccess {
public:
    explicit CountedAccess(const Bytes& b) : in_(b.data(), b.size()) {}
    std::size_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        const std::size_t got = in_.read_at(offset, dst, n);
        read += got;
        return got;
    }
    std::uint64_t size() const override { return in_.size(); }
    std::uint64_t read = 0;  // read: bytes read so far

private:
    MemorySource in_;
};

// A cursor for each slice in turn, as a map of each slice reads them, goes
// on from where the one before left off: the file is read about once, not
// once for every slice before each.
TEST(NiftiVolume, CursorsOfSlicesInTurnGoOnFromTheSliceBefore) {
    Nifti n;
    n.dims = {128, 128, 24};
    std::mt19937 rng(1);
    for (int i = 0; i < 128 * 128 * 24; ++i) n.labels.push_back(static_cast<std::int64_t>(rng() % 256));
    const Bytes f = gzip(file_of(n));
    CountedAccess file(f);
    MemorySource source(f.data(), f.size());
    Reader reader(source);
    Opened o = open_nifti(Input{reader, &file, f.size()}, Limits{});
    ASSERT_EQ(o.refusal, Outcome::converted);
    o.rows.reset();
    file.read = 0;
    for (std::uint32_t k = 0; k < 24; ++k) {
        std::unique_ptr<RowSource> slice = o.volume->from_slice(k);
        Bytes rows(128 * 128);
        slice->fill(rows.data(), 128);
        for (std::size_t i = 0; i < rows.size(); ++i)
            ASSERT_EQ(rows[i], n.labels[k * 128 * 128 + i]) << "slice " << k << " voxel " << i;
        EXPECT_EQ(slice->status(), Outcome::converted);
    }
    // From the start each time, the file would be read some 12 times over.
    EXPECT_LT(file.read, 2 * f.size() + 24 * (std::uint64_t{64} << 10));
}

// A gzip'd volume's damage shows in the cursor that reads it, and in the
// last slice's cursor when only the checksum is wrong.
TEST(NiftiVolume, CursorsFindTheDamageOfTheStream) {
    Nifti n;
    n.dims = {6, 4, 3};
    n.labels = random_labels(72, DT_UINT8, 2);
    Bytes f = gzip(file_of(n));
    f[f.size() - 7] ^= 0x10;  // the CRC
    MemorySource source(f.data(), f.size());
    Reader reader(source);
    Opened o = open_nifti(Input{reader, &source, f.size()}, Limits{});
    ASSERT_EQ(o.refusal, Outcome::converted);
    std::unique_ptr<RowSource> last = o.volume->from_slice(2);
    std::uint8_t rows[6 * 4];
    last->fill(rows, 3);
    EXPECT_EQ(last->status(), Outcome::converted);
    last->fill(rows + 18, 1);
    EXPECT_EQ(last->status(), Outcome::nifti_gzip_damaged);
}

TEST(NiftiVolume, AVolumeFromAPipeIsRefused) {
    Nifti n;
    n.dims = {3, 3, 3};
    n.labels.assign(27, 1);
    for (bool gzipped : {false, true}) {
        const Bytes f = gzipped ? gzip(file_of(n)) : file_of(n);
        EXPECT_EQ(convert_bytes(f, false, {}, nifti_format).outcome, Outcome::nifti_volume_needs_file);
    }
}

// Members of a gzip file one after another inflate as one, also where the
// next member's first byte is the last of what one read brought in.
TEST(NiftiGunzip, MembersFollowOneAnotherAcrossTheReadsEdges) {
    std::mt19937 rng(3);
    Bytes first;
    Bytes gz;
    // Random bytes are stored as they are: a member that ends one byte short of 64 KiB.
    for (std::size_t n = 65400; n < 65535 && gz.size() != 65535; ++n) {
        first.resize(n);
        for (auto& b : first) b = static_cast<std::uint8_t>(rng());
        gz = gzip(first);
    }
    ASSERT_EQ(gz.size(), 65535u);
    const Bytes second(5000, 7);
    const Bytes more = gzip(second);
    gz.insert(gz.end(), more.begin(), more.end());
    Bytes want = first;
    want.insert(want.end(), second.begin(), second.end());
    for (bool random : {true, false}) {
        MemorySource source(gz.data(), gz.size());
        Reader reader(source);
        std::unique_ptr<Gunzip> in =
            random ? std::make_unique<Gunzip>(static_cast<RandomAccess&>(source)) : std::make_unique<Gunzip>(reader);
        Bytes got(want.size() + 10);
        EXPECT_EQ(in->read(got.data(), got.size()), want.size());
        got.resize(want.size());
        EXPECT_EQ(got, want);
        EXPECT_EQ(in->status(), Outcome::converted);
    }
}

// A gzip'd map, deflated in pieces on several threads, inflates with zlib to
// the plain map, its checksum and length right.
TEST(NiftiWrite, GzippedMapInflatesToThePlainMap) {
    Nifti n;
    n.dims = {1501, 700};
    n.labels = random_labels(1501 * 700, DT_UINT8, 4);
    const Bytes f = file_of(n);
    const Result plain = convert_bytes(f, true, {}, nifti_format);
    ASSERT_EQ(plain.outcome, Outcome::converted);
    for (unsigned threads : {1u, 4u}) {
        Limits limits;
        limits.threads = threads;
        const Result gz = convert_bytes(f, true, limits, nifti_gz_format);
        ASSERT_EQ(gz.outcome, Outcome::converted);
        EXPECT_LT(gz.out.size(), plain.out.size() / 2);
        EXPECT_EQ(gunzip(gz.out), plain.out);
    }
}

// A bilevel map holds 0 and 1, the masks of medical viewers, and says so in cal_max.
TEST(NiftiWrite, BilevelMapHoldsZeroAndOne) {
    Nifti n;
    n.dims = {9, 8};
    n.labels = random_labels(72, DT_UINT8, 6);
    ConvertOptions options;
    options.bits = 1;
    const Result r = convert_nifti(file_of(n), options);
    ASSERT_EQ(r.outcome, Outcome::converted);
    Picture want = expected_map(rows_of(n.labels, 9, 8));
    for (Bytes& row : want)
        for (auto& v : row) v = v != 0 ? 1 : 0;
    EXPECT_EQ(map_voxels(r.out, 8, 7), want);
    nifti_1_header h;
    std::memcpy(&h, r.out.data(), sizeof h);
    EXPECT_EQ(h.cal_max, 1.0f);
    EXPECT_EQ(h.datatype, DT_UINT8);
}

}  // namespace
}  // namespace veldr::test
