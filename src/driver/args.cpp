#include "driver/args.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/braces.hpp"
#include "formats.hpp"

namespace veldr {

const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {'f', "format", "FORMAT", "write the map as FORMAT (bmp, png, tiff or pgm), whatever OUTPUT's name"},
        {0, "nodata", "VALUE",
         "a label that draws no border: a block is a border only where it holds two labels neither of which is "
         "VALUE; 'auto' takes the value the input declares (a GeoTIFF's GDAL_NODATA)"},
        {0, "no-georef", nullptr, "give the map no georeferencing: no GeoTIFF tags, no world file beside it"},
        {0, "page", "N", "of a stack of pages (a multi-page TIFF), convert page N alone, from 1"},
        {0, "bits", "BITS", "bits of a map pixel: 8, or 1 for a bilevel map (TIFF and PNG), eight times smaller"},
        {0, "tiles", "N",
         "a TIFF map in N x N tiles (N a multiple of 16); maps of 2048 pixels a side or more are tiled in 256"},
        {0, "bigtiff", nullptr, "a TIFF map as a BigTIFF, whatever its size"},
        {0, "cog", nullptr, "a cloud-optimized TIFF map: tiled, with overviews down to one tile"},
        {'q', "quiet", nullptr, "show no progress and no warnings (the exit status still tells)"},
        {'h', "help", nullptr, "print this help and exit"},
        {0, "version", nullptr, "print the version and the libraries' versions and exit"},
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
        return format_names([](const Format& w) { return w.writer != nullptr; }, "or");  // {formats}
    });
}

namespace {

const Option* find_long(const std::string& name) {
    for (const Option& o : options())
        if (name == o.long_name) return &o;
    return nullptr;
}

const Option* find_short(char c) {
    for (const Option& o : options())
        if (c != 0 && c == o.short_name) return &o;
    return nullptr;
}

// The spelling of an option in a message: --name or -c.
std::string spelled(const Option& o, bool as_long) {
    return as_long ? std::string("--") + o.long_name : std::string("-") + o.short_name;
}

void refuse(Call& call, const std::string& line) {
    if (call.kind == Call::Kind::bad_option) return;  // the first mistake is the one told
    call.kind = Call::Kind::bad_option;
    call.error = line;
}

// The whole number value spells, in decimal; none where it spells anything else.
std::optional<std::int64_t> whole_number(const std::string& value) {
    std::size_t used = 0;
    std::int64_t number = 0;
    try {
        number = std::stoll(value, &used, 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used == 0 || used != value.size()) return std::nullopt;
    return number;
}

// Applies option o, with its value where it takes one.
void apply(Call& call, const Option& o, const std::string& value, bool as_long) {
    const std::string name = o.long_name;
    if (name == "format") {
        const Format* f = format_named(value);
        if (f == nullptr || f->writer == nullptr) {
            refuse(call, parser_says(ParserLine::format_not_written, spelled(o, as_long), value));
            return;
        }
        call.format = f;
    } else if (name == "nodata") {
        call.nodata_declared = value == "auto";
        call.nodata.reset();
        if (call.nodata_declared) return;
        call.nodata = whole_number(value);
        if (!call.nodata) refuse(call, parser_says(ParserLine::nodata_not_whole, spelled(o, as_long), value));
    } else if (name == "page") {
        const std::optional<std::int64_t> page = whole_number(value);
        if (!page || *page < 1 || *page > std::numeric_limits<std::uint32_t>::max())
            refuse(call, parser_says(ParserLine::page_not_number, spelled(o, as_long), value));
        else
            call.page = static_cast<std::uint32_t>(*page);
    } else if (name == "no-georef") {
        call.georef = false;
    } else if (name == "bits") {
        if (value == "8" || value == "1")
            call.bits = value == "1" ? 1 : 8;
        else
            refuse(call, parser_says(ParserLine::bits_not_taken, spelled(o, as_long), value));
    } else if (name == "tiles") {
        const std::optional<std::int64_t> side = whole_number(value);
        if (!side || *side < 16 || *side > 65536 || *side % 16 != 0)
            refuse(call, parser_says(ParserLine::tile_side_not_taken, spelled(o, as_long), value));
        else
            call.tiles = static_cast<std::uint32_t>(*side);
    } else if (name == "bigtiff") {
        call.bigtiff = true;
    } else if (name == "cog") {
        call.cog = true;
    } else if (name == "quiet") {
        call.quiet = true;
    } else if (name == "help") {
        if (call.kind == Call::Kind::run) call.kind = Call::Kind::help;
    } else if (name == "version") {
        if (call.kind == Call::Kind::run) call.kind = Call::Kind::version;
    }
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
        apply(call, *o, value, as_long);
    }
    if (call.kind == Call::Kind::run && call.names.size() != 2) call.kind = Call::Kind::wrong_count;
    return call;
}

}  // namespace veldr
