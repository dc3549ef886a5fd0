/*
 * Composes the usage, help and version texts as strings, which the caller prints. The formats come
 * from known_formats() and the options from options(), so the texts follow what the build holds.
 * The help groups output formats by what their writers take and folds its paragraphs to the line
 * width, while the version text sorts formats by whether they are read, written or both.
 */
#include "driver/help.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include "driver/args.hpp"
#include "formats.hpp"
#include "veldr/veldr.hpp"

namespace veldr {
namespace {

bool read(const Format& f) {
    return f.open != nullptr;
}
bool written(const Format& f) {
    return f.written();
}

// The suffixes that ask for each written format whose writer takes what,
// as "PNG for .png"; a format of two entries (NIfTI plain and gzip'd) is
// named once.
std::string suffixes_written(Takes what) {
    std::string s;
    const char* last = nullptr;
    for (const Format* f : known_formats()) {
        // The default format is left out because help_text() names it apart, as what any other
        // name gets.
        if (!f->written() || f->traits.takes != what || f == &default_format()) continue;
        // Names are compared as text, and only with the last entry kept, so two entries of one
        // format must follow each other to be merged.
        const bool again = last != nullptr && std::string(last) == f->name;
        if (!again) s += std::string(s.empty() ? "" : ", ") + f->name + " for";
        // Up to three suffixes, ended early by a null. Two entries named X with .a and .b give "X
        // for .a or .b".
        for (std::size_t i = 0; i < 3 && f->suffixes[i] != nullptr; ++i)
            s += std::string(i || again ? " or " : " ") + f->suffixes[i];
        last = f->name;
    }
    return s;
}

// Text wrapped at 79 columns, every line after the first indented by indent.
std::string wrapped(const std::string& text, std::size_t first_column, std::size_t indent) {
    std::istringstream words(text);
    std::string out, word;
    std::size_t column = first_column;
    bool first = true;
    while (words >> word) {
        // The 1 is the space before the word: at column 70 a word of 8 letters still fits, one of
        // 9 starts a new line. A word is never split, and the first stays where it is even if too
        // long.
        if (!first && column + 1 + word.size() > 79) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    return out + "\n";
}

}  // namespace

std::string usage_text() {
    return std::string("Usage: veldr filename1 filename2\nVELDR version ") + version() + "\n";
}

std::string help_text() {
    std::string o = "Usage: veldr [OPTION]... INPUT OUTPUT\n";
    o += wrapped(
        "Draws the borders between the regions of a label image: for every 2 x 2 block of INPUT's pixels, one pixel "
        "of OUTPUT, white where the four carry one label and black where they do not.",
        0, 0);
    o += "\n" +
         wrapped("INPUT is read as " + format_names(read, "or") + ", told by its first bytes. OUTPUT is written as " +
                     suffixes_written(Takes::map_rows) +
                     " (in any case), and as BMP for any other name, unless --format says. A name \"-\" is standard "
                     "input or standard output.",
                 0, 0);
    // Empty where no format writes pairs, and the paragraph is then dropped; the arcs below go the
    // same way.
    const std::string tables = suffixes_written(Takes::label_pairs);
    if (!tables.empty())
        o += wrapped("Instead of a map, OUTPUT as " + tables +
                         " is the table of which labels meet: a line \"a,b,edges,corners\" for each pair, a < b, with "
                         "the pixel edges they share and the 2 x 2 blocks that hold both.",
                     0, 0);
    const std::string lines = suffixes_written(Takes::arcs);
    if (!lines.empty())
        o += wrapped("Instead of a map, OUTPUT as " + lines +
                         " holds the borders as lines: a LineString along the pixel edges for each border between "
                         "two nodes, with the labels on its left and right (NULL for none) and its length in pixel "
                         "edges, in INPUT's CRS where it is georeferenced.",
                     0, 0);
    o += "\nOptions:\n";
    constexpr std::size_t column = 24;  // where the options' help begins
    for (const Option& opt : options()) {
        // Six spaces stand in for "  -x, ", so that the long names line up.
        std::string spelled = opt.short_name != 0 ? std::string("  -") + opt.short_name + ", " : "      ";
        spelled += std::string("--") + opt.long_name + (opt.value != nullptr ? std::string("=") + opt.value : "");
        // Pads to column 24: 15 characters get 9 spaces. From 23 on there is a single space, and
        // only the lines that follow start at 24.
        spelled += std::string(spelled.size() + 1 < column ? column - spelled.size() : 1, ' ');
        o += spelled + wrapped(opt.help, spelled.size(), column);
    }
    // The bare "--" is no entry of options(), so its line is made by hand; its first four
    // characters are taken off the padding.
    o += "  --" + std::string(column - 4, ' ') + "end of options: what follows are names\n\n";
    o += wrapped("Exit status: 0 converted; 1 refused, failed, or converted with a warning; 2 a wrong call.", 0, 0);
    o += "\nThe manual: man veldr\n";
    return o;
}

std::string version_text() {
    std::string v = std::string("VELDR version ") + version() + "\n";
    const auto both = [](const Format& f) { return read(f) && written(f); };
    v += "Reads and writes " + format_names(both, "and") + "\n";
    const auto written_only = [](const Format& f) { return !read(f) && f.written(); };
    const auto& all = known_formats();
    // Asked first, so that the line is not printed with an empty list.
    if (std::any_of(all.begin(), all.end(), [&](const Format* f) { return written_only(*f); }))
        v += "Also writes " + format_names(written_only, "and") + "\n";
    std::set<std::string> seen;
    std::string libraries;
    for (const Format* f : known_formats()) {
        if (f->libraries == nullptr) continue;
        std::istringstream names(f->libraries());
        // Each name runs to a comma, and the blanks before it are skipped: "a 1, b 2" gives "a 1"
        // and "b 2". A library shared by several formats is listed once, where it first occurs.
        for (std::string name; std::getline(names >> std::ws, name, ',');)
            if (seen.insert(name).second) libraries += (libraries.empty() ? "" : ", ") + name;
    }
    if (!libraries.empty()) v += "With " + libraries + "\n";
    return v;
}

}  // namespace veldr
