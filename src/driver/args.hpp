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

// ParserLine: what the parser says of a command line it refuses.
enum class ParserLine {
    unknown_option,       // an option of no name in the table
    takes_no_value,       // a value given to an option that takes none
    needs_value,          // an option that takes a value, last without it
    format_not_written,   // --format of no format written
    nodata_not_whole,     // --nodata neither a whole number nor auto
    page_not_number,      // --page no page number
    bits_not_taken,       // --bits neither 8 nor 1
    tile_side_not_taken,  // --tiles no side taken
    try_help,             // the line after each of them
};

// ParserMessage: one line of the table of what the parser says: {option}
// stands for the option as it was spelled, {value} for the value it was given
// (for needs_value, what the option takes), {formats} for the formats written.
struct ParserMessage {
    ParserLine line;     // line: which it is
    const char* option;  // option: the long name of the one option it is about, or null
    const char* text;    // text: the line, its parts in braces
};

// Every line the parser says.
const std::vector<ParserMessage>& parser_messages();

// The line, its parts filled in.
std::string parser_says(ParserLine line, const std::string& option = "", const std::string& value = "");

}  // namespace veldr
