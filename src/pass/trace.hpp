// The contour decision for one output row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pass/nodata_labels.hpp"

namespace veldr {

// Writes width output pixels from two neighbouring input rows of width + 1
// indices: out[j] is 0 where row_above[j], row_above[j+1], row_below[j],
// row_below[j+1] are all one index, 255 otherwise. out must not overlap either row.
void trace_row(const std::uint8_t* row_above, const std::uint8_t* row_below, std::uint8_t* out, std::size_t width);

// BorderTracer: the decision for rows of samples of one width, with or
// without a nodata label: rows are given as bytes, samples in the machine's
// order and aligned to their size. Where nodata is kept, a block is a border
// only where it holds two different labels neither of which is nodata.
using BorderTracer = void (*)(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out,
                              std::size_t width, std::uint64_t nodata);

// The border tracer for samples of sample_bytes (1, 2, 4 or 8) bytes;
// with_nodata makes it keep the nodata label it is given.
BorderTracer border_tracer_for(std::size_t sample_bytes, bool with_nodata);

// VolumeTracer: the decision for a row of a volume's map, from two
// neighbouring rows of a slice (upper, lower) and the same two rows of the
// slice after it (next_upper, next_lower), each of width + 1 samples:
// out[j] is 0 where the 2 x 2 x 2 block of the eight samples at columns j and
// j + 1 holds one label, 255 otherwise; where nodata is kept, a border only
// where the block holds two different labels neither of which is nodata.
using VolumeTracer = void (*)(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* next_upper,
                              const std::uint8_t* next_lower, std::uint8_t* out, std::size_t width,
                              std::uint64_t nodata);

// The volume tracer for samples of sample_bytes (1, 2, 4 or 8) bytes;
// with_nodata makes it keep the nodata label it is given.
VolumeTracer volume_tracer_for(std::size_t sample_bytes, bool with_nodata);

// Decision: how a run decides its blocks: the samples' width and the nodata
// label, as the bits of one sample in the rows' own byte order.
struct Decision {
    std::size_t sample_bytes = 1;                      // sample_bytes: 1, 2, 4 or 8
    bool keeps_nodata = false;                         // keeps_nodata: a nodata label is kept
    std::uint64_t nodata = 0;                          // nodata: its bits, where kept
    BorderTracer trace = border_tracer_for(1, false);  // trace: the decision over a row
    VolumeTracer trace_volume = volume_tracer_for(1, false);  // trace_volume: the decision over a row of a volume
    Decision() = default;
    Decision(std::size_t bytes, bool keeps, std::uint64_t label)
        : sample_bytes(bytes),
          keeps_nodata(keeps),
          nodata(label),
          trace(border_tracer_for(bytes, keeps)),
          trace_volume(volume_tracer_for(bytes, keeps)) {}
    void operator()(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out, std::size_t width) const {
        trace(upper, lower, out, width, nodata);
    }
    void operator()(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* next_upper,
                    const std::uint8_t* next_lower, std::uint8_t* out, std::size_t width) const {
        trace_volume(upper, lower, next_upper, next_lower, out, width, nodata);
    }
    // others: the labels besides nodata that draw no border, where there are
    // any: each row is relabelled (relabel()) before it is decided
    std::shared_ptr<const NodataLabels> others;
    // Reads each of the others among the first samples of row as nodata, in place.
    void relabel(std::uint8_t* row, std::size_t samples) const {
        if (others) others->relabel(row, samples);
    }
};

}  // namespace veldr
