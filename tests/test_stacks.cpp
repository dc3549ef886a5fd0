// Files of several pages, a page chosen of them, and the nodata value a file declares.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "driver/convert.hpp"
#include "formats.hpp"
#include "support.hpp"
#include "tiff/format.hpp"
#include "tiff_support.hpp"

namespace veldr::test {
namespace {

namespace fs = std::filesystem;

// Labels of w x h drawn from a few values, 0x0102 and 0x0201 among them, the same for the same seed.
Labels some_labels(std::size_t w, std::size_t h, unsigned seed) {
    const std::uint16_t pool[] = {0x0102, 0x0201, 7, 65535, 0};
    Labels l(h, std::vector<std::uint16_t>(w));
    unsigned x = seed;
    for (auto& row : l)
        for (auto& v : row) {
            x = x * 1103515245u + 12345u;
            v = pool[(x >> 16) % 5];
        }
    return l;
}

// What one run on a file gave.
struct Ran {
    Outcome outcome;
    Found found;
    bool opened = false;
    ImageInfo map;  // map: the description the output was opened for
    Bytes out;
};

Ran run(const fs::path& path, ConvertOptions settings, const Format& to = bmp_format) {
    const Bytes file = file_bytes(path);
    MemorySource source(file.data(), file.size());
    Reader reader(source);
    MemorySink sink;
    Ran r;
    settings.found = &r.found;
    r.outcome = convert(
        reader, file.size(), Limits{},
        [&](const ImageInfo& map) -> ByteSink* {
            r.opened = true;
            r.map = map;
            return &sink;
        },
        to, &source, settings);
    r.out = sink.bytes;
    return r;
}

class Stacks : public FolderTest {};

// Three pages of different sizes, an overview stored between the first two.
std::vector<Page> three_pages() {
    return {Page{some_labels(9, 7, 1), false, {}}, Page{some_labels(4, 4, 9), true, {}},
            Page{some_labels(12, 5, 2), false, {}}, Page{some_labels(6, 11, 3), false, {}}};
}

TEST_F(Stacks, APageIsChosenOrTheStackRefusedWithItsPageCount) {
    const std::vector<Page> pages = three_pages();
    const fs::path f = dir / "stack.tif";
    write_stack(f, pages);
    const Ran whole = run(f, ConvertOptions{});
    EXPECT_EQ(whole.outcome, Outcome::stack_needs_page);
    EXPECT_FALSE(whole.opened);
    EXPECT_EQ(message(whole.outcome, whole.found),
              "The input is a stack of 3 pages: choose one, or write the map as TIFF, which keeps every page\n");
    const std::size_t page_of[] = {0, 2, 3};  // the overview is no page
    for (std::uint32_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        ConvertOptions s;
        s.page = p + 1;
        const Ran r = run(f, s);
        ASSERT_EQ(r.outcome, Outcome::converted);
        const Labels& l = pages[page_of[p]].labels;
        EXPECT_EQ(output_rows(r.out, l[0].size() - 1, l.size() - 1), expected_map(l));
    }
    ConvertOptions past;
    past.page = 4;
    const Ran none = run(f, past);
    EXPECT_EQ(none.outcome, Outcome::no_such_page);
    EXPECT_FALSE(none.opened);
    EXPECT_EQ(message(none.outcome, none.found), "There is no such page: the input holds 3\n");
    // A single image is a stack of one page.
    const fs::path single = dir / "single.tif";
    write_stack(single, {pages[0]});
    EXPECT_EQ(run(single, ConvertOptions{}).outcome, Outcome::converted);
    EXPECT_EQ(run(single, past).outcome, Outcome::no_such_page);
}

TEST_F(Stacks, ATiffMapKeepsEveryPageEachCheckedBeforeTheOutputIsOpened) {
    const std::vector<Page> pages = three_pages();
    const fs::path f = dir / "stack.tif";
    write_stack(f, pages);
    const fs::path map = dir / "map.tif";
    const auto map_pages = [&](const Ran& r) {
        save_all(map, r.out);
        return read_tiff_pages(map);
    };
    // Progress counts the rows of every page: 6, 4 and 10.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    const Progress progress = [&](std::uint64_t done, std::uint64_t rows) {
        told.emplace_back(done, rows);
        return true;
    };
    ConvertOptions watched;
    watched.progress = progress;
    const Ran every = run(f, watched, tiff_format);
    ASSERT_EQ(every.outcome, Outcome::converted);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), std::make_pair(std::uint64_t{20}, std::uint64_t{20}));
    for (std::size_t i = 1; i < told.size(); ++i) {
        EXPECT_LE(told[i - 1].first, told[i].first);
        EXPECT_EQ(told[i].second, 20u);
    }
    // The writer is told of every page, so that its choice of 64-bit offsets weighs the whole stack.
    EXPECT_EQ(every.map.pages, 3u);
    const std::vector<DecodedTiff> got = map_pages(every);
    ASSERT_EQ(got.size(), 3u);
    const std::size_t page_of[] = {0, 2, 3};
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(got[p].rows, expected_map(pages[page_of[p]].labels)) << "page " << p;
    // A cloud-optimized map is one image and its overviews: one page of the stack, not the stack.
    ConvertOptions cloud;
    cloud.cog = true;
    const Ran stacked = run(f, cloud, tiff_format);
    EXPECT_EQ(stacked.outcome, Outcome::stack_not_cloud_optimized);
    EXPECT_FALSE(stacked.opened);
    EXPECT_EQ(message(stacked.outcome, stacked.found),
              "A cloud-optimized map holds one image: choose one of the input's 3 pages\n");
    cloud.page = 3;
    const Ran one_cloud = run(f, cloud, tiff_format);
    ASSERT_EQ(one_cloud.outcome, Outcome::converted);
    EXPECT_EQ(map_pages(one_cloud)[0].rows, expected_map(pages[3].labels));
    ConvertOptions one;
    one.page = 2;
    const Ran chosen = run(f, one, tiff_format);
    ASSERT_EQ(chosen.outcome, Outcome::converted);
    const std::vector<DecodedTiff> alone = map_pages(chosen);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].rows, expected_map(pages[2].labels));
    // A page that cannot be converted, anywhere in the stack, refuses the
    // whole stack before the output is opened: here a one-pixel-wide page,
    // and a page without the nodata value the others declare.
    std::vector<Page> narrow = pages;
    narrow[3].labels = Labels(5, std::vector<std::uint16_t>(1, 7));
    write_stack(f, narrow);
    const Ran empty = run(f, ConvertOptions{}, tiff_format);
    EXPECT_EQ(empty.outcome, Outcome::empty_map);
    EXPECT_FALSE(empty.opened);
    std::vector<Page> declared = pages;
    declared[0].nodata = "7";
    declared[2].nodata = "7";
    write_stack(f, declared);
    ConvertOptions auto_nodata;
    auto_nodata.nodata_declared = true;
    const Ran undeclared = run(f, auto_nodata, tiff_format);
    EXPECT_EQ(undeclared.outcome, Outcome::nodata_not_declared);
    EXPECT_FALSE(undeclared.opened);
    declared[3].nodata = "65535";
    write_stack(f, declared);
    const Ran each_its_own = run(f, auto_nodata, tiff_format);
    ASSERT_EQ(each_its_own.outcome, Outcome::converted);
    const std::vector<DecodedTiff> own = map_pages(each_its_own);
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0].rows, expected_map(pages[0].labels, 7));
    EXPECT_EQ(own[2].rows, expected_map(pages[3].labels, 65535));
}

// Threads that decode bands of a page each open their own handle on the
// file: on the page the run opened, not the first.
TEST_F(Stacks, ThreadsDecodingBandsDecodeThePageOpened) {
    const std::vector<Page> pages = three_pages();
    const fs::path f = dir / "stack.tif";
    write_stack(f, pages);
    const Bytes file = file_bytes(f);
    MemorySource source(file.data(), file.size());
    Reader reader(source);
    const Opened opened = tiff_format.open(Input{reader, &source, file.size(), 2}, Limits{});
    ASSERT_NE(opened.bands, nullptr);
    const Labels& want = pages[3].labels;
    std::unique_ptr<BandDecoder> decoder = opened.bands->decoder();
    ASSERT_NE(decoder, nullptr);
    const std::size_t width = want[0].size();
    std::vector<std::uint16_t> rows(width * want.size());
    ASSERT_EQ(decoder->decode(0, want.size(), reinterpret_cast<std::uint8_t*>(rows.data()), width * 2),
              Outcome::converted);
    for (std::size_t r = 0; r < want.size(); ++r)
        EXPECT_TRUE(std::equal(want[r].begin(), want[r].end(), rows.begin() + static_cast<std::ptrdiff_t>(r * width)))
            << "row " << r;
}

TEST_F(Stacks, AutoNodataIsTheValueEachPageDeclares) {
    const Labels l = some_labels(10, 8, 5);
    struct Case {
        const char* declared;  // the GDAL_NODATA text, or null for none
        Outcome outcome;
        std::optional<std::uint16_t> nodata;  // the label it stands for
    };
    const Case cases[] = {
        {"7", Outcome::converted, 7},
        {"258", Outcome::converted, 0x0102},
        {" 65535 ", Outcome::converted, 65535},
        {"7.0", Outcome::converted, 7},
        {nullptr, Outcome::nodata_not_declared, {}},
        {"1.5", Outcome::nodata_not_declared, {}},
        {"nan", Outcome::nodata_not_declared, {}},
        {"", Outcome::nodata_not_declared, {}},
        {"-1", Outcome::nodata_out_of_range, {}},
        {"65536", Outcome::nodata_out_of_range, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared != nullptr ? c.declared : "none");
        Page p{l, false, {}};
        if (c.declared != nullptr) p.nodata = c.declared;
        const fs::path f = dir / "declared.tif";
        write_stack(f, {p});
        ConvertOptions s;
        s.nodata_declared = true;
        const Ran r = run(f, s);
        ASSERT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.opened, c.outcome == Outcome::converted);
        if (c.outcome == Outcome::converted) {
            EXPECT_EQ(output_rows(r.out, 9, 7), expected_map(l, c.nodata));
        }
    }
    // Without asking, a declared value changes nothing.
    const fs::path f = dir / "declared.tif";
    write_stack(f, {Page{l, false, std::string("7")}});
    const Ran plain = run(f, ConvertOptions{});
    ASSERT_EQ(plain.outcome, Outcome::converted);
    EXPECT_EQ(output_rows(plain.out, 9, 7), expected_map(l));
}

TEST_F(Stacks, ACutChainOfPagesIsDamage) {
    // libtiff and GDAL report a chain of directories that leads nowhere, or
    // back into itself, as damage: it is no stack that ends early.
    const fs::path f = dir / "stack.tif";
    write_stack(f, {Page{some_labels(5, 4, 1), false, {}}, Page{some_labels(6, 3, 2), false, {}},
                    Page{some_labels(4, 5, 3), false, {}}});
    const Bytes whole = file_bytes(f);
    const std::vector<std::size_t> links = next_links(whole);
    ASSERT_EQ(links.size(), 3u);
    const auto size = static_cast<std::uint32_t>(whole.size());
    const std::uint32_t first = stored_at(whole, 4, 4), second = stored_at(whole, links[0], 4);
    const struct {
        const char* name;
        std::size_t link;  // link: the directory whose next offset is changed
        std::uint32_t next;
    } cases[] = {
        {"past the end of the file", 1, size + 100}, {"0xFFFFFFFF", 1, 0xFFFFFFFF},        {"into the header", 1, 4},
        {"into the header's first bytes", 1, 2},     {"back to the first page", 1, first}, {"to itself", 1, second},
        {"the last page's, past the end", 2, size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes cut = whole;
        for (int b = 0; b < 4; ++b)
            cut[links[c.link] + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(c.next >> (8 * b));
        save_all(f, cut);
        const Ran stack = run(f, ConvertOptions{}, tiff_format);
        EXPECT_EQ(stack.outcome, Outcome::tiff_bad_header);
        EXPECT_FALSE(stack.opened);
        ConvertOptions first_page;
        first_page.page = 1;
        EXPECT_EQ(run(f, first_page).outcome, Outcome::tiff_bad_header);
    }
    save_all(f, whole);
    EXPECT_EQ(run(f, ConvertOptions{}, tiff_format).outcome, Outcome::converted);
}

TEST_F(Stacks, ADeclaredNodataWithoutItsNulIsReadToItsLastCharacter) {
    // A TIFF text ends in a NUL, but GDAL and tifffile read one stored
    // without it whole: "255" in 3 bytes is 255, not 25.
    const Labels l = {{255, 255, 25, 25, 9}, {255, 7, 25, 25, 9}, {7, 7, 255, 25, 25}, {9, 7, 255, 255, 7}};
    const struct {
        std::string stored;  // the text's bytes, as stored
        std::uint16_t nodata;
    } cases[] = {{"255", 255}, {"25", 25}, {std::string("255\0", 4), 255}, {"7", 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.size());
        Bytes pixels;
        for (const auto& row : l)
            for (const std::uint16_t v : row) pixels.push_back(static_cast<std::uint8_t>(v));
        const std::vector<std::uint32_t> text(c.stored.begin(), c.stored.end());
        const fs::path f = dir / "declared.tif";
        save_all(f, hand_made_tiff({{TIFFTAG_IMAGEWIDTH, TIFF_LONG, {5}},
                                    {TIFFTAG_IMAGELENGTH, TIFF_LONG, {4}},
                                    {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}},
                                    {TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_NONE}},
                                    {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK}},
                                    {TIFFTAG_STRIPOFFSETS, TIFF_LONG, {0}},
                                    {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {4}},
                                    {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {20}},
                                    {TIFFTAG_GDAL_NODATA, TIFF_ASCII, text}},
                                   pixels));
        ConvertOptions s;
        s.nodata_declared = true;
        const Ran r = run(f, s);
        ASSERT_EQ(r.outcome, Outcome::converted);
        EXPECT_EQ(output_rows(r.out, 4, 3), expected_map(l, c.nodata));
    }
}

TEST_F(Stacks, FloatingPointSamplesAreRefusedByTheirWidth) {
    for (const int bits : {16, 32, 64}) {
        SCOPED_TRACE(bits);
        const fs::path f = dir / "float.tif";
        TIFF* tif = TIFFOpen(f.string().c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(bits), 0);
        ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, rows.data(), static_cast<tmsize_t>(rows.size())), 0);
        TIFFClose(tif);
        const Ran r = run(f, ConvertOptions{});
        EXPECT_EQ(r.outcome, Outcome::tiff_float_samples);
        EXPECT_EQ(message(r.outcome, r.found), "Unsupported TIFF: its samples are " + std::to_string(bits) +
                                                   "-bit floating-point numbers, not labels\n");
    }
    EXPECT_EQ(message(Outcome::tiff_float_samples),
              "Unsupported TIFF: its samples are N-bit floating-point numbers, not labels\n");
}

// Counts the reads made through it.
class CountedReads final : public RandomAccess {
public:
    explicit CountedReads(const Bytes& file) : file_(file.data(), file.size()) {}
    std::size_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        ++reads;
        bytes += n;
        return file_.read_at(offset, dst, n);
    }
    std::uint64_t size() const override { return file_.size(); }
    std::uint64_t reads = 0;  // reads: the calls so far
    std::uint64_t bytes = 0;  // bytes: the bytes they asked for

private:
    MemorySource file_;  // file_: the bytes read
};

TEST_F(Stacks, OpeningAPageReadsEachDirectoryOfTheStackABoundedNumberOfTimes) {
    // A stack's pages are each opened twice, so what one opening reads must
    // grow with the pages, not with their square: twice the pages, about
    // twice the reads.
    const auto reads_opening = [&](std::size_t count, std::uint32_t page) {
        const fs::path f = dir / ("stack" + std::to_string(count) + ".tif");
        write_stack(f, std::vector<Page>(count, Page{some_labels(3, 3, 4), false, {}}));
        const Bytes file = file_bytes(f);
        MemorySource source(file.data(), file.size());
        Reader reader(source);
        CountedReads counted(file);
        const Opened opened = tiff_format.open(Input{reader, &counted, file.size(), page}, Limits{});
        EXPECT_EQ(opened.refusal, Outcome::converted);
        EXPECT_EQ(opened.info.pages, count);
        return counted.reads;
    };
    for (const bool last : {false, true}) {
        SCOPED_TRACE(last);
        const std::uint64_t fewer = reads_opening(40, last ? 39 : 0), more = reads_opening(80, last ? 79 : 0);
        EXPECT_LT(more, 3 * fewer) << fewer << " reads for 40 pages, " << more << " for 80";
    }
}

TEST_F(Stacks, AnOpeningAfterTheFirstReadsWhatItsOwnPageTakesWhateverThePages) {
    // The first opening finds where the pages lie; each later one goes to
    // its page at once, without walking the chain of directories before it:
    // walked, each opening of a stack of 30000 tiny pages read the whole
    // chain, and the stack cost the square of its pages.
    const auto bytes_opening = [&](std::size_t count, std::uint32_t page) {
        const fs::path f = dir / ("stack" + std::to_string(count) + ".tif");
        std::vector<Page> pages(count, Page{some_labels(3, 3, 4), false, {}});
        pages[page].labels = some_labels(3, 3, 9);
        write_stack(f, pages);
        const Bytes file = file_bytes(f);
        MemorySource source(file.data(), file.size());
        Reader reader(source);
        std::vector<std::uint64_t> places;
        EXPECT_EQ(tiff_format.open(Input{reader, &source, file.size(), 0, &places}, Limits{}).refusal,
                  Outcome::converted);
        EXPECT_EQ(places.size(), count);
        CountedReads counted(file);
        const Opened opened = tiff_format.open(Input{reader, &counted, file.size(), page, &places}, Limits{});
        EXPECT_EQ(opened.refusal, Outcome::converted);
        EXPECT_EQ(opened.info.pages, count);
        // The page opened is the one asked for.
        std::vector<std::uint16_t> rows(9);
        opened.rows->fill(reinterpret_cast<std::uint8_t*>(rows.data()), 3);
        EXPECT_EQ(opened.rows->status(), Outcome::converted);
        for (std::size_t r = 0; r < 3; ++r)
            EXPECT_TRUE(std::equal(pages[page].labels[r].begin(), pages[page].labels[r].end(), rows.begin() + 3 * r));
        return counted.bytes;
    };
    for (const double where : {0.5, 1.0}) {
        SCOPED_TRACE(where);
        const std::uint64_t fewer = bytes_opening(400, static_cast<std::uint32_t>(399 * where));
        const std::uint64_t more = bytes_opening(1600, static_cast<std::uint32_t>(1599 * where));
        EXPECT_LT(more, fewer * 3 / 2) << fewer << " bytes read for 400 pages, " << more << " for 1600";
    }
}

TEST_F(Stacks, AWholeStackIsReadAFewTimesAPage) {
    // Every page is opened twice, to be checked and to be written. Found
    // once, each opening goes straight to its page, and the directories libtiff
    // walks on its way come from a block held in memory: converting 120 tiny
    // pages took 59513 reads of the input when every opening walked the file
    // read by read, and takes a few a page now.
    const std::size_t count = 120;
    const fs::path f = dir / "stack.tif";
    write_stack(f, std::vector<Page>(count, Page{some_labels(3, 3, 4), false, {}}));
    const Bytes file = file_bytes(f);
    MemorySource source(file.data(), file.size());
    Reader reader(source);
    CountedReads counted(file);
    MemorySink sink;
    ASSERT_EQ(convert(
                  reader, file.size(), Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; }, tiff_format,
                  &counted, ConvertOptions{}),
              Outcome::converted);
    EXPECT_LT(counted.reads, 20 * count);
}

TEST_F(Stacks, APagePastTheOnlyImageOfAFileOfOneIsRefused) {
    // A BMP or a PGM holds one image: page 2 of it is no page, as page 2 of a one-page TIFF is not.
    const Picture picture = random_picture(5, 4, 3, 11);
    Bytes pgm;
    for (const char c : std::string("P5\n5 4\n255\n")) pgm.push_back(static_cast<std::uint8_t>(c));
    for (const Bytes& row : picture) pgm.insert(pgm.end(), row.begin(), row.end());
    const std::pair<const char*, Bytes> files[] = {{"in.bmp", plain_bmp(picture)}, {"in.pgm", pgm}};
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        save_all(dir / name, bytes);
        ConvertOptions first;
        first.page = 1;
        const Ran one = run(dir / name, first);
        ASSERT_EQ(one.outcome, Outcome::converted);
        EXPECT_EQ(output_rows(one.out, 4, 3), expected_map(picture));
        ConvertOptions second;
        second.page = 2;
        const Ran none = run(dir / name, second);
        EXPECT_EQ(none.outcome, Outcome::no_such_page);
        EXPECT_FALSE(none.opened);
        EXPECT_EQ(message(none.outcome, none.found), "There is no such page: the input holds 1\n");
    }
}

}  // namespace
}  // namespace veldr::test
