#include "driver/convert.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "core/stored_rows.hpp"
#include "pass/bands.hpp"
#include "pass/pass.hpp"
#include "pass/reverse.hpp"

namespace veldr {

Plan plan_run(const Opened& image, const WriterTraits& traits, bool input_random,
              std::optional<std::uint64_t> input_size, const Ends& ends, const Limits& limits) {
    Plan plan;
    const ImageInfo& info = image.info;
    if (!traits.empty_ok && (info.width < 2 || info.height < 2)) {
        plan.refusal = Outcome::empty_map;
        return plan;
    }
    plan.map_order = info.order;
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
    } else if (traits.fixed_rows && ends.output_is_new_file && limits.threads > 1 &&
               ((image.stored && ends.input_fd >= 0) || image.decodes)) {
        // Decoded rows take bands too: the map is written by several threads
        // however its rows come, and rows decoded in bands on several threads.
        plan.route = Route::banded;
    }
    // Decoding, or compressing the map, is the slow part: reading a file then takes a thread of its own.
    plan.read_ahead = limits.threads > 1 && input_size.has_value() && (image.decodes || traits.compresses);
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

namespace {

// The buffers of a run, all made before the output is opened.
struct Run {
    ImageInfo map;                          // map: the description the writer is made from
    std::unique_ptr<MapWriter> writer;      // writer: the map in its format
    std::unique_ptr<BandPlan> bands;        // bands: the banded route's threads and buffers
    std::unique_ptr<RowSource> backwards;   // backwards: the stored rows read from the end
    std::unique_ptr<RowPass> pass;          // pass: the row pass's blocks
    std::unique_ptr<ReversingSink> turned;  // turned: the map held to be turned over
};

// Makes the buffers of plan for image; a banded plan that does not pay streams instead. Throws std::bad_alloc.
void make_run(Run& run, Plan& plan, Opened& image, const Format& to, RandomAccess* random, const Limits& limits,
              const Decision& decide) {
    run.map = map_of(image.info, plan.map_order);
    const ImageInfo& map = run.map;
    run.writer = to.writer(map, limits.threads);
    if (plan.route == Route::banded) {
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
        run.bands = std::make_unique<BandPlan>(input, *run.writer->fixed_rows(), threads, BandSizes{}, decide);
        if (!run.bands->empty()) return;
        run.bands.reset();
        plan.route = Route::streamed;
    }
    if (plan.route == Route::backwards) run.backwards = std::make_unique<BackwardStoredRows>(*random, *image.stored);
    RowSource& rows = run.backwards ? *run.backwards : *image.rows;
    run.pass = std::make_unique<RowPass>(map.width, map.height, rows.stride(), plan.read_ahead, decide);
    if (plan.route == Route::turned) run.turned = std::make_unique<ReversingSink>(*run.writer, map.width, map.height);
}

}  // namespace

Outcome convert(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                const OutputOpener& open_output, const Format& to, RandomAccess* random,
                const ConvertSettings& options) {
    const Ends& ends = options.ends;
    const Progress* progress = options.progress;
    if (to.writer == nullptr) return to.not_written;
    Limits run_limits = limits;
    run_limits.map_compresses = to.traits.compresses;
    const Format& from = format_of_input(in);
    if (from.open == nullptr) return from.not_read;
    Opened image;
    Run run;
    Plan plan;
    try {
        image = from.open(Input{in, random, input_size}, run_limits);
        if (image.refusal != Outcome::converted) return image.refusal;
        std::optional<std::uint64_t> nodata;
        if (options.nodata) {
            nodata = nodata_bits(*options.nodata, image.info, image.swapped);
            if (!nodata) return Outcome::nodata_out_of_range;
        }
        plan = plan_run(image, to.traits, random != nullptr, input_size, ends, run_limits);
        if (plan.refusal != Outcome::converted) return plan.refusal;
        const Decision decide(delivered_sample_bytes(image.info), nodata.has_value(), nodata.value_or(0));
        make_run(run, plan, image, to, random, run_limits, decide);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }

    ByteSink* out = open_output(run.map);
    if (out == nullptr) return Outcome::output_refused;
    // The output may have stopped being a file since the run was planned.
    if (to.traits.needs_seek && !out->seekable()) return to.needs_file;
    if (run.bands) return run.bands->run(ends.input_fd, *out, progress);
    if (!run.writer->start(*out)) return Outcome::write_failed;
    RowSource& rows = run.backwards ? *run.backwards : *image.rows;
    run.pass->watch(progress);
    return run.pass->run(rows, run.turned ? static_cast<RowSink&>(*run.turned) : *run.writer);
}

}  // namespace veldr
