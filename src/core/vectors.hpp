// What a pass over labels hands a writer that takes no map rows: the pairs
// of labels that meet, and how the labels are read from the rows they come in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/image.hpp"
#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// LabelPair (the public header's): two labels that meet, a < b, with the
// pixel edges they share and the 2 x 2 blocks that hold both.

// LabelSamples: how the labels of the rows a source delivers are read as
// whole numbers.
struct LabelSamples {
    std::size_t bytes = 1;               // bytes: of one delivered sample: 1, 2, 4 or 8
    bool is_signed = false;              // is_signed: samples are two's complement integers
    bool swapped = false;                // swapped: samples come in the other byte order than the machine's
    std::optional<std::int64_t> nodata;  // nodata: the label that meets nothing, where there is one
    // more_nodata: more labels that meet nothing, in order, each once
    std::vector<std::int64_t> more_nodata;
    // Whether v is one of the labels that meet nothing.
    bool ignored(std::int64_t v) const {
        return (nodata && v == *nodata) ||
               (!more_nodata.empty() && std::binary_search(more_nodata.begin(), more_nodata.end(), v));
    }
};

// The labels of the rows of an image so described, delivered as its source
// delivers them.
inline LabelSamples label_samples(const ImageInfo& info, bool swapped, std::optional<std::int64_t> nodata) {
    LabelSamples s;
    s.bytes = delivered_sample_bytes(info);
    s.is_signed = info.is_signed;
    s.swapped = swapped && s.bytes > 1;
    s.nodata = nodata;
    return s;
}

// PairWriter: the pairs of labels that meet, written in a format onto a byte sink.
class PairWriter {
public:
    virtual ~PairWriter() = default;
    // Starts the output on sink, of the pairs of the image described by image;
    // false when it cannot be written.
    virtual bool start(ByteSink& sink, const ImageInfo& image) = 0;
    // Writes count pairs, the next in order of (a, b); false once anything could not be written.
    virtual bool put(const LabelPair* pairs, std::size_t count) = 0;
    // Writes out whatever is held and ends the output; false when that failed.
    virtual bool finish() = 0;
    // Why the writer failed, once it has.
    virtual Outcome failure() const { return Outcome::write_failed; }
};

}  // namespace veldr
