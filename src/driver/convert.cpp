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
#include "pass/bands.hpp"
#include "pass/parallel_rows.hpp"
#include "pass/pass.hpp"
#include "pass/reverse.hpp"

namespace veldr {

namespace {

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
};

// The rows the pass reads for image.
RowSource& rows_of(Run& run, Opened& image) {
    if (run.backwards) return *run.backwards;
    if (run.ahead) return *run.ahead;
    return *image.rows;
}

// Makes the buffers of plan for image, and its writer where the run has none
// yet; a banded plan that does not pay streams instead. Throws std::bad_alloc.
void make_run(Run& run, Plan& plan, Opened& image, const Format& to, RandomAccess* random, const Limits& limits,
              const Decision& decide, const ConvertOptions& options) {
    run.map = map_of(image.info, plan.map_order);
    run.map.bits = options.bits;
    const ImageInfo& map = run.map;
    if (!run.writer) {
        run.writer = to.writer(map, map_request(options), limits.threads);
        run.page = std::make_unique<PageSink>(*run.writer);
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

    // Opens page and readies its run: the image, its plan and, where run is
    // given, its buffers. converted, or why the page cannot be converted.
    // Throws std::bad_alloc.
    Outcome open(std::uint32_t page, Opened& image, Plan& plan, Run* run) const;
    // Checks every page past the first as the first was, counting the map's
    // rows, before the output is touched. Throws std::bad_alloc.
    Outcome check_the_rest(const Run& run);
};

Outcome Pages::open(std::uint32_t page, Opened& image, Plan& plan, Run* run) const {
    image = from.open(Input{in, random, size, page, places}, limits);
    if (options.found) {
        options.found->pages = image.info.pages;
        options.found->bits = image.info.bits;
    }
    if (image.refusal != Outcome::converted) return image.refusal;
    const Outcome refused = check_options(options, to.traits, image.info);
    if (refused != Outcome::converted) return refused;
    // A file's own georeferencing wins over a world file beside it, as GDAL reads them.
    if (options.georef && !image.info.georef && beside) image.info.georef = beside();
    if (!options.georef) image.info.georef.reset();
    plan = plan_run(image, to.traits, random != nullptr, size, ends, limits);
    if (plan.refusal != Outcome::converted) return plan.refusal;
    // Bands write a whole file: a page among others streams.
    if (image.info.pages > 1 && !options.page && plan.route == Route::banded) plan.route = Route::streamed;
    if (run != nullptr && plan.route != Route::labels) {
        const Decision decide = decision_of(options, image);
        make_run(*run, plan, image, to, random, limits, decide, options);
    }
    return Outcome::converted;
}

Outcome Pages::check_the_rest(const Run& run) {
    rows = run.map.height;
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
Outcome write_pages(const Pages& pages, Opened& image, Plan& plan, Run& run, const Progress* progress) {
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
            if (!run.writer->next_page(run.map)) return Outcome::write_failed;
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

}  // namespace

Outcome convert(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                const OutputOpener& open_output, const Format& to, RandomAccess* random, const ConvertOptions& options,
                const Ends& ends, const Beside& beside) {
    const Progress* progress = options.progress ? &options.progress : nullptr;
    if (!to.written()) return to.not_written;
    Limits run_limits = limits;
    run_limits.map_compresses = to.traits.compresses;
    const Format& from = format_of_input(in);
    if (from.open == nullptr) return from.not_read;
    std::vector<std::uint64_t> places;
    Pages pages{in, input_size, random, from, to, options, ends, beside, run_limits, &places};
    Opened image;
    Run run;
    Plan plan;
    try {
        const Outcome opened = pages.open(first_page(options), image, plan, &run);
        if (opened != Outcome::converted) return opened;
        if (!options.page) pages.count = image.info.pages;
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
    const Outcome written = write_pages(pages, image, plan, run, progress);
    return written == Outcome::write_failed ? run.writer->failure() : written;
}

}  // namespace veldr
