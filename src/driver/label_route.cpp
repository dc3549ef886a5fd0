/*
 * Runs the conversions that write findings about labels, pairs or arcs, in place of a map.
 * convert_labels() chooses by what the format's writer takes. Both routes first build their rows,
 * pass and writer, then open the output, start the writer and send the rows through the pass, so a
 * shortage of memory while building leaves the output unopened.
 */
#include "driver/label_route.hpp"

#include <new>
#include <vector>

#include "pass/adjacency.hpp"
#include "pass/arcs.hpp"

namespace veldr {

LabelRows::LabelRows(Opened& image, const Plan& plan, const Limits& limits) : image_(image) {
    // A plan with bands_ahead set must come with an image that has bands, as they are dereferenced
    // here.
    if (plan.bands_ahead)
        ahead_ = ParallelRows::make(*image.bands, image.rows->stride(), image.info.height, limits.threads,
                                    limits.max_band_bytes);
}

namespace {

// The pairs of labels that meet, counted on the run's threads, then written.
Outcome write_pairs(Opened& image, const LabelSamples& samples, const Plan& plan, const Limits& limits,
                    const Format& to, RandomAccess* random, const OutputOpener& open_output, const Progress* progress) {
    // Both are needed: the plan's choice and an input readable at offsets. Otherwise the rows come
    // in order through LabelRows; in bands, rows stays null.
    const bool in_bands = plan.stored_in_bands && random != nullptr;
    std::unique_ptr<LabelRows> rows;
    std::unique_ptr<PairPass> pass;
    std::unique_ptr<PairWriter> writer;
    try {
        std::size_t stride = 0;
        if (in_bands) {
            // The pass must be given the stride of the rows it will read: the stored ones here,
            // the delivered ones below.
            stride = static_cast<std::size_t>(image.stored->stride);
        } else {
            rows = std::make_unique<LabelRows>(image, plan, limits);
            stride = rows->rows().stride();
        }
        pass = std::make_unique<PairPass>(samples, image.info.width, image.info.height, stride, limits.threads);
        writer = to.pairs_writer(image.info);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
    ByteSink* out = open_output(image.info);
    if (out == nullptr) return Outcome::output_refused;
    if (!writer->start(*out, image.info)) return writer->failure();
    pass->watch(progress);
    const Outcome counted = in_bands ? pass->run(*random, *image.stored) : pass->run(rows->rows());
    // Pairs are written only after an outcome that output_complete() accepts, and that outcome is
    // returned at the end, so what it reports is kept.
    if (!output_complete(counted)) return counted;
    std::vector<LabelPair> pairs;
    // The list is built from the finished count, so memory can still run out here, with the output
    // already open.
    try {
        pairs = pass->pairs();
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
    if (!writer->put(pairs.data(), pairs.size()) || !writer->finish()) return writer->failure();
    return counted;
}

// The arcs between the labels, traced as the rows pass and written as each
// is finished, behind the tracing where the run has a thread to spare.
Outcome write_arcs(Opened& image, const LabelSamples& samples, const Plan& plan, const Limits& limits,
                   const Format& to, const OutputOpener& open_output, const Progress* progress) {
    const ImageInfo& info = image.info;
    // The order matters on the way out: the pass goes first, then the wrapper it may write to,
    // then the writer beneath.
    std::unique_ptr<LabelRows> rows;
    std::unique_ptr<ArcWriter> writer;
    std::unique_ptr<ArcsBehind> behind;
    std::unique_ptr<ArcPass> pass;
    try {
        rows = std::make_unique<LabelRows>(image, plan, limits);
        writer = to.arcs_writer(info);
        if (limits.threads > 1) behind = std::make_unique<ArcsBehind>(*writer);
        // With one thread the pass writes straight to the writer. With more it writes to the
        // wrapper, while start() and failure() still go to the writer itself.
        ArcWriter& arcs = behind ? static_cast<ArcWriter&>(*behind) : *writer;
        pass = std::make_unique<ArcPass>(info.width, info.height, info.order, rows->rows().stride(), samples, arcs);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
    ByteSink* out = open_output(info);
    if (out == nullptr) return Outcome::output_refused;
    if (!writer->start(*out, info)) return writer->failure();
    pass->watch(progress);
    // Unlike the pairs, nothing is put or finished here: the pass has held the writer since it was
    // built, and its outcome is the run's.
    return pass->run(rows->rows());
}

}  // namespace

Outcome convert_labels(Opened& image, const LabelSamples& samples, const Plan& plan, const Limits& limits,
                       const Format& to, RandomAccess* random, const OutputOpener& open_output,
                       const Progress* progress) {
    switch (to.traits.takes) {
        case Takes::label_pairs: return write_pairs(image, samples, plan, limits, to, random, open_output, progress);
        case Takes::arcs: return write_arcs(image, samples, plan, limits, to, open_output, progress);
        // Map rows do not belong to this route, so the format's own not_written outcome is
        // returned.
        case Takes::map_rows: break;
    }
    return to.not_written;
}

}  // namespace veldr
