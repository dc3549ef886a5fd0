// One whole conversion: the input opened by its format, the run planned,
// the map written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/format.hpp"
#include "core/image.hpp"
#include "core/limits.hpp"
#include "core/stream.hpp"
#include "formats.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// OutputOpener: called once the input has been accepted and every buffer of
// the run allocated, before anything is written; returns the sink for the
// map described by map, or nullptr when it cannot be had.
using OutputOpener = std::function<ByteSink*(const ImageInfo& map)>;

// Ends: what a run's plan must know of its two files beyond the input's bytes.
struct Ends {
    int input_fd = -1;                // input_fd: the input's descriptor, where it is a regular file read at offsets
    bool output_is_new_file = false;  // output_is_new_file: the map goes to a new regular file of its own
};

// Beside: the georeferencing that a file beside the input gives a page
// without any of its own (a world file), none where it gives none.
using Beside = std::function<std::optional<Georef>()>;

// Route: how the rows of a run go.
enum class Route {
    streamed,   // in the order they arrive, one pass, a few rows in memory
    backwards,  // stored rows read from the file's end, for a writer that wants the top row first
    turned,     // held in memory at a bit a pixel and written last row first
    banded,     // stored rows of a file, or decoded rows, into a file, in bands of rows on several threads
    volume,     // a volume's slices read two at a time by two cursors, a map slice from each two consecutive ones
    labels,     // in the order they arrive, into a pass over the labels whose findings the writer takes (pairs, arcs)
};

// Plan: how a run goes, or why it cannot.
struct Plan {
    Outcome refusal = Outcome::converted;  // refusal: converted when the run can go
    Route route = Route::streamed;         // route: how the rows go
    bool read_ahead = false;               // read_ahead: the rows are read on a thread of their own
    // bands_ahead: streamed rows are decoded ahead in bands on several
    // threads, where the image has bands and they fit; else read as read_ahead says
    bool bands_ahead = false;
    // stored_in_bands: on the labels route, stored rows of a file are read
    // at their offsets by the tasks that count them, a band each
    bool stored_in_bands = false;
    RowOrder map_order = RowOrder::top_first;  // map_order: the order the map's rows are made in
};

// Decides how a run goes from the image opened, what its writer supports,
// its files and its limits. Bands are only a first choice: where they turn
// out not to pay, the run streams.
Plan plan_run(const Opened& image, const WriterTraits& traits, bool input_random,
              std::optional<std::uint64_t> input_size, const Ends& ends, const Limits& limits);

// The nodata value a file declares, as a label, where it is a whole number.
std::optional<std::int64_t> declared_label(const std::optional<std::string>& declared);

// The bits of a nodata label in samples of the image's kind, as the rows
// deliver them; none where the value lies outside the samples' range.
std::optional<std::uint64_t> nodata_bits(std::int64_t value, const ImageInfo& info, bool swapped);

// Converts the image read from in into a map in the format to. The input's
// format is told by its first bytes; the output is opened only after the
// whole header has been checked and every buffer of the run allocated, so a
// refused input, or one whose rows do not fit in memory, never touches it.
// random, where there is one, is the same input at any offset (a regular
// file, memory); ends, what the plan must know of the two files; beside,
// where set, what a file beside the input says of its place; from, where
// set, the input's format, which the caller knows (a test's own).
Outcome convert(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                const OutputOpener& open_output, const Format& to = default_format(), RandomAccess* random = nullptr,
                const ConvertOptions& options = {}, const Ends& ends = {}, const Beside& beside = nullptr,
                const Format* from = nullptr);

}  // namespace veldr
