// Volumes: the pass over two cursors one slice apart, and the route a volume
// takes through a conversion, into a writer of pages or of volumes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/cpu.hpp"
#include "core/stream.hpp"
#include "pass/volume_pass.hpp"
#include "support.hpp"

namespace veldr::test {
namespace {

// Recorded: the rows a sink was given, cut into the map's slices where the
// pass went on to the next.
struct Recorded {
    std::vector<Picture> slices{Picture{}};  // slices: the rows put, slice by slice
    std::vector<std::uint32_t> next;         // next: the slices the pass went on to, in order
    bool finished = false;                   // finished: the sink was finished
};

// RecordingSink: keeps every row put, failing from the row fail_at on where set.
class RecordingSink final : public RowSink {
public:
    RecordingSink(Recorded& r, std::size_t width, std::uint64_t fail_at = ~std::uint64_t{0})
        : r_(r), row_(width), fail_at_(fail_at) {}
    std::uint8_t* row() override { return row_.data(); }
    void put() override {
        r_.slices.back().push_back(row_);
        if (++put_ >= fail_at_) ok_ = false;
    }
    bool ok() const override { return ok_; }
    bool finish() override { return r_.finished = ok_; }

private:
    Recorded& r_;
    Bytes row_;
    std::uint64_t fail_at_;
    std::uint64_t put_ = 0;
    bool ok_ = true;
};

// A map slice's rows, every slice's one after another.
Picture flattened(const std::vector<Picture>& slices) {
    Picture all;
    for (const Picture& s : slices) all.insert(all.end(), s.begin(), s.end());
    return all;
}

// The bits of a label as the rows hold it, for a Decision.
template <class T>
std::uint64_t bits_of(T label) {
    std::uint64_t b = 0;
    std::memcpy(&b, &label, sizeof label);
    return b;
}

// Runs the pass over the volume: what it gave and what it returned.
template <class T>
Outcome pass_over(MemoryVolume<T>& volume, Recorded& r, bool ahead, std::optional<T> nodata = std::nullopt,
                  const Progress* progress = nullptr, std::uint64_t fail_at = ~std::uint64_t{0}) {
    const ImageInfo info = volume.info();
    const Decision decide(sizeof(T), nodata.has_value(), nodata ? bits_of(*nodata) : 0);
    VolumePass pass(info.width - 1, info.height, info.depth, info.width * sizeof(T), ahead, decide);
    pass.watch(progress);
    std::unique_ptr<RowSource> a = volume.from_slice(0), b = volume.from_slice(1);
    RecordingSink sink(r, info.width - 1, fail_at);
    return pass.run(*a, *b, sink, [&](std::uint32_t slice) {
        r.next.push_back(slice);
        r.slices.emplace_back();
        return true;
    });
}

template <class T>
void expect_oracle_maps(std::size_t d, std::size_t h, std::size_t w, unsigned levels, unsigned seed) {
    const Volume<T> labels = random_volume<T>(d, h, w, levels, seed);
    const T some_label = labels[d / 2][h / 2][w / 2];
    for (const std::optional<T> nodata :
         {std::optional<T>(), std::optional<T>(std::numeric_limits<T>::min()), std::optional<T>(some_label)})
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(testing::Message() << d << " x " << h << " x " << w << ", " << sizeof(T) << "-byte labels"
                                            << (nodata ? ", nodata" : "") << (ahead ? ", read ahead" : ""));
            MemoryVolume<T> volume(labels);
            Recorded r;
            EXPECT_EQ(pass_over(volume, r, ahead, nodata), Outcome::converted);
            EXPECT_EQ(r.slices, expected_volume_map(labels, nodata));
            std::vector<std::uint32_t> slices;
            for (std::uint32_t k = 1; k + 1 < d; ++k) slices.push_back(k);
            EXPECT_EQ(r.next, slices);
            EXPECT_TRUE(r.finished);
        }
}

// Every map voxel against a plain reading of its 2 x 2 x 2 block, for every
// width of label, on volumes of the smallest size, of rows much longer than
// the slices are tall and the reverse, of odd sides, of slices taller than a
// block of rows (so that a slice takes several fills, the last one short).
TEST(VolumePass, EveryMapVoxelIsThePlainReadingOfItsBlock) {
    expect_oracle_maps<std::uint8_t>(2, 2, 2, 2, 1);
    expect_oracle_maps<std::uint8_t>(3, 1100, 1000, 2, 2);
    expect_oracle_maps<std::uint16_t>(2, 1000, 3, 3, 3);
    expect_oracle_maps<std::int16_t>(5, 3, 1000, 3, 4);
    expect_oracle_maps<std::uint32_t>(37, 41, 43, 4, 5);
    expect_oracle_maps<std::int32_t>(4, 300, 9, 3, 6);
    expect_oracle_maps<std::uint64_t>(6, 7, 8, 3, 7);
}

// WatchedRows: a cursor whose every fill checks that the pass is done with
// the memory it fills: a block of rows read ahead may take only the place of
// one whose rows, the last of them too (the upper row of the next block's
// first pair), have all been traced. The pass is kept at the first row of
// each block's trace until the block after it is read, so that a reading
// handed out too early starts while the rows it overwrites are still to come.
class WatchedRows final : public RowSource {
public:
    WatchedRows(RowSource& rows, std::size_t per_block, const std::atomic<std::uint64_t>& traced)
        : rows_(rows), per_block_(per_block), traced_(traced) {}
    std::size_t stride() const override { return rows_.stride(); }
    void fill(std::uint8_t* dst, std::size_t count) override {
        // Fill n (the first is a slice's first row alone) takes the place of fill n - 3.
        const std::uint64_t n = started_++;
        if (n >= 3 && traced_.load() < (n - 2) * per_block_) early_ = true;
        rows_.fill(dst, count);
        done_.store(n + 1);
    }
    Outcome status() const override { return rows_.status(); }
    std::uint64_t fills_done() const { return done_.load(); }
    bool read_early() const { return early_; }

private:
    RowSource& rows_;
    std::size_t per_block_;
    const std::atomic<std::uint64_t>& traced_;
    std::uint64_t started_ = 0;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<bool> early_{false};
};

// HoldingSink: counts the rows put; at the first row of a block's trace it
// waits until the cursor has read the block after it, where there is one.
class HoldingSink final : public RowSink {
public:
    HoldingSink(std::size_t width, std::size_t per_block, std::uint64_t fills, const WatchedRows& b,
                std::atomic<std::uint64_t>& traced)
        : row_(width), per_block_(per_block), fills_(fills), b_(b), traced_(traced) {}
    std::uint8_t* row() override { return row_.data(); }
    void put() override {
        const std::uint64_t rows = traced_.load();
        const std::uint64_t next = rows / per_block_ + 2;  // the fill after the one being traced
        if (rows % per_block_ == 0 && next < fills_)
            while (b_.fills_done() <= next) std::this_thread::yield();
        traced_.store(rows + 1);
    }
    bool ok() const override { return true; }
    bool finish() override { return true; }

private:
    Bytes row_;
    std::size_t per_block_;
    std::uint64_t fills_;
    const WatchedRows& b_;
    std::atomic<std::uint64_t>& traced_;
};

// Read ahead, each cursor's next block is read while the pass traces the one
// before: never into the block whose last row the pass still reads.
TEST(VolumePass, RowsReadAheadNeverTakeTheirPlaceBeforeThePassIsDoneWithIt) {
    // The sink waits for a worker's reading: with no worker, none would come.
    if (run_threads() < 2) GTEST_SKIP() << "one CPU: no worker reads ahead";
    const std::size_t width = 131073, height = 64;  // 7 rows a block of 1 MiB: 10 blocks a slice
    MemoryVolume<std::uint8_t> volume(random_volume<std::uint8_t>(2, height, width, 2, 9));
    const std::size_t per_block = block_bytes / width;
    const std::uint64_t fills = 1 + (height - 1 + per_block - 1) / per_block;
    std::unique_ptr<RowSource> a = volume.from_slice(0), b = volume.from_slice(1);
    std::atomic<std::uint64_t> traced{0};
    WatchedRows watched_a(*a, per_block, traced), watched_b(*b, per_block, traced);
    HoldingSink sink(width - 1, per_block, fills, watched_b, traced);
    VolumePass pass(width - 1, height, 2, width, true);
    ASSERT_EQ(pass.run(watched_a, watched_b, sink), Outcome::converted);
    EXPECT_EQ(traced.load(), height - 1);
    EXPECT_FALSE(watched_a.read_early());
    EXPECT_FALSE(watched_b.read_early());
}

// Cursor A reads from the first slice and stops before the last, cursor B
// from the second to the end: each slice is read by each cursor that needs
// it, and neither reads a row more than its (D - 1) slices.
TEST(VolumePass, TheCursorsReadOneSliceApartAndNoRowTooMany) {
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead);
        MemoryVolume<std::uint16_t> volume(random_volume<std::uint16_t>(5, 700, 800, 3, 8));
        Recorded r;
        ASSERT_EQ(pass_over(volume, r, ahead), Outcome::converted);
        ASSERT_EQ(volume.reads().size(), 2u);
        const auto& a = *volume.reads()[0];
        const auto& b = *volume.reads()[1];
        EXPECT_EQ(a.first, 0u);
        EXPECT_EQ(b.first, 1u);
        EXPECT_EQ(a.rows, 4u * 700);
        EXPECT_EQ(b.rows, 4u * 700);
        EXPECT_EQ(a.furthest, 3u);
        EXPECT_EQ(b.furthest, 4u);
        EXPECT_TRUE(a.finished && b.finished);
    }
}

// Progress counts the map rows of the whole volume, rising to all of them;
// told to stop, the pass stops with the rows told so far put, no more.
TEST(VolumePass, ProgressCountsTheWholeVolumesMapRowsAndStopsTheRunWhenTold) {
    const Volume<std::uint8_t> labels = random_volume<std::uint8_t>(4, 2000, 600, 2, 9);
    const std::uint64_t all = 3 * 1999;
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead);
        std::vector<std::uint64_t> told;
        const Progress watch = [&](std::uint64_t done, std::uint64_t rows) {
            EXPECT_EQ(rows, all);
            told.push_back(done);
            return true;
        };
        MemoryVolume<std::uint8_t> whole(labels);
        Recorded r;
        ASSERT_EQ(pass_over<std::uint8_t>(whole, r, ahead, std::nullopt, &watch), Outcome::converted);
        ASSERT_GT(told.size(), 3u);
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
        EXPECT_EQ(told.back(), all);

        std::uint64_t stopped_at = 0;
        const Progress stop = [&](std::uint64_t done, std::uint64_t) {
            if (done < all / 2) return true;
            stopped_at = done;
            return false;
        };
        MemoryVolume<std::uint8_t> stopping(labels);
        Recorded s;
        EXPECT_EQ(pass_over<std::uint8_t>(stopping, s, ahead, std::nullopt, &stop), Outcome::interrupted);
        std::uint64_t put = 0;
        for (const Picture& slice : s.slices) put += slice.size();
        EXPECT_EQ(put, stopped_at);
        EXPECT_LT(put, all);
        EXPECT_FALSE(s.finished);
    }
}

// Damage either cursor finds ends the run as the cursor says, after every
// map row was put (as the row pass does), a warning as a warning; a sink
// that fails, or a next slice that cannot be had, is a write failure.
TEST(VolumePass, DamageAndFailuresEndTheRunAsTheRowPassEndsIt) {
    const Volume<std::uint8_t> labels = random_volume<std::uint8_t>(4, 30, 20, 3, 10);
    for (const bool ahead : {false, true})
        for (const Outcome found : {Outcome::tiff_damaged, Outcome::short_input, Outcome::read_failed})
            for (const std::uint64_t row : {std::uint64_t{5}, std::uint64_t{3 * 30 + 7}}) {
                SCOPED_TRACE(testing::Message() << ahead << " " << name(found) << " " << row);
                MemoryVolume<std::uint8_t> volume(labels);
                volume.damage_at(row, found);
                Recorded r;
                EXPECT_EQ(pass_over(volume, r, ahead), found);
                EXPECT_EQ(r.slices.size(), 3u);
                EXPECT_EQ(r.slices.back().size(), 29u);
            }
    MemoryVolume<std::uint8_t> volume(labels);
    Recorded r;
    EXPECT_EQ(pass_over<std::uint8_t>(volume, r, true, std::nullopt, nullptr, 40), Outcome::write_failed);
    EXPECT_LT(flattened(r.slices).size(), 3u * 29);  // the pass stopped at the failure

    const Decision decide;
    VolumePass pass(19, 30, 4, 20, false, decide);
    MemoryVolume<std::uint8_t> other(labels);
    std::unique_ptr<RowSource> a = other.from_slice(0), b = other.from_slice(1);
    Recorded s;
    RecordingSink sink(s, 19);
    EXPECT_EQ(pass.run(*a, *b, sink, [](std::uint32_t slice) { return slice < 2; }), Outcome::write_failed);
    EXPECT_EQ(s.slices[0].size(), 2u * 29);
}

// The volume the test's input format opens, and its description: set by
// each run before it starts.
std::shared_ptr<VolumeRows> opened_volume;
ImageInfo opened_info;

Opened open_volume(const Input&, const Limits&) {
    Opened o;
    o.info = opened_info;
    o.volume = opened_volume;
    o.decodes = true;
    return o;
}

Format volume_input() {
    Format f = Format::named("test volume");
    f.open = open_volume;
    return f;
}

// Written: what the test's writer was made for and given.
struct Written {
    std::vector<ImageInfo> maps;  // maps: the description it was made from, then each next page's
    Recorded rows;                // rows: the rows it took, cut at each next page
};
Written* written = nullptr;

class TestWriter final : public MapWriter {
public:
    explicit TestWriter(std::size_t width) : sink_(written->rows, width) {}
    bool start(ByteSink&) override { return true; }
    bool next_page(const ImageInfo& page) override {
        written->maps.push_back(page);
        written->rows.slices.emplace_back();
        return true;
    }
    std::uint8_t* row() override { return sink_.row(); }
    void put() override { sink_.put(); }
    bool ok() const override { return sink_.ok(); }
    bool finish() override { return sink_.finish(); }

private:
    RecordingSink sink_;
};

std::unique_ptr<MapWriter> test_writer(const ImageInfo& map, const MapRequest&, unsigned) {
    written->maps.push_back(map);
    return std::make_unique<TestWriter>(map.width);
}

// A map format that writes stacks of pages, or one that writes volumes.
Format test_map(bool volumes) {
    Format f = Format::named("test map");
    f.writer = test_writer;
    f.traits.pages = !volumes;
    f.traits.volumes = volumes;
    return f;
}

// What one conversion of a volume gave.
struct Converted {
    Outcome outcome = Outcome::converted;
    bool opened = false;  // opened: the output was opened
    Written written;
};

template <class T>
Converted convert_volume(const std::shared_ptr<MemoryVolume<T>>& volume, const Format& to,
                         const ConvertOptions& options = {}, unsigned threads = 1,
                         RowOrder order = RowOrder::top_first) {
    opened_volume = volume;
    opened_info = volume->info();
    opened_info.order = order;
    Converted c;
    written = &c.written;
    MemorySource source(nullptr, 0);
    Reader reader(source);
    MemorySink sink;
    Limits limits;
    limits.threads = threads;
    const Format from = volume_input();
    c.outcome = convert(
        reader, 0, limits,
        [&](const ImageInfo&) -> ByteSink* {
            c.opened = true;
            return &sink;
        },
        to, &source, options, Ends{}, nullptr, &from);
    written = nullptr;
    opened_volume.reset();
    return c;
}

// A volume into a writer of pages is a stack of a map page for every two
// consecutive slices, described as a stack of as many; into a writer of
// volumes, one image of that many slices, its rows slice after slice.
TEST(VolumeRoute, AVolumesMapIsAPageOrASliceForEveryTwoConsecutiveSlices) {
    const Volume<std::uint16_t> labels = random_volume<std::uint16_t>(6, 33, 47, 3, 11);
    const std::uint16_t nodata = labels[2][3][4];
    for (const unsigned threads : {1u, 4u})
        for (const bool volumes : {false, true})
            for (const bool keeps_nodata : {false, true}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, " << (volumes ? "volumes" : "pages")
                                                << (keeps_nodata ? ", nodata" : ""));
                ConvertOptions options;
                if (keeps_nodata) options.nodata = nodata;
                const Converted c = convert_volume(std::make_shared<MemoryVolume<std::uint16_t>>(labels),
                                                   test_map(volumes), options, threads);
                ASSERT_EQ(c.outcome, Outcome::converted);
                const std::vector<Picture> want =
                    expected_volume_map(labels, keeps_nodata ? std::optional<std::uint16_t>(nodata) : std::nullopt);
                ASSERT_EQ(c.written.maps.size(), volumes ? 1u : 5u);
                const ImageInfo& map = c.written.maps[0];
                EXPECT_EQ(map.width, 46u);
                EXPECT_EQ(map.height, 32u);
                EXPECT_EQ(volumes ? map.depth : map.pages, 5u);
                EXPECT_EQ(volumes ? map.pages : map.depth, 1u);
                if (volumes)
                    EXPECT_EQ(c.written.rows.slices, std::vector<Picture>{flattened(want)});
                else
                    EXPECT_EQ(c.written.rows.slices, want);
                EXPECT_TRUE(c.written.rows.finished);
            }
}

// Several labels that draw no border: each cursor's rows read with every one
// of them as the one nodata label, in a volume's map and in its slices' maps.
TEST(VolumeRoute, EveryLabelThatDrawsNoBorderIsReadAsNodataByBothCursors) {
    const Volume<std::uint8_t> labels = random_volume<std::uint8_t>(5, 40, 30, 5, 16);
    const std::vector<std::uint8_t> ignored = {labels[0][0][0], labels[4][39][29], labels[2][20][15]};
    ConvertOptions options;
    options.nodata = ignored[0];
    options.more_nodata = {ignored[1], ignored[2]};
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const Converted c =
            convert_volume(std::make_shared<MemoryVolume<std::uint8_t>>(labels), test_map(false), options, threads);
        ASSERT_EQ(c.outcome, Outcome::converted);
        EXPECT_EQ(c.written.rows.slices, expected_volume_map(labels, ignored));
    }
    options.slices = true;
    std::vector<Picture> want;
    for (const auto& slice : labels) want.push_back(expected_map(slice, ignored));
    const Converted c = convert_volume(std::make_shared<MemoryVolume<std::uint8_t>>(labels), test_map(false), options);
    ASSERT_EQ(c.outcome, Outcome::converted);
    EXPECT_EQ(c.written.rows.slices, want);
}

// With slices asked for, each slice is an image of its own: a page of its
// 2-D map each, or one volume of as many slices as the input's.
TEST(VolumeRoute, SlicesAskedForGiveEverySliceItsOwnFlatMap) {
    const Volume<std::uint8_t> labels = random_volume<std::uint8_t>(4, 21, 18, 3, 12);
    std::vector<Picture> want;
    for (const auto& slice : labels) want.push_back(expected_map(slice));
    for (const unsigned threads : {1u, 4u})
        for (const bool volumes : {false, true}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << (volumes ? "volumes" : "pages"));
            ConvertOptions options;
            options.slices = true;
            std::vector<std::uint64_t> told;
            options.progress = [&](std::uint64_t done, std::uint64_t rows) {
                EXPECT_EQ(rows, 4u * 20);
                told.push_back(done);
                return true;
            };
            const Converted c = convert_volume(std::make_shared<MemoryVolume<std::uint8_t>>(labels), test_map(volumes),
                                               options, threads);
            ASSERT_EQ(c.outcome, Outcome::converted);
            ASSERT_EQ(c.written.maps.size(), volumes ? 1u : 4u);
            EXPECT_EQ(volumes ? c.written.maps[0].depth : c.written.maps[0].pages, 4u);
            if (volumes)
                EXPECT_EQ(c.written.rows.slices, std::vector<Picture>{flattened(want)});
            else
                EXPECT_EQ(c.written.rows.slices, want);
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(told.back(), 4u * 20);
        }
}

// What a volume's route cannot take is refused before the output is opened:
// a map format of one image, whole or slice by slice; an empty map; slices
// that come bottom row first into a writer of rows top first; no cursor.
TEST(VolumeRoute, WhatTheRouteCannotTakeIsRefusedBeforeTheOutputIsOpened) {
    struct Case {
        const char* what;
        std::size_t depth, height, width;
        bool slices;
        const Format* to;
        void (*spoil)(MemoryVolume<std::uint8_t>& v);
        Outcome want;
    };
    const Format pages = test_map(false);
    const Case cases[] = {
        {"BMP", 3, 4, 5, false, &bmp_format, nullptr, Outcome::volume_not_written},
        {"BMP, slices", 3, 4, 5, true, &bmp_format, nullptr, Outcome::volume_not_written},
        {"a row of voxels deep", 3, 4, 1, false, &pages, nullptr, Outcome::empty_map},
        {"a slice of one row", 3, 1, 5, false, &pages, nullptr, Outcome::empty_map},
        {"no cursor", 3, 4, 5, false, &pages, [](MemoryVolume<std::uint8_t>& v) { v.refuse_cursors(); },
         Outcome::out_of_memory},
        {"no cursor, slices", 3, 4, 5, true, &pages, [](MemoryVolume<std::uint8_t>& v) { v.refuse_cursors(); },
         Outcome::out_of_memory},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto volume = std::make_shared<MemoryVolume<std::uint8_t>>(
            random_volume<std::uint8_t>(k.depth, k.height, k.width, 2, 13));
        if (k.spoil != nullptr) k.spoil(*volume);
        ConvertOptions options;
        options.slices = k.slices;
        const Converted c = convert_volume(volume, *k.to, options);
        EXPECT_EQ(c.outcome, k.want);
        EXPECT_FALSE(c.opened);
    }
    const Converted c =
        convert_volume(std::make_shared<MemoryVolume<std::uint8_t>>(random_volume<std::uint8_t>(3, 4, 5, 2, 14)), pages,
                       ConvertOptions{}, 1, RowOrder::bottom_first);
    EXPECT_EQ(c.outcome, Outcome::volume_bottom_up);
    EXPECT_FALSE(c.opened);
}

// Damage a cursor finds ends a volume's run as it ends an image's, and
// progress through the run's options counts the whole volume's map rows.
TEST(VolumeRoute, ProgressAndDamageEndAVolumesRunAsAnImagesRun) {
    const Volume<std::uint32_t> labels = random_volume<std::uint32_t>(5, 40, 30, 4, 15);
    std::vector<std::uint64_t> told;
    ConvertOptions options;
    options.progress = [&](std::uint64_t done, std::uint64_t rows) {
        EXPECT_EQ(rows, 4u * 39);
        told.push_back(done);
        return true;
    };
    EXPECT_EQ(convert_volume(std::make_shared<MemoryVolume<std::uint32_t>>(labels), test_map(false), options).outcome,
              Outcome::converted);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), 4u * 39);
    for (const bool slices : {false, true}) {
        auto damaged = std::make_shared<MemoryVolume<std::uint32_t>>(labels);
        damaged->damage_at(2 * 40 + 5, Outcome::tiff_damaged);
        ConvertOptions o;
        o.slices = slices;
        EXPECT_EQ(convert_volume(damaged, test_map(true), o).outcome, Outcome::tiff_damaged);
    }
}

}  // namespace
}  // namespace veldr::test
