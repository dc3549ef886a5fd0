// The options of a run checked, each once and in one place, against the
// map's format and the input as it is opened: whoever asks (the program,
// a library caller, Python) gets the same refusal before the output is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/image.hpp"
#include "core/rows.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// Whether a run of options can make a map of a writer of traits from a page
// of the input described by page (each page of a stack in turn): converted,
// or the refusal of the first option out of its bounds. options.found, where
// set, is told what a refusal names.
Outcome check_options(const ConvertOptions& options, const WriterTraits& traits, const ImageInfo& page);

// The nodata label a page is converted with: the one asked for, or the one it
// declares where that is asked for; none where there is none.
std::optional<std::int64_t> nodata_label(const ConvertOptions& options, const ImageInfo& page);

// Every label a page is converted with that draws no border, each once:
// nodata_label() first where there is one, then the options' more_nodata.
std::vector<std::int64_t> nodata_labels(const ConvertOptions& options, const ImageInfo& page);

// How the options ask the map's writer to lay it out.
MapRequest map_request(const ConvertOptions& options);

// The index, from 0, of the first page a run opens: the page asked for, or the file's first.
std::uint32_t first_page(const ConvertOptions& options);

}  // namespace veldr
