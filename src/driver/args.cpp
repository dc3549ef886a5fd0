#include "driver/args.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "core/braces.hpp"
#include "formats.hpp"

namespace veldr {
namespace {

// The whole number value spells in decimal, held at the nearest end of 64
// bits where it lies beyond them: no sample, page or side reaches either end,
// so the run refuses it as it refuses any value out of its range. None where
// value spells anything else.
std::optional<std::int64_t> whole_number(const std::string& value) {
    const char* start = value.c_str();
    char* end = nullptr;
    const long long number = std::strtoll(start, &end, 10);
    if (end == start || end != start + value.size()) return std::nullopt;
    return static_cast<std::int64_t>(number);  // strtoll holds a number past the ends at them
}

// A count that fits T, from 0; none for anything else.
template <class T>
std::optional<T> count_of(const std::string& value) {
    const std::optional<std::int64_t> n = whole_number(value);
    if (!n || *n < 0 || static_cast<std::uint64_t>(*n) > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*n);
}

// An option of no value: it sets a flag of the run's options.
template <bool ConvertOptions::*flag, bool value>
bool set_flag(Call& call, const std::string&) {
    call.options.*flag = value;
    return true;
}

// The program's words for a run that asks nothing of the options' values.
bool ask(Call& call, Call::Kind kind) {
    if (call.kind == Call::Kind::run) call.kind = kind;
    return true;
}

bool take_format(Call& call, const std::string& value) {
    call.options.format = value;
    return !value.empty();  // an empty name would leave the output's name to decide
}

// A nodata label: a whole number, or one in hexadecimal after 0x, as a
// colour packed into one label (0xRRGGBB) is best written.
std::optional<std::int64_t> nodata_number(const std::string& value) {
    if (value.size() < 3 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return whole_number(value);
    const char* digits = value.c_str() + 2;
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) return std::nullopt;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(digits, &end, 16);
    if (*end != '\0') return std::nullopt;
    // Past 63 bits, held at the end: no sample reaches it, so the run refuses it as out of range.
    return static_cast<std::int64_t>(std::min<unsigned long long>(number, std::numeric_limits<std::int64_t>::max()));
}

// --nodata, given once or more, each a label or a list of them by commas:
// the first label (or auto, the one the input declares) is nodata, every
// other one of more_nodata.
bool take_nodata(Call& call, const std::string& value) {
    ConvertOptions& o = call.options;
    for (std::size_t from = 0;;) {
        const std::size_t comma = value.find(',', from);
        const std::string item = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (item == "auto") {
            if (o.nodata) o.more_nodata.push_back(*o.nodata);
            o.nodata.reset();
            o.nodata_declared = true;
        } else {
            const std::optional<std::int64_t> label = nodata_number(item);
            if (!label) return false;
            if (o.nodata || o.nodata_declared)
                o.more_nodata.push_back(*label);
            else
                o.nodata = label;
        }
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

bool take_page(Call& call, const std::string& value) {
    const std::optional<std::int64_t> page = whole_number(value);
    if (!page) return false;
    // Held within the field: a page below 1 or past any file's last is none of this one either.
    const std::int64_t last = std::numeric_limits<std::uint32_t>::max();
    call.options.page = static_cast<std::uint32_t>(*page < 0 ? 0 : *page > last ? last : *page);
    return true;
}

bool take_bits(Call& call, const std::string& value) {
    const std::optional<unsigned> bits = count_of<unsigned>(value);
    if (bits) call.options.bits = *bits;
    return bits.has_value();
}

bool take_tiles(Call& call, const std::string& value) {
    const std::optional<std::uint32_t> side = count_of<std::uint32_t>(value);
    if (side) call.options.tiles = *side;
    return side.has_value();
}

}  // namespace

const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {'f', "format", "FORMAT",
         "write the map as FORMAT (bmp, png, tiff or pgm), or the table of labels that meet (csv), or the borders "
         "as lines (gpkg, geojson or fgb), whatever OUTPUT's name",
         take_format},
        {0, "nodata", "VALUE",
         "a label that draws no border: a block is a border only where it holds two labels neither of which is "
         "VALUE; 'auto' takes the value the input declares (a GeoTIFF's GDAL_NODATA); several labels by commas "
         "(0,1,255) or the option again: none of them draws a border; 0x before hexadecimal (0xRRGGBB)",
         take_nodata},
        {0, "no-georef", nullptr, "give the map no georeferencing: no GeoTIFF tags, no world file beside it",
         set_flag<&ConvertOptions::georef, false>},
        {0, "page", "N", "of a stack of pages (a multi-page TIFF), convert page N alone, from 1", take_page},
        {0, "bits", "BITS", "bits of a map pixel: 8, or 1 for a bilevel map (TIFF and PNG), eight times smaller",
         take_bits},
        {0, "tiles", "N",
         "a TIFF map in N x N tiles (N a multiple of 16); maps of 2048 pixels a side or more are tiled in 256",
         take_tiles},
        {0, "bigtiff", nullptr, "a TIFF map as a BigTIFF, whatever its size", set_flag<&ConvertOptions::bigtiff, true>},
        {0, "cog", nullptr, "a cloud-optimized TIFF map: tiled, with overviews down to one tile",
         set_flag<&ConvertOptions::cog, true>},
        {0, "volume", nullptr,
         "read a stack of pages of one size and sample type (a multi-page TIFF) as one volume: its map is black "
         "where a 2 x 2 x 2 block holds two labels, a map page for every two consecutive pages",
         set_flag<&ConvertOptions::volume, true>},
        {0, "slices", nullptr, "convert a volume (a 3-D NIfTI) slice by slice, a 2-D map of each, rather than whole",
         set_flag<&ConvertOptions::slices, true>},
        {'q', "quiet", nullptr, "show no progress and no warnings (the exit status still tells)",
         [](Call& call, const std::string&) { return call.quiet = true; }},
        {'h', "help", nullptr, "print this help and exit",
         [](Call& call, const std::string&) { return ask(call, Call::Kind::help); }},
        {0, "version", nullptr, "print the version and the libraries' versions and exit",
         [](Call& call, const std::string&) { return ask(call, Call::Kind::version); }},
    };
    return table;
}

const std::vector<ParserMessage>& parser_messages() {
    using L = ParserLine;
    static const std::vector<ParserMessage> table = {
        {L::unknown_option, nullptr, "veldr: unknown option '{option}'"},
        {L::takes_no_value, nullptr, "veldr: option '{option}' takes no value"},
        {L::needs_value, nullptr, "veldr: option '{option}' needs a value: {value}"},
        {L::format_not_written, "format", "veldr: {option} '{value}': the map is written as {formats}"},
        {L::nodata_not_whole, "nodata", "veldr: {option} '{value}': a whole number is needed"},
        {L::page_not_number, "page", "veldr: {option} '{value}': a page number from 1 is needed"},
        {L::bits_not_taken, "bits", "veldr: {option} '{value}': a map pixel has 8 bits, or 1"},
        {L::tile_side_not_taken, "tiles",
         "veldr: {option} '{value}': a tile side is a multiple of 16 pixels, from 16 to 65536"},
        {L::try_help, nullptr, "Try 'veldr --help' for more information."},
    };
    return table;
}

std::string parser_says(ParserLine line, const std::string& option, const std::string& value) {
    std::string text;
    for (const ParserMessage& m : parser_messages())
        if (m.line == line) text = m.text;
    // A value given that holds braces stays as given.
    return fill_braces(text, [&](const std::string& key) -> std::string {
        if (key == "option") return option;
        if (key == "value") return value;
        return format_names([](const Format& w) { return w.written(); }, "or");  // {formats}
    });
}

namespace {

const Option* find_long(const std::string& name) {
    for (const Option& o : options())
        if (name == o.long_name) return &o;
    return nullptr;
}

// Options without a letter hold 0 in the table, so a 0 character must match none of them.
const Option* find_short(char c) {
    for (const Option& o : options())
        if (c != 0 && c == o.short_name) return &o;
    return nullptr;
}

// The spelling of an option in a message: --name or -c.
std::string spelled(const Option& o, bool as_long) {
    return as_long ? std::string("--") + o.long_name : std::string("-") + o.short_name;
}

// The parser's line about a value of option o it cannot read.
ParserLine unreadable(const Option& o) {
    for (const ParserMessage& m : parser_messages())
        if (m.option != nullptr && std::string(m.option) == o.long_name) return m.line;
    return ParserLine::takes_no_value;  // an option without a value of its own takes none
}

// Overwrites help and version too, so a mistake before or after --help is still reported.
void refuse(Call& call, const std::string& line) {
    if (call.kind == Call::Kind::bad_option) return;  // the first mistake is the one told
    call.kind = Call::Kind::bad_option;
    call.error = line;
}

}  // namespace

Call parse_call(const std::vector<std::filesystem::path>& args) {
    Call call;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i].u8string();
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            call.names.push_back(args[i]);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        const bool as_long = arg[1] == '-';
        const std::size_t equals = as_long ? arg.find('=') : std::string::npos;
        const Option* o = as_long ? find_long(arg.substr(2, equals - 2)) : find_short(arg[1]);
        if (o == nullptr) {
            refuse(call, parser_says(ParserLine::unknown_option, as_long ? arg.substr(0, equals) : arg.substr(0, 2)));
            continue;
        }
        std::string value;
        if (o->value == nullptr) {
            if (equals != std::string::npos || (!as_long && arg.size() > 2)) {
                refuse(call, parser_says(ParserLine::takes_no_value, spelled(*o, as_long)));
                continue;
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (!as_long && arg.size() > 2) {
            value = arg.substr(2);
        } else if (i + 1 < args.size()) {
            value = args[++i].u8string();
        } else {
            refuse(call, parser_says(ParserLine::needs_value, spelled(*o, as_long), o->value));
            continue;
        }
        if (!o->take(call, value)) refuse(call, parser_says(unreadable(*o), spelled(*o, as_long), value));
    }
    if (call.kind == Call::Kind::run && call.names.size() != 2) call.kind = Call::Kind::wrong_count;
    return call;
}

}  // namespace veldr
