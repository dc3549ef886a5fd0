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

// FileHooks: what the program adds to a library caller's conversion of files.
struct FileHooks {
    InputOpened opened;             // opened: told what the input is once it is open
    bool dash_is_standard = false;  // dash_is_standard: "-" names standard input or output, as the program takes it
};

// The conversion of convert_file, with the options and the hooks.
Outcome convert_file(const std::filesystem::path& in, const std::filesystem::path& out, const ConvertOptions& options,
                     const FileHooks& hooks);

}  // namespace veldr
