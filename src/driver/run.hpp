// A whole run on named files: open, check, convert, put the output in place.
#pragma once

#include <filesystem>
#include <functional>

#include "driver/files.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// InputOpened: told what the input is as soon as it has been opened (an
// empty description when it could not be), before anything else happens.
using InputOpened = std::function<void(const OpenFile& input)>;

// The conversion of convert_file, told what the input is once it is open and,
// where progress is set, how far the run has come.
Outcome convert_file(const std::filesystem::path& in, const std::filesystem::path& out, const InputOpened& opened,
                     const Progress* progress);

}  // namespace veldr
