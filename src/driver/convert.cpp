#include "driver/convert.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "core/stored_rows.hpp"
#include "driver/label_route.hpp"
#include "driver/mapped_file.hpp"
#include "driver/options.hpp"
#include "driver/paged_volume.hpp"
#include "pass/bands.hpp"
#include "pass/parallel_rows.hpp"
#include "pass/pass.hpp"
#include "pass/reverse.hpp"
#include "pass/volume_pass.hpp"

namespace veldr {

namespace {

// The plan of a volume's map: its rows made in the order they come, the
// cursors read ahead of the pass where there are threads for it.
Plan plan_volume(const Opened& image, const WriterTraits& traits, const Limits& limits) {
    Plan plan;
    plan.route = Route::volume;
    const ImageInfo& info = image.info;
    if (info.depth < 2 || (!traits.empty_ok && (info.width < 2 || info.height < 2))) {
        plan.refusal = Outcome::empty_map;
        return plan;
    }
    plan.map_order = info.order;
    if (info.order == RowOrder::bottom_first && !traits.any_row_order) plan.refusal = Outcome::volume_bottom_up;
    plan.read_ahead = limits.threads > 1;
    return plan;
}

// A run that hands the labels to a pass of their own streams them as they
// come, the pass working behind the reading on threads of its own; their
// decoding goes ahead, in bands where the image has them.
Plan plan_labels(const Opened& image, bool input_random, const Ends& ends, const Limits& limits) {
    Plan plan;
    plan.route = Route::labels;
    plan.map_order = image.info.order;
    plan.stored_in_bands = limits.threads > 1 && image.stored && input_random && ends.input_fd >= 0;
    plan.bands_ahead = limits.threads > 1 && image.bands != nullptr;
    return plan;
}

}  // namespace

Plan plan_run(const Opened& image, const WriterTraits& traits, bool input_random,
              std::optional<std::uint64_t> input_size, const Ends& ends, const Limits& limits) {
    if (image.volume) return plan_volume(image, traits, limits);
    Plan plan;
    const ImageInfo& info = image.info;
    if (!traits.empty_ok && (info.width < 2 || info.height < 2)) {
        plan.refusal = Outcome::empty_map;
        return plan;
    }
    plan.map_order = info.order;
    if (traits.takes != Takes::map_rows) return plan_labels(image, input_random, ends, limits);
    if (info.order == RowOrder::bottom_first && !traits.any_row_order) {
        plan.map_order = RowOrder::top_first;
        if (image.stored && input_random) {
            plan.route = Route::backwards;
        } else if (std::uint64_t{info.width - 1} * (info.height - 1) > limits.max_turned_pixels) {
            plan.refusal = Outcome::too_large_to_turn;
            return plan;
        } else {
            plan.route = Route::turned;
        }
    } else if (traits.fixed_rows != nullptr && ends.output_is_new_file && limits.threads > 1 &&
               ((image.stored && ends.input_fd >= 0) || image.decodes)) {
        // Decoded rows take bands too: the map is written by several threads
        // however its rows come, and rows decoded in bands on several threads.
        plan.route = Route::banded;
    }
    // Decoding, or compressing the map, is the slow part: reading a file then goes a block ahead, on a worker.
    plan.read_ahead = limits.threads > 1 && input_size.has_value() && (image.decodes || traits.compresses);
    // A stream of rows that decode in bands decodes on several threads; a
    // stream read from the end or turned over wants its rows another way.
    plan.bands_ahead =
        limits.threads > 1 && image.bands != nullptr && (plan.route == Route::streamed || plan.route == Route::banded);
    return plan;
}

std::optional<std::uint64_t> nodata_bits(std::int64_t value, const ImageInfo& info, bool swapped) {
    const unsigned bits = info.bits;
    const std::int64_t low = info.is_signed ? -(std::int64_t{1} << (bits - 1)) : 0;
    const std::int64_t high = info.is_signed ? (std::int64_t{1} << (bits - 1)) - 1
                                             : static_cast<std::int64_t>((std::uint64_t{1} << bits) - 1);
    if (bits >= 64 || value < low || value > high) return std::nullopt;
    const std::size_t bytes = delivered_sample_bytes(info);
    std::uint64_t pattern = static_cast<std::uint64_t>(value);
    if (bytes < 8) pattern &= (std::uint64_t{1} << (8 * bytes)) - 1;
    if (!swapped) return pattern;
    std::uint64_t turned = 0;
    for (std::size_t i = 0; i < bytes; ++i) turned |= ((pattern >> (8 * i)) & 0xff) << (8 * (bytes - 1 - i));
    return turned;
}

std::optional<std::int64_t> declared_label(const std::optional<std::string>& declared) {
    if (!declared) return std::nullopt;
    const char* text = declared->c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    while (end != nullptr && std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Within the widest samples read, so the conversion below is exact.
    const bool whole =
        end != text && *end == '\0' && errno == 0 && std::abs(value) <= 0x1p62 && value == std::floor(value);
    if (!whole) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

namespace {

// PageSink: the rows of one page of a map, handed to the writer; only the
// last page's end ends the file.
class PageSink final : public RowSink {
public:
    explicit PageSink(MapWriter& writer) : writer_(writer) {}
    // The page is the file's last.
    void set_last(bool last) { last_ = last; }
    std::uint8_t* row() override { return writer_.row(); }
    void put() override { writer_.put(); }
    bool ok() const override { return writer_.ok(); }
    bool finish() override { return last_ ? writer_.finish() : writer_.ok(); }

private:
    MapWriter& writer_;  // writer_: the map's writer
    bool last_ = true;   // last_: see set_last()
};

// The buffers of a run, all made before the output is opened.
struct Run {
    ImageInfo map;                          // map: the description the writer is made from
    std::unique_ptr<MapWriter> writer;      // writer: the map in its format
    std::unique_ptr<PageSink> page;         // page: the writer, as the rows of one page reach it
    std::unique_ptr<FixedRows> layout;      // layout: where the banded route puts the map's rows
    std::unique_ptr<BandPlan> bands;        // bands: the banded route's threads and buffers
    std::unique_ptr<RowSource> backwards;   // backwards: the stored rows read from the end
    std::unique_ptr<ParallelRows> ahead;    // ahead: the streamed rows decoded in bands on several threads
    std::unique_ptr<RowPass> pass;          // pass: the row pass's blocks
    std::unique_ptr<ReversingSink> turned;  // turned: the map held to be turned over
    std::unique_ptr<RowSource> cursors[2];  // cursors: a volume's rows from its first slice and from its second
    std::unique_ptr<VolumePass> volume;     // volume: the volume pass's blocks
};

// Makes the writer of a map of slices slices: a volume of them where the
// format takes volumes, a stack of pages otherwise. Throws std::bad_alloc.
void make_writer(Run& run, std::uint32_t slices, const Format& to, const Limits& limits,
                 const ConvertOptions& options) {
    if (to.traits.volumes)
        run.map.depth = slices;
    else
        run.map.pages = slices;
    run.writer = to.writer(run.map, map_request(options), limits.threads);
    run.page = std::make_unique<PageSink>(*run.writer);
}

// Makes the buffers of a volume's run: its writer, its two cursors, the
// pass. Throws std::bad_alloc, where a cursor cannot be had too.
void make_volume_run(Run& run, const Plan& plan, Opened& image, const Format& to, const Limits& limits,
                     const Decision& decide, const ConvertOptions& options) {
    const ImageInfo& info = image.info;
    run.map = map_of(info, plan.map_order);
    run.map.bits = options.bits;
    make_writer(run, info.depth - 1, to, limits, options);
    for (std::uint32_t k = 0; k < 2; ++k) {
        run.cursors[k] = image.volume->from_slice(k);
        if (!run.cursors[k]) throw std::bad_alloc();
    }
    run.volume = std::make_unique<VolumePass>(run.map.width, info.height, info.depth, run.cursors[0]->stride(),
                                              plan.read_ahead, decide);
}

// The rows the pass reads for image.
RowSource& rows_of(Run& run, Opened& image) {
    if (run.backwards) return *run.backwards;
    if (run.ahead) return *run.ahead;
    return *image.rows;
}

// Makes the buffers of plan for image, and its writer where the run has none
// yet, of a map of slices slices (those of a volume converted slice by
// slice, else 1); a banded plan that does not pay streams instead. Throws std::bad_alloc.
void make_run(Run& run, Plan& plan, Opened& image, const Format& to, RandomAccess* random, const Limits& limits,
              const Decision& decide, const ConvertOptions& options, std::uint32_t slices) {
    if (plan.route == Route::volume) return make_volume_run(run, plan, image, to, limits, decide, options);
    const ImageInfo description = run.map;
    run.map = map_of(image.info, plan.map_order);
    run.map.bits = options.bits;
    const ImageInfo& map = run.map;
    if (!run.writer) {
        make_writer(run, slices, to, limits, options);
    } else {
        run.map.depth = description.depth;
        run.map.pages = description.pages;
    }
    run.bands.reset();
    run.backwards.reset();
    run.ahead.reset();
    run.turned.reset();
    if (plan.route == Route::banded && has_band_outputs) {
        BandInput input;
        if (image.stored) {
            input.layout = *image.stored;
        } else {
            const std::uint64_t stride = image.rows->stride();
            input.layout = StoredLayout{0, stride, stride, image.info.height};
            input.bands = image.bands;
            input.rows = image.rows.get();
        }
        // Threads that decode their own bands gain beyond the threads that only move rows.
        const unsigned threads =
            input.bands != nullptr ? std::max(limits.threads, limits.decoding_threads) : limits.threads;
        run.layout = to.traits.fixed_rows(map);
        BandSizes sizes;
        sizes.guard_mappings = install_bus_error_handler;
        run.bands = std::make_unique<BandPlan>(input, *run.layout, threads, sizes, decide);
        if (!run.bands->empty()) return;
        run.bands.reset();
    }
    if (plan.route == Route::banded) plan.route = Route::streamed;
    if (plan.route == Route::backwards) run.backwards = std::make_unique<BackwardStoredRows>(*random, *image.stored);
    if (plan.route == Route::streamed && plan.bands_ahead)
        run.ahead = ParallelRows::make(*image.bands, image.rows->stride(), image.info.height, limits.threads,
                                       limits.max_band_bytes);
    RowSource& rows = rows_of(run, image);
    // Rows decoded ahead by workers need no reading ahead besides.
    const bool read_ahead = plan.read_ahead && !run.ahead;
    run.pass = std::make_unique<RowPass>(map.width, map.height, rows.stride(), read_ahead, decide);
    if (plan.route == Route::turned) run.turned = std::make_unique<ReversingSink>(*run.page, map.width, map.height);
}

// How the blocks of a page are decided: its samples' width and the labels
// that draw no border, as its rows deliver them, checked by check_options().
Decision decision_of(const ConvertOptions& options, const Opened& image) {
    const std::vector<std::int64_t> labels = nodata_labels(options, image.info);
    std::vector<std::uint64_t> bits;
    for (std::int64_t label : labels) bits.push_back(nodata_bits(label, image.info, image.swapped).value_or(0));
    const std::size_t bytes = delivered_sample_bytes(image.info);
    Decision decide(bytes, !bits.empty(), bits.empty() ? 0 : bits.front());
    if (bits.size() > 1)
        decide.others = std::make_shared<const NodataLabels>(bytes, bits.front(),
                                                             std::vector<std::uint64_t>(bits.begin() + 1, bits.end()));
    return decide;
}

// Pages: the input's pages as one run opens them, each in its turn.
struct Pages {
    Reader& in;                          // in: the input, positioned at its first byte
    std::optional<std::uint64_t> size;   // size: its length, where known
    RandomAccess* random;                // random: the input at any offset, where it is a file or memory
    const Format& from;                  // from: the input's format
    const Format& to;                    // to: the map's format
    const ConvertOptions& options;       // options: the run's options
    const Ends& ends;                    // ends: the run's two files, as the plan needs them
    const Beside& beside;                // beside: what a file beside the input says of its place, where set
    const Limits& limits;                // limits: the run's limits
    std::vector<std::uint64_t>* places;  // places: where the pages begin, as the first opening found them
    std::uint32_t count = 1;             // count: the pages the map holds
    std::uint64_t rows = 0;              // rows: the map rows of them all
    // sliced: the volume converted slice by slice, its slices the pages,
    // once the first opening found one; volume: that opening, its rows let go
    std::shared_ptr<VolumeRows> sliced{};
    Opened volume{};
    std::unique_ptr<RowSource> slice_rows{};  // slice_rows: the rows of every slice in turn, from the first on
    bool decodes_ahead = false;  // decodes_ahead: a stack read as a volume decodes its pages ahead on threads

    // Opens page and readies its run: the image, its plan and, where run is
    // given, its buffers. converted, or why the page cannot be converted.
    // Throws std::bad_alloc.
    Outcome open(std::uint32_t page, Opened& image, Plan& plan, Run* run);
    // Checks every page past the first as the first was, counting the map's
    // rows, before the output is touched. Throws std::bad_alloc.
    Outcome check_the_rest(const Run& run);

private:
    // Opens page of the file, or where it is converted slice by slice, its slice page.
    Outcome open_page(std::uint32_t page, Opened& image);
    // Makes image, the first page of a stack, the volume of all its pages,
    // once every page is found of its size and samples. Throws std::bad_alloc.
    Outcome read_as_volume(Opened& image);
    // Starts converting the volume image slice by slice, image its first slice. Throws std::bad_alloc.
    void slice(Opened& image);
    // The slice of the volume converted slice by slice, as an image of its own.
    Opened slice_of(std::uint32_t slice);
};

// SliceRows: the rows of one slice of a volume, height rows of the rows of
// every slice in turn, so that one reading of the volume serves them all;
// only the last slice's end ends them.
class SliceRows final : public RowSource {
public:
    SliceRows(RowSource& rows, bool last) : rows_(rows), last_(last) {}
    std::size_t stride() const override { return rows_.stride(); }
    void fill(std::uint8_t* dst, std::size_t count) override { rows_.fill(dst, count); }
    void finish() override {
        if (last_) rows_.finish();
    }
    Outcome status() const override { return rows_.status(); }

private:
    RowSource& rows_;  // rows_: every slice's rows
    bool last_;        // last_: the slice is the volume's last
};

Opened Pages::slice_of(std::uint32_t slice) {
    Opened o;
    o.info = volume.info;
    o.info.depth = 1;
    o.swapped = volume.swapped;
    o.decodes = volume.decodes;
    o.rows = std::make_unique<SliceRows>(*slice_rows, slice + 1 == count);
    return o;
}

void Pages::slice(Opened& image) {
    sliced = image.volume;
    count = image.info.depth;
    slice_rows = sliced->from_slice(0);
    if (!slice_rows) throw std::bad_alloc();
    volume = std::move(image);
    volume.bands = nullptr;
    volume.stored.reset();
    volume.rows.reset();
    image = slice_of(0);
}

Outcome Pages::read_as_volume(Opened& image) {
    const ImageInfo first = image.info;
    // A stack of one page is a volume of one slice, whose map is empty.
    if (first.pages < 2) return Outcome::empty_map;
    // Pages are opened again as the cursors reach them: a stream cannot give them twice.
    if (random == nullptr) return Outcome::read_failed;
    const PageOpener open_page = [this](std::uint32_t page, Reader& stream) {
        return from.open(Input{stream, random, size, page, places}, limits);
    };
    for (std::uint32_t p = 1; p < first.pages; ++p) {
        OffsetSource source(*random);
        Reader stream(source);
        const Opened other = open_page(p, stream);
        if (other.refusal != Outcome::converted) return other.refusal;
        const ImageInfo& info = other.info;
        if (info.width != first.width || info.height != first.height || info.bits != first.bits ||
            info.is_signed != first.is_signed || info.order != first.order || other.swapped != image.swapped) {
            if (options.found) options.found->page = p + 1;
            return Outcome::volume_pages_differ;
        }
    }
    // Each cursor decodes on half the threads, and holds half the bands' memory.
    const unsigned threads = std::max(1u, std::max(limits.threads, limits.decoding_threads) / 2);
    const auto paged = std::make_shared<PagedVolume>(*random, open_page, first, image.rows->stride(), threads,
                                                     limits.max_band_bytes / 2);
    decodes_ahead = paged->decodes_ahead();
    image.volume = paged;
    image.info.depth = first.pages;
    image.info.pages = 1;
    // The first page's own rows are read again by a cursor.
    image.bands = nullptr;
    image.stored.reset();
    image.rows.reset();
    return Outcome::converted;
}

Outcome Pages::open_page(std::uint32_t page, Opened& image) {
    if (sliced) {
        image = slice_of(page);
        return Outcome::converted;
    }
    image = from.open(Input{in, random, size, page, places}, limits);
    if (options.found) {
        options.found->pages = image.info.pages;
        options.found->bits = image.info.bits;
    }
    return image.refusal;
}

Outcome Pages::open(std::uint32_t page, Opened& image, Plan& plan, Run* run) {
    const Outcome opened = open_page(page, image);
    if (opened != Outcome::converted) return opened;
    const Outcome refused = check_options(options, to.traits, image.info);
    if (refused != Outcome::converted) return refused;
    if (options.volume) {
        const Outcome whole = read_as_volume(image);
        if (whole != Outcome::converted) return whole;
    } else if (options.slices && image.volume && image.info.depth > 1) {
        slice(image);
    }
    // A file's own georeferencing wins over a world file beside it, as GDAL reads them.
    if (options.georef && !image.info.georef && beside) image.info.georef = beside();
    if (!options.georef) image.info.georef.reset();
    plan = plan_run(image, to.traits, random != nullptr, size, ends, limits);
    if (plan.refusal != Outcome::converted) return plan.refusal;
    // Bands write a whole file: a page among others streams.
    const bool among_others = (image.info.pages > 1 && !options.page) || sliced;
    if (among_others && plan.route == Route::banded) plan.route = Route::streamed;
    // A stack's cursors that decode their pages ahead need no reading ahead besides.
    if (decodes_ahead) plan.read_ahead = false;
    if (run != nullptr && plan.route != Route::labels) {
        const Decision decide = decision_of(options, image);
        // The writer hears of every page the map will hold: a TIFF's choice of 64-bit offsets weighs them all.
        const std::uint32_t slices = sliced ? count : options.page ? 1 : image.info.pages;
        make_run(*run, plan, image, to, random, limits, decide, options, slices);
    }
    return Outcome::converted;
}

Outcome Pages::check_the_rest(const Run& run) {
    if (run.volume) {
        rows = run.volume->map_rows();
        return Outcome::converted;
    }
    rows = run.map.height;
    // The slices of a volume are of one size, checked as the volume was opened.
    if (sliced) {
        rows *= count;
        return Outcome::converted;
    }
    for (std::uint32_t p = 1; p < count; ++p) {
        Opened image;
        Plan plan;
        const Outcome checked = open(p, image, plan, nullptr);
        if (checked != Outcome::converted) return checked;
        rows += image.info.height - 1;
    }
    return Outcome::converted;
}

// The worse of two outcomes of pages of one map: a warning stays once given.
Outcome worse(Outcome so_far, Outcome page) {
    return kind(so_far) == OutcomeKind::converted ? page : so_far;
}

// Writes the map of every page, the first opened already, each after the
// one before. The rows of a stack are told as the rows of all its pages.
Outcome write_pages(Pages& pages, Opened& image, Plan& plan, Run& run, const Progress* progress) {
    std::uint64_t rows_before = 0;
    const Progress stack_progress = [&](std::uint64_t done, std::uint64_t) {
        return (*progress)(rows_before + done, pages.rows);
    };
    const Progress* told = progress != nullptr && pages.count > 1 ? &stack_progress : progress;
    Outcome outcome = Outcome::converted;
    for (std::uint32_t p = 0; p < pages.count; ++p) {
        if (p > 0) {
            // The threads decoding the page before end before its image is replaced.
            run.ahead.reset();
            try {
                const Outcome opened = pages.open(p, image, plan, &run);
                if (opened != Outcome::converted) return opened;
            } catch (const std::bad_alloc&) {
                return Outcome::out_of_memory;
            }
            // A volume's slices go into one image where the map's format takes volumes.
            if (!pages.to.traits.volumes && !run.writer->next_page(run.map)) return Outcome::write_failed;
        }
        run.page->set_last(p + 1 == pages.count);
        RowSource& rows = rows_of(run, image);
        run.pass->watch(told);
        const Outcome page_outcome = run.pass->run(rows, run.turned ? static_cast<RowSink&>(*run.turned) : *run.page);
        if (!output_complete(page_outcome)) return page_outcome;
        outcome = worse(outcome, page_outcome);
        rows_before += run.map.height;
    }
    return outcome;
}

// Writes the map of a volume, slice after slice: the pages of a stack where
// the map's format takes no volumes.
Outcome write_volume(Run& run, const Format& to, const Progress* progress) {
    run.volume->watch(progress);
    const VolumePass::NextSlice next_page = [&](std::uint32_t) { return run.writer->next_page(run.map); };
    return run.volume->run(*run.cursors[0], *run.cursors[1], *run.writer,
                           to.traits.volumes ? VolumePass::NextSlice() : next_page);
}

}  // namespace

Outcome convert(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                const OutputOpener& open_output, const Format& to, RandomAccess* random, const ConvertOptions& options,
                const Ends& ends, const Beside& beside, const Format* input_format) {
    const Progress* progress = options.progress ? &options.progress : nullptr;
    if (!to.written()) return to.not_written;
    Limits run_limits = limits;
    run_limits.map_compresses = to.traits.compresses;
    const Format& from = input_format != nullptr ? *input_format : format_of_input(in);
    if (from.open == nullptr) return from.not_read;
    std::vector<std::uint64_t> places;
    Pages pages{in, input_size, random, from, to, options, ends, beside, run_limits, &places};
    Opened image;
    Run run;
    Plan plan;
    try {
        const Outcome opened = pages.open(first_page(options), image, plan, &run);
        if (opened != Outcome::converted) return opened;
        if (!options.page && !pages.sliced) pages.count = image.info.pages;
        const Outcome checked = pages.check_the_rest(run);
        if (checked != Outcome::converted) return checked;
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }

    if (plan.route == Route::labels) {
        const std::optional<std::int64_t> label = nodata_label(options, image.info);
        LabelSamples samples = label_samples(image.info, image.swapped, label);
        const std::vector<std::int64_t> labels = nodata_labels(options, image.info);
        samples.more_nodata.assign(labels.begin() + (label ? 1 : 0), labels.end());
        std::sort(samples.more_nodata.begin(), samples.more_nodata.end());
        return convert_labels(image, samples, plan, run_limits, to, random, open_output, progress);
    }
    ByteSink* out = open_output(run.map);
    if (out == nullptr) return Outcome::output_refused;
    // The output may have stopped being a file since the run was planned.
    if (to.traits.needs_seek && !out->seekable()) return to.needs_file;
    if (run.bands) {
        const std::unique_ptr<BandOutput> banded = band_output(*out);
        return run.bands->run(random, *banded, progress);
    }
    if (!run.writer->start(*out)) return run.writer->failure();
    const Outcome written =
        run.volume ? write_volume(run, to, progress) : write_pages(pages, image, plan, run, progress);
    return written == Outcome::write_failed ? run.writer->failure() : written;
}

}  // namespace veldr
