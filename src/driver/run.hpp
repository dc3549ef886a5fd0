// A whole run on named files: open, check, convert, put the output in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/format.hpp"
#include "driver/files.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// InputOpened: told what the input is as soon as it has been opened (an
// empty description when it could not be), before anything else happens.
using InputOpened = std::function<void(const OpenFile& input)>;

// RunOptions: what a caller of the conversion may add to the two names.
struct RunOptions {
    InputOpened opened;                  // opened: told what the input is once it is open
    const Progress* progress = nullptr;  // progress: told how far the run has come, where set
    const Format* format = nullptr;      // format: the map's format, where the output's name does not decide it
    std::optional<std::int64_t> nodata;  // nodata: the label that makes no border, where one is given
    bool georef = true;  // georef: a georeferenced input makes a georeferenced map, in its tags or a world file
    bool nodata_declared = false;        // nodata_declared: the nodata label is the one the input declares
    std::optional<std::uint32_t> page;   // page: the one page of a stack converted, from 1
    Found* found = nullptr;              // found: where set, told what the input holds
    unsigned bits = 8;                   // bits: bits of a map pixel, 8 or 1
    MapRequest request;                  // request: how the map is to be laid out
    bool dash_is_standard = false;  // dash_is_standard: "-" names standard input or output, as the program takes it
};

// The conversion of convert_file, with the options.
Outcome convert_file(const std::filesystem::path& in, const std::filesystem::path& out, const RunOptions& options);

}  // namespace veldr
