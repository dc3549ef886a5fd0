// The route of a run whose writer takes arcs: the label rows streamed into
// the arc tracer, each arc handed to the format's writer as it is finished.
#pragma once

#include "core/format.hpp"
#include "core/limits.hpp"
#include "driver/convert.hpp"
#include "pass/arcs.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// Converts the image opened, whose labels read as coding says, into the
// arcs of the format to: the writer and the pass made, then the output
// opened through open_output, the rows traced. Returns converted, or the
// refusal or failure that ended the run.
Outcome write_arcs(Opened& image, const LabelCoding& coding, const Plan& plan, const Limits& limits, const Format& to,
                   const OutputOpener& open_output, const Progress* progress);

}  // namespace veldr
