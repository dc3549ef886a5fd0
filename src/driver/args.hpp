// The command line: options and the two names, as GNU tools take them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/format.hpp"

namespace veldr {

// Call: what a command line asks for.
struct Call {
    enum class Kind { run, help, version, wrong_count, bad_option } kind = Kind::run;
    std::vector<std::filesystem::path> names;  // names: the input and the output, "-" for the standard streams
    const Format* format = nullptr;            // format: --format, where given
    bool quiet = false;                        // quiet: --quiet
    bool georef = true;                        // georef: not --no-georef
    std::optional<std::int64_t> nodata;        // nodata: --nodata, where given a number
    bool nodata_declared = false;              // nodata_declared: --nodata auto
    std::optional<std::uint32_t> page;         // page: --page, from 1
    unsigned bits = 8;                         // bits: --bits, 8 where not given
    std::uint32_t tiles = 0;                   // tiles: --tiles, 0 where not given
    bool bigtiff = false;                      // bigtiff: --bigtiff
    bool cog = false;                          // cog: --cog
    std::string error;                         // error: for bad_option, the line that says what was wrong
};

// Reads the arguments after the program's name. Options may stand before,
// between or after the names; "--" ends them; "-" is a name.
Call parse_call(const std::vector<std::filesystem::path>& args);

// Option: one line of the table of options, as --help prints it.
struct Option {
    char short_name;        // short_name: the letter after one dash, or 0
    const char* long_name;  // long_name: the word after two dashes
    const char* value;      // value: what it takes, or null
    const char* help;       // help: one line
};

// Every option the program takes.
const std::vector<Option>& options();

}  // namespace veldr
