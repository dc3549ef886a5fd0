// The public API, called as a user of the library calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/limits.hpp"
#include "support.hpp"
#include "veldr/veldr.hpp"

namespace veldr::test {
namespace {

// A random picture of a few indices, so that flat blocks and borders both occur.
Picture random_picture(std::size_t w, std::size_t h, std::mt19937& rng) {
    // Three equally likely draws: a 0 gives index 1, a 1 or 2 gives index 0, so the picture holds
    // two indices, about a third of it index 1. A block is flat with a chance of (2/3)^4 + (1/3)^4
    // = 17/81, about one in five. The engine comes in by reference, so a second call with it goes
    // on in the sequence and draws another picture.
    std::uniform_int_distribution<int> index(0, 2);
    Picture p(h, Bytes(w));
    for (Bytes& row : p)
        for (auto& px : row) px = static_cast<std::uint8_t>(index(rng) == 0 ? 1 : 0);
    return p;
}

// One way of laying the same picture out in memory; name only labels a failure.
struct Layout {
    const char* name;
    std::size_t pad;  // bytes behind each row
    bool bottom_up;   // rows stored last first, walked with a negative stride
};

TEST(BorderMap, MatchesTheOracleForEveryShapeAndStride) {
    std::mt19937 rng(7);
    const Layout layouts[] = {{"packed", 0, false}, {"padded", 13, false}, {"bottom-up", 3, true}};
    for (std::size_t w : {1u, 2u, 3u, 15u, 16u, 17u, 33u, 100u})
        for (std::size_t h : {1u, 2u, 3u, 9u})
            for (const Layout& l : layouts) {
                SCOPED_TRACE(std::string(l.name) + " " + std::to_string(w) + " x " + std::to_string(h));
                const Picture p = random_picture(w, h, rng);
                const std::size_t stride = w + l.pad;
                // 0xEE is neither of the indices the picture uses, so a block that took in a byte
                // behind its row would come out as a border.
                Bytes stored(stride * h, 0xEE);
                for (std::size_t r = 0; r < h; ++r)
                    std::copy(p[r].begin(), p[r].end(), stored.begin() + (l.bottom_up ? h - 1 - r : r) * stride);
                // Picture row 0 is the last one stored when the layout is bottom-up, and the
                // negative step then leads to lower addresses. With w = 3, h = 3 and pad 3 the
                // stride is 6: first is 12 bytes in, step is -6, and the third row lies at offset
                // 0.
                const std::uint8_t* first = stored.data() + (l.bottom_up ? (h - 1) * stride : 0);
                const std::ptrdiff_t step = l.bottom_up ? -static_cast<std::ptrdiff_t>(stride) : stride;
                const std::size_t out_w = w - 1 + 5;  // five spare bytes a row must stay as they were
                // The one byte more keeps the buffer from being empty when h is 1, so the check
                // that nothing was written still has a byte to look at.
                Bytes out(out_w * (h > 1 ? h - 1 : 0) + 1, 0x77);
                border_map(first, w, h, step, out.data(), static_cast<std::ptrdiff_t>(out_w));
                Picture got;
                // Written as r + 1 < h rather than r < h - 1, in the manner of expected_map: h is
                // unsigned, and this form needs no subtraction.
                for (std::size_t r = 0; r + 1 < h; ++r) {
                    got.emplace_back(out.begin() + r * out_w, out.begin() + r * out_w + (w - 1));
                    EXPECT_EQ(Bytes(out.begin() + r * out_w + (w - 1), out.begin() + (r + 1) * out_w), Bytes(5, 0x77));
                }
                // A picture one pixel wide or high has no 2 x 2 block, hence no map; there the
                // whole buffer is compared, not just the spare bytes.
                if (w < 2 || h < 2) {
                    EXPECT_EQ(out, Bytes(out.size(), 0x77));  // nothing written
                } else {
                    EXPECT_EQ(got, expected_map(p));
                }
            }
}

// Eight threads read one shared picture and each writes a map of its own, so state shared between
// calls of border_map could show up as a wrong map.
TEST(BorderMap, ManyThreadsAtOnce) {
    std::mt19937 rng(11);
    const Picture p = random_picture(301, 200, rng);
    Bytes packed;
    for (const Bytes& row : p) packed.insert(packed.end(), row.begin(), row.end());
    const Picture want = expected_map(p);
    // A 301 x 200 picture gives a map of 300 x 199. The vector gets its full size before a thread
    // starts and never grows after that, since each thread holds a reference to its element.
    std::vector<Bytes> outs(8, Bytes(300 * 199));
    std::vector<std::thread> threads;
    for (Bytes& out : outs)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) border_map(packed.data(), 301, 200, 301, out.data(), 300);
        });
    // The joins must come before the comparison: until then the maps are still being written, and
    // the lambdas still refer to packed and outs.
    for (std::thread& t : threads) t.join();
    for (const Bytes& out : outs)
        for (std::size_t r = 0; r < 199; ++r)
            EXPECT_EQ(Bytes(out.begin() + r * 300, out.begin() + (r + 1) * 300), want[r]);
}

// A single odd pixel at row 2, column 3 touches the four blocks at rows 1 and 2, columns 2 and 3,
// so the expected 5 x 4 map has four border pixels and is 0 elsewhere. The vector starts with
// three bytes of other content, which the output must replace and not follow.
TEST(ConvertMemory, GivesTheWholeOutputOrNothing) {
    Picture p = flat(6, 5, 2);
    p[2][3] = 9;
    std::vector<std::uint8_t> out = {1, 2, 3};
    const Bytes file = plain_bmp(p);
    EXPECT_EQ(convert_memory(file.data(), file.size(), out), Outcome::converted);
    EXPECT_EQ(out, convert_bytes(file).out);
    EXPECT_EQ(output_rows(out, 5, 4), expected_map(p));

    // Each stored row is 6 pixels and 2 padding bytes, 40 bytes for the five. Taking 10 away
    // removes the last row and the padding of the fourth, so the pixels of four rows are still
    // there and only the fifth is missing.
    Bytes cut = file;
    cut.resize(cut.size() - 10);
    EXPECT_EQ(convert_memory(cut.data(), cut.size(), out), Outcome::truncated);
    // out still held the full result of the call before, so an empty vector shows that the failed
    // call cleared it.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(message(Outcome::truncated), "Input file is truncated\n");
    EXPECT_TRUE(output_complete(Outcome::damaged_rle));
    EXPECT_FALSE(output_complete(Outcome::write_failed));
}

// A conversion tells how far it has come, and stops where it is told to:
// nothing is left behind, and an existing output keeps its bytes.
TEST(ConvertFile, ProgressIsToldAndMayStopTheRun) {
    namespace fs = std::filesystem;
    const Scratch scratch;
    const fs::path dir = scratch.path(), in = dir / "in.bmp", out = dir / "out.png";
    std::mt19937 rng(3);
    const Picture p = random_picture(3000, 1200, rng);  // 3.6 MB: several blocks of rows
    const Bytes file = plain_bmp(p);
    std::FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    std::vector<std::uint64_t> told;
    ConvertOptions telling;
    telling.progress = [&](std::uint64_t done, std::uint64_t rows) {
        EXPECT_EQ(rows, 1199u);
        told.push_back(done);
        return true;
    };
    EXPECT_EQ(convert_file(in, dir / "whole.bmp", telling), Outcome::converted);
    ASSERT_GT(told.size(), 2u);
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(told.back(), 1199u);
    for (const char* name : {"out.png", "out.bmp"}) {
        SCOPED_TRACE(name);
        const fs::path target = dir / name;
        f = std::fopen(target.c_str(), "wb");
        std::fputs("keep", f);
        std::fclose(f);
        int calls = 0;
        ConvertOptions stopping;
        stopping.progress = [&](std::uint64_t, std::uint64_t) { return ++calls < 2; };
        EXPECT_EQ(convert_file(in, target, stopping), Outcome::interrupted);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(fs::file_size(target), 4u);
    }
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".veldr-"), std::string::npos) << e.path();
}

// Where the system refuses a file, found tells its reason as errno gives it;
// where the program refuses one, or the input's data, it tells none, and the
// message stays the program's own.
TEST(ConvertFile, FoundTellsTheSystemsReasonForARefusedFile) {
    namespace fs = std::filesystem;
    const Scratch scratch;
    const fs::path dir = scratch.path(), good = dir / "good.bmp", text = dir / "text.bmp";
    std::mt19937 rng(5);
    const Bytes file = plain_bmp(random_picture(9, 7, rng));
    std::FILE* f = std::fopen(good.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    f = std::fopen(text.c_str(), "wb");
    std::fputs("hello", f);
    std::fclose(f);
    struct Case {
        fs::path in, out;
        Outcome outcome;
        int error;  // the errno, 0 for none
    };
    std::vector<Case> cases = {
        {dir / "missing.bmp", dir / "o.bmp", Outcome::cannot_open_input, ENOENT},
        {dir, dir / "o.bmp", Outcome::cannot_open_input, EISDIR},
        {good, dir / "no" / "o.bmp", Outcome::output_refused, ENOENT},
        {good, good / "o.bmp", Outcome::output_refused, ENOTDIR},
        {good, dir, Outcome::output_refused, EISDIR},
        {good, "", Outcome::output_refused, ENOENT},
        {good, good, Outcome::same_file, 0},
        {text, dir / "o.bmp", Outcome::not_bmp, 0},
    };
    if (fs::exists("/dev/full")) cases.push_back({good, "/dev/full", Outcome::write_failed, ENOSPC});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.string() + " -> " + c.out.string());
        Found found;
        found.error = std::make_error_code(std::errc::interrupted);  // a run tells its own reason, or none
        ConvertOptions options;
        options.found = &found;
        EXPECT_EQ(convert_file(c.in, c.out, options), c.outcome);
        EXPECT_EQ(found.error.value(), c.error);
        if (c.error != 0) {
            EXPECT_EQ(found.error.category(), std::generic_category());
        }
        EXPECT_EQ(message(c.outcome, found), message(c.outcome));
    }
    EXPECT_FALSE(fs::exists(dir / "o.bmp"));
}

// A library caller's large file takes bands of rows too (written with pwrite,
// since no handler of the program's guards a mapping), with the bytes of the
// stream that convert_memory writes.
TEST(ConvertFile, ALargeFileTakesBandsWithTheBytesOfTheStream) {
    namespace fs = std::filesystem;
    const Scratch scratch;
    const fs::path dir = scratch.path(), in = dir / "in.bmp", out = dir / "out.bmp";
    Picture p(9000, Bytes(4001));
    for (std::size_t r = 0; r < p.size(); ++r)
        for (std::size_t j = 0; j < p[r].size(); ++j) p[r][j] = static_cast<std::uint8_t>((j / 61 + r / 53) % 3);
    const Bytes file = plain_bmp(p);  // 36 MB, past the size where bands pay
    std::FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    std::vector<std::uint8_t> streamed;
    ASSERT_EQ(convert_memory(file.data(), file.size(), streamed), Outcome::converted);
    int told = 0;
    ConvertOptions options;
    options.progress = [&](std::uint64_t, std::uint64_t) { return ++told, true; };
    ASSERT_EQ(convert_file(in, out, options), Outcome::converted);
    EXPECT_GT(told, 0);
    std::ifstream written(out, std::ios::binary);
    EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(written), {}) == streamed);
}

// Every outcome from the one table: a name of its own, a message with its
// bounds filled in, the exit status and class that go with it.
TEST(Outcomes, EveryOutcomeHasItsNameMessageStatusAndKind) {
    std::set<std::string> names;
    for (std::size_t i = 0; i < outcome_count; ++i) {
        const auto o = static_cast<Outcome>(i);
        SCOPED_TRACE(name(o));
        EXPECT_TRUE(names.insert(name(o)).second);
        const std::string m = message(o);
        EXPECT_EQ(m.find_first_of("{}"), std::string::npos) << m;
        EXPECT_EQ(m.empty(), o == Outcome::converted);
        if (!m.empty()) {
            EXPECT_EQ(m.back(), '\n');
        }
        EXPECT_EQ(exit_status(o), o == Outcome::converted ? 0 : 1);
        EXPECT_EQ(output_complete(o), kind(o) == OutcomeKind::converted || kind(o) == OutcomeKind::warning);
    }
    EXPECT_STREQ(name(Outcome::not_bmp), "not_bmp");
    EXPECT_EQ(kind(Outcome::same_file), OutcomeKind::output);
    EXPECT_EQ(kind(Outcome::short_input), OutcomeKind::warning);
    EXPECT_EQ(kind(Outcome::png_cut_short), OutcomeKind::damaged);
    EXPECT_EQ(kind(Outcome::tiff_needs_file), OutcomeKind::input);
    // Bounds are quoted from the limits, not typed into the text.
    EXPECT_NE(message(Outcome::too_large).find(std::to_string(bounds::max_pixels)), std::string::npos);
    EXPECT_NE(message(Outcome::too_wide)
                  .find(std::to_string(bounds::max_row_width) + " pixels per row (" +
                        std::to_string(bounds::max_codec_row_width) + " for"),
              std::string::npos);
    EXPECT_NE(message(Outcome::too_large_to_turn).find(std::to_string(bounds::max_turned_pixels)), std::string::npos);
    EXPECT_EQ(message(Outcome::tiff_bands_too_large),
              "TIFF strips or tiles too large: one row of them is held at a time, at most " +
                  std::to_string(bounds::max_band_bytes) + " bytes, " + std::to_string(bounds::max_tiff_allocation) +
                  " compressed, and a tile longer than its image may be at most " +
                  std::to_string(bounds::max_loose_tile_side) + " pixels a side\n");
    EXPECT_EQ(kind(Outcome::tiff_compression_not_read), OutcomeKind::format);
    EXPECT_NE(message(Outcome::png_interlaced_too_large).find(std::to_string(bounds::max_interlaced_bytes)),
              std::string::npos);
    EXPECT_EQ(message(Outcome::too_large_compressed),
              "Image too large for its file: a compressed image may declare at most 268435456 pixels, or 1032 for "
              "every byte of its file\n");
    EXPECT_EQ(message(Outcome::png_text_too_large),
              "PNG text too large: a compressed text chunk or profile may expand to at most 16777216 bytes, and the "
              "chunks kept take at most 67108864 in all\n");
    EXPECT_EQ(message(Outcome::png_too_many_chunks),
              "Too many PNG chunks: a PNG may hold at most 1000 text, sPLT and eXIf chunks\n");
    EXPECT_EQ(kind(Outcome::png_text_too_large), OutcomeKind::format);
    EXPECT_EQ(kind(Outcome::png_too_many_chunks), OutcomeKind::format);
}

// A number cast to an Outcome past the table, or below it, is named and told
// by a fixed text, never read from beyond the table.
TEST(Outcomes, AValueOutsideTheTableIsAnUnknownOutcome) {
    for (const int value : {static_cast<int>(outcome_count), static_cast<int>(outcome_count) + 1000, -1}) {
        SCOPED_TRACE(value);
        const auto o = static_cast<Outcome>(value);
        EXPECT_STREQ(name(o), "unknown outcome");
        EXPECT_EQ(message(o), "unknown outcome\n");
        EXPECT_EQ(message(o, Found{3, 8, {}}), "unknown outcome\n");
        EXPECT_EQ(exit_status(o), 1);
        EXPECT_EQ(kind(o), OutcomeKind::format);
        EXPECT_FALSE(output_complete(o));
    }
}

// Labels of every integer type, with and without nodata, on any number of
// threads: the map of the plain reading of each block. Labels that differ
// only in their high bytes, or in their sign, are different labels.
template <class T>
void expect_typed_map(std::mt19937& rng) {
    const std::size_t w = 37, h = 23, stride = 41;  // rows with room behind them
    const T pool[] = {T(0), T(1), std::numeric_limits<T>::max(), std::numeric_limits<T>::min(),
                      static_cast<T>(std::numeric_limits<T>::max() - 1)};
    std::vector<std::vector<T>> rows(h, std::vector<T>(w));
    std::vector<T> labels(stride * h, T(7));
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t j = 0; j < w; ++j) labels[r * stride + j] = rows[r][j] = pool[rng() % 5];
    for (const std::optional<T>& nodata : {std::optional<T>(), std::optional<T>(std::numeric_limits<T>::min()),
                                           std::optional<T>(std::numeric_limits<T>::max())})
        for (unsigned threads : {1u, 3u}) {
            Bytes out((w - 1) * (h - 1), 0x5A);
            border_map(labels.data(), w, h, static_cast<std::ptrdiff_t>(stride), out.data(),
                       static_cast<std::ptrdiff_t>(w - 1), MapOptions<T>{nodata, threads});
            Picture got;
            for (std::size_t r = 0; r + 1 < h; ++r)
                got.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(r * (w - 1)),
                                 out.begin() + static_cast<std::ptrdiff_t>((r + 1) * (w - 1)));
            ASSERT_EQ(got, expected_map(rows, nodata)) << sizeof(T) << " bytes, " << threads << " threads";
        }
    // Several labels that draw no border, with nodata or without it, the
    // same one twice among them; the labels themselves are left as they were.
    const std::vector<T> before = labels;
    struct Ignored {
        std::optional<T> nodata;
        std::vector<T> more;
    };
    const T top = std::numeric_limits<T>::max(), bottom = std::numeric_limits<T>::min();
    for (const Ignored& c : {Ignored{T(1), {top}}, Ignored{std::nullopt, {bottom, T(1)}},
                             Ignored{top, {T(0), top, static_cast<T>(top - 1)}}, Ignored{std::nullopt, {T(5)}}})
        for (unsigned threads : {1u, 3u}) {
            Bytes out((w - 1) * (h - 1), 0x5A);
            MapOptions<T> options{c.nodata, threads};
            options.more_nodata = c.more;
            border_map(labels.data(), w, h, static_cast<std::ptrdiff_t>(stride), out.data(),
                       static_cast<std::ptrdiff_t>(w - 1), options);
            Picture got;
            for (std::size_t r = 0; r + 1 < h; ++r)
                got.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(r * (w - 1)),
                                 out.begin() + static_cast<std::ptrdiff_t>((r + 1) * (w - 1)));
            std::vector<T> ignored = c.more;
            if (c.nodata) ignored.push_back(*c.nodata);
            ASSERT_EQ(got, expected_map(rows, ignored))
                << sizeof(T) << " bytes, " << threads << " threads, " << ignored.size() << " ignored";
            ASSERT_EQ(labels, before);
        }
}

TEST(BorderMap, LabelsOfEveryIntegerType) {
    std::mt19937 rng(17);
    expect_typed_map<std::uint8_t>(rng);
    expect_typed_map<std::int8_t>(rng);
    expect_typed_map<std::uint16_t>(rng);
    expect_typed_map<std::int16_t>(rng);
    expect_typed_map<std::uint32_t>(rng);
    expect_typed_map<std::int32_t>(rng);
    expect_typed_map<std::uint64_t>(rng);
    expect_typed_map<std::int64_t>(rng);
}

// The threaded call gives the bytes of the plain one, for every number of threads.
TEST(BorderMap, BandsOnThreadsGiveTheSameMap) {
    std::mt19937 rng(5);
    const std::size_t w = 2300, h = 1900;  // above the size where bands start
    const Picture p = random_picture(w, h, rng);
    Bytes packed;
    for (const Bytes& row : p) packed.insert(packed.end(), row.begin(), row.end());
    Bytes one((w - 1) * (h - 1));
    border_map(packed.data(), w, h, static_cast<std::ptrdiff_t>(w), one.data(), static_cast<std::ptrdiff_t>(w - 1));
    // The map has 1899 rows, which 2, 7 and 64 all fail to divide evenly, so equal bands cannot
    // cover it.
    for (unsigned threads : {0u, 1u, 2u, 7u, 64u}) {
        // A fresh buffer for each count, so that rows left unwritten cannot pass on the bytes of
        // an earlier round.
        Bytes many(one.size(), 0x77);
        border_map(packed.data(), w, h, static_cast<std::ptrdiff_t>(w), many.data(), static_cast<std::ptrdiff_t>(w - 1),
                   MapOptions<std::uint8_t>{std::nullopt, threads});
        EXPECT_TRUE(many == one) << threads << " threads";
    }
    // The loop above only shows that the calls agree with each other. Seven rows of the plain map,
    // 0, 311 and so on to 1866, are compared with the independent reading as well.
    const Picture want = expected_map(p);
    for (std::size_t r = 0; r + 1 < h; r += 311)
        EXPECT_EQ(Bytes(one.begin() + static_cast<std::ptrdiff_t>(r * (w - 1)),
                        one.begin() + static_cast<std::ptrdiff_t>((r + 1) * (w - 1))),
                  want[r]);
}

// A volume of labels of type T as slices of rows, with where its labels
// lie in memory: rows and slices with room behind them, either walked backwards.
template <class T>
struct StoredVolume {
    std::vector<std::vector<std::vector<T>>> slices;  // slices: the volume as the oracle reads it
    std::vector<T> stored;                            // stored: its labels as border_map is given them
    const T* first = nullptr;                         // first: label 0 of row 0 of slice 0
    std::ptrdiff_t row_stride = 0, slice_stride = 0;  // row_stride, slice_stride: in labels
};

template <class T>
StoredVolume<T> stored_volume(std::vector<std::vector<std::vector<T>>> slices, std::size_t row_pad,
                              std::size_t slice_pad, bool rows_back, bool slices_back) {
    StoredVolume<T> v;
    const std::size_t d = slices.size(), h = slices[0].size(), w = slices[0][0].size();
    const std::size_t row = w + row_pad, slice = row * h + slice_pad;
    v.stored.assign(slice * d, static_cast<T>(0x5A));
    for (std::size_t k = 0; k < d; ++k)
        for (std::size_t i = 0; i < h; ++i)
            std::copy(slices[k][i].begin(), slices[k][i].end(),
                      v.stored.begin() + static_cast<std::ptrdiff_t>((slices_back ? d - 1 - k : k) * slice +
                                                                     (rows_back ? h - 1 - i : i) * row));
    v.row_stride = rows_back ? -static_cast<std::ptrdiff_t>(row) : static_cast<std::ptrdiff_t>(row);
    v.slice_stride = slices_back ? -static_cast<std::ptrdiff_t>(slice) : static_cast<std::ptrdiff_t>(slice);
    v.first = v.stored.data() + (slices_back ? (d - 1) * slice : 0) + (rows_back ? (h - 1) * row : 0);
    v.slices = std::move(slices);
    return v;
}

// The map of a stored volume into a buffer with spare bytes behind every map
// row and every map slice, read back as slices of rows; the spare bytes must
// stay as they were.
template <class T>
std::vector<Picture> volume_map_of(const StoredVolume<T>& v, const MapOptions<T>& options) {
    const std::size_t d = v.slices.size(), h = v.slices[0].size(), w = v.slices[0][0].size();
    const std::size_t mw = w > 1 ? w - 1 : 0, mh = h > 1 ? h - 1 : 0, md = d > 1 ? d - 1 : 0;
    const std::size_t row = mw + 3, slice = row * mh + 7;
    Bytes out(slice * md + 1, 0x77);
    border_map(v.first, w, h, d, v.row_stride, v.slice_stride, out.data(), static_cast<std::ptrdiff_t>(row),
               static_cast<std::ptrdiff_t>(slice), options);
    std::vector<Picture> got(md);
    Bytes spare = out;
    for (std::size_t k = 0; k < md; ++k)
        for (std::size_t i = 0; i < mh; ++i) {
            const auto at = out.begin() + static_cast<std::ptrdiff_t>(k * slice + i * row);
            got[k].emplace_back(at, at + static_cast<std::ptrdiff_t>(mw));
            std::fill(spare.begin() + (at - out.begin()),
                      spare.begin() + (at - out.begin()) + static_cast<std::ptrdiff_t>(mw), 0x77);
        }
    EXPECT_EQ(spare, Bytes(out.size(), 0x77)) << "written outside the map's rows";
    if (w < 2 || h < 2 || d < 2) {
        EXPECT_EQ(out, Bytes(out.size(), 0x77)) << "written for an empty map";
    }
    return got;
}

template <class T>
std::vector<std::vector<std::vector<T>>> random_volume(std::size_t w, std::size_t h, std::size_t d, const T* pool,
                                                       std::size_t distinct, std::mt19937& rng) {
    std::vector<std::vector<std::vector<T>>> slices(d, std::vector<std::vector<T>>(h, std::vector<T>(w)));
    for (auto& slice : slices)
        for (auto& row : slice)
            for (T& x : row) x = pool[rng() % distinct];
    return slices;
}

TEST(VolumeBorderMap, MatchesTheOracleForEveryShapeAndStride) {
    std::mt19937 rng(27);
    const std::uint8_t pool[] = {1, 0};
    struct VolumeLayout {
        const char* name;
        std::size_t row_pad, slice_pad;
        bool rows_back, slices_back;
    };
    const VolumeLayout layouts[] = {{"packed", 0, 0, false, false},
                                    {"padded", 5, 11, false, false},
                                    {"rows bottom-up", 2, 0, true, false},
                                    {"slices last first", 0, 3, false, true},
                                    {"both backwards", 1, 1, true, true}};
    for (std::size_t w : {1u, 2u, 3u, 17u, 40u})
        for (std::size_t h : {1u, 2u, 5u})
            for (std::size_t d : {1u, 2u, 4u})
                for (const VolumeLayout& l : layouts) {
                    SCOPED_TRACE(std::string(l.name) + " " + std::to_string(w) + " x " + std::to_string(h) + " x " +
                                 std::to_string(d));
                    const auto v = stored_volume(random_volume(w, h, d, pool, 2, rng), l.row_pad, l.slice_pad,
                                                 l.rows_back, l.slices_back);
                    const std::vector<Picture> got = volume_map_of(v, MapOptions<std::uint8_t>{});
                    if (w >= 2 && h >= 2 && d >= 2) {
                        EXPECT_EQ(got, expected_volume_map(v.slices));
                    }
                }
}

// Labels of every integer type, with and without nodata, at the ends of
// their range, on any number of threads.
template <class T>
void expect_typed_volume_map(std::mt19937& rng) {
    const T pool[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(1),
                      static_cast<T>(std::numeric_limits<T>::max() - 1)};
    const auto v = stored_volume(random_volume<T>(23, 9, 6, pool, 3, rng), 2, 5, true, false);
    for (const std::optional<T>& nodata : {std::optional<T>(), std::optional<T>(std::numeric_limits<T>::min()),
                                           std::optional<T>(std::numeric_limits<T>::max())})
        for (unsigned threads : {1u, 4u})
            ASSERT_EQ(volume_map_of(v, MapOptions<T>{nodata, threads}), expected_volume_map(v.slices, nodata))
                << sizeof(T) << " bytes, " << threads << " threads";
    // Several labels that draw no border, with nodata or without it; the labels are left as they were.
    const std::vector<T> before = v.stored;
    const T top = std::numeric_limits<T>::max(), bottom = std::numeric_limits<T>::min();
    for (const std::vector<T>& more : {std::vector<T>{top}, std::vector<T>{bottom, T(1)}, std::vector<T>{T(5)}})
        for (const std::optional<T>& nodata : {std::optional<T>(), std::optional<T>(T(0))}) {
            MapOptions<T> options{nodata, 1};
            options.more_nodata = more;
            std::vector<T> ignored = more;
            if (nodata) ignored.push_back(*nodata);
            ASSERT_EQ(volume_map_of(v, options), expected_volume_map(v.slices, ignored))
                << sizeof(T) << " bytes, " << ignored.size() << " ignored";
            ASSERT_EQ(v.stored, before);
        }
}

TEST(VolumeBorderMap, LabelsOfEveryIntegerType) {
    std::mt19937 rng(31);
    expect_typed_volume_map<std::uint8_t>(rng);
    expect_typed_volume_map<std::int8_t>(rng);
    expect_typed_volume_map<std::uint16_t>(rng);
    expect_typed_volume_map<std::int16_t>(rng);
    expect_typed_volume_map<std::uint32_t>(rng);
    expect_typed_volume_map<std::int32_t>(rng);
    expect_typed_volume_map<std::uint64_t>(rng);
    expect_typed_volume_map<std::int64_t>(rng);
}

// Bands on threads, cut across map slices as well as within them, give the
// bytes of one thread's map; above the size where bands start.
TEST(VolumeBorderMap, BandsOnThreadsGiveTheSameMap) {
    std::mt19937 rng(9);
    const std::uint16_t pool[] = {3, 3, 3, 4, 5, 6};
    const std::size_t w = 301, h = 37, d = 400;  // 4.4 M labels, map slices of 36 rows: bands cut inside them
    const auto v = stored_volume(random_volume<std::uint16_t>(w, h, d, pool, 6, rng), 0, 0, false, false);
    const std::vector<Picture> one = volume_map_of(v, MapOptions<std::uint16_t>{std::nullopt, 1});
    for (unsigned threads : {0u, 2u, 7u, 64u})
        EXPECT_TRUE(volume_map_of(v, MapOptions<std::uint16_t>{std::nullopt, threads}) == one) << threads << " threads";
    EXPECT_TRUE(one == expected_volume_map(v.slices));
    // Each band relabelling its own rows where several labels draw no border.
    MapOptions<std::uint16_t> options{std::uint16_t{4}, 1};
    options.more_nodata = {3};
    const std::vector<Picture> ignoring = volume_map_of(v, options);
    EXPECT_TRUE(ignoring == expected_volume_map<std::uint16_t>(v.slices, {3, 4}));
    EXPECT_NE(ignoring, one);  // not every border drawn, nor none
    for (unsigned threads : {2u, 7u}) {
        options.threads = threads;
        EXPECT_TRUE(volume_map_of(v, options) == ignoring) << threads << " threads, labels ignored";
    }
}

}  // namespace
}  // namespace veldr::test
