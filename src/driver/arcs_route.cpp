/*
 * Builds a chain in which rows, straight from the image or through ParallelRows, feed an ArcPass
 * that hands its arcs to the format's writer, directly or through ArcsBehind. The chain is
 * complete before the output is opened.
 */
#include "driver/arcs_route.hpp"

#include <memory>
#include <new>

#include "pass/parallel_rows.hpp"

namespace veldr {

Outcome write_arcs(Opened& image, const LabelCoding& coding, const Plan& plan, const Limits& limits, const Format& to,
                   const OutputOpener& open_output, const Progress* progress) {
    const ImageInfo& info = image.info;
    // Declared in order of dependence: destruction runs backwards, so pass goes before the writers
    // and rows it was built on.
    std::unique_ptr<ParallelRows> ahead;
    std::unique_ptr<ArcWriter> writer;
    std::unique_ptr<ArcsBehind> behind;  // behind: the writer on a worker, where the run has more than one thread
    std::unique_ptr<ArcPass> pass;
    try {
        if (plan.bands_ahead)
            ahead = ParallelRows::make(*image.bands, image.rows->stride(), info.height, limits.threads,
                                       limits.max_band_bytes);
        RowSource& rows = ahead ? *ahead : *image.rows;
        writer = to.arcs_writer(info);
        if (limits.threads > 1) behind = std::make_unique<ArcsBehind>(*writer);
        ArcWriter& to_writer = behind ? static_cast<ArcWriter&>(*behind) : *writer;
        pass = std::make_unique<ArcPass>(info.width, info.height, info.order, rows.stride(), coding, to_writer);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
    // Running out of memory above returns before this call, so no output has been opened by then.
    ByteSink* out = open_output(info);
    if (out == nullptr) return Outcome::output_refused;
    // Started directly, not through behind, and before run() can send it arcs.
    if (!writer->start(*out, info)) return writer->failure();
    pass->watch(progress);
    return pass->run(ahead ? *ahead : *image.rows);
}

}  // namespace veldr
