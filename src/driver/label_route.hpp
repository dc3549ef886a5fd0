// The route of a run whose writer takes what a pass over the labels finds
// (the pairs of labels that meet) rather than the map's rows: the rows
// streamed into the pass, what it finds handed to the format's writer.
#pragma once

#include <memory>

#include "core/format.hpp"
#include "core/limits.hpp"
#include "core/vectors.hpp"
#include "driver/convert.hpp"
#include "pass/parallel_rows.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// LabelRows: the rows a pass over the labels reads: the image's own, or the
// same decoded ahead in bands on several threads where the plan says so.
class LabelRows {
public:
    // The rows of image as plan reads them. Throws std::bad_alloc.
    LabelRows(Opened& image, const Plan& plan, const Limits& limits);
    RowSource& rows() { return ahead_ ? *ahead_ : *image_.rows; }

private:
    Opened& image_;                        // image_: the image opened
    std::unique_ptr<ParallelRows> ahead_;  // ahead_: its rows decoded ahead, where they are
};

// Converts the image opened, whose labels read as samples say, into the
// output of the format to, whose traits take what a pass over the labels
// finds: every buffer made, then the output opened through open_output, the
// rows passed, the writer given what the pass found. random is the input at
// any offset, where the plan reads stored rows there. Returns converted, or
// the refusal or failure that ended the run.
Outcome convert_labels(Opened& image, const LabelSamples& samples, const Plan& plan, const Limits& limits,
                       const Format& to, RandomAccess* random, const OutputOpener& open_output,
                       const Progress* progress);

}  // namespace veldr
