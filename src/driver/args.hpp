// The command line: options and the two names, as GNU tools take them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "veldr/veldr.hpp"

namespace veldr {

// Call: what a command line asks for.
struct Call {
    enum class Kind { run, help, version, wrong_count, bad_option } kind = Kind::run;
    std::vector<std::filesystem::path> names;  // names: the input and the output, "-" for the standard streams
    ConvertOptions options;                    // options: the run's options, as the library checks them
    bool quiet = false;                        // quiet: --quiet
    std::string error;                         // error: for bad_option, the line that says what was wrong
};

// Reads the arguments after the program's name. Options may stand before,
// between or after the names; "--" ends them; "-" is a name. A value the
// parser cannot read (no number where one is needed) is a bad option; a
// value out of its option's range is the run's to refuse, as the library
// refuses it to any caller.
Call parse_call(const std::vector<std::filesystem::path>& args);

// Option: one line of the table of options, as --help prints it, and what it does.
struct Option {
    char short_name;        // short_name: the letter after one dash, or 0
    const char* long_name;  // long_name: the word after two dashes
    const char* value;      // value: what it takes, or null
    const char* help;       // help: one line
    // take: puts the option, with its value where it takes one, into the
    // call; false where the value cannot be read, which the parser's line
    // about the option then says
    bool (*take)(Call& call, const std::string& value);
};

// Every option the program takes.
const std::vector<Option>& options();

// ParserLine: what the parser says of a command line it refuses.
enum class ParserLine {
    unknown_option,       // an option of no name in the table
    takes_no_value,       // a value given to an option that takes none
    needs_value,          // an option that takes a value, last without it
    format_not_written,   // --format of no name at all
    nodata_not_whole,     // --nodata neither a whole number nor auto
    page_not_number,      // --page no whole number
    bits_not_taken,       // --bits no whole number from 0
    tile_side_not_taken,  // --tiles no whole number from 0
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
