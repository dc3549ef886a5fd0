// The manual and the documentation pages against the program and the tree:
// every message of the outcome table in the manual, every bound they quote
// from the limits, and every file, link, option and package they name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/limits.hpp"
#include "core/stream.hpp"
#include "driver/args.hpp"
#include "veldr/veldr.hpp"

namespace veldr::test {
namespace {

std::string read_text(const std::string& name) {
    std::ifstream f(std::string(VELDR_SOURCE_DIR) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The part of text from the line that starts with from to the next that starts with to.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t begin = text.find(from);
    if (begin == std::string::npos) return "";
    const std::size_t end = text.find(to, begin + from.size());
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The words of a line of roff that alternates fonts (.BI "veldr: '" OPTION ')
// run together as a reader sees them: quotes hold spaces.
std::string alternating(const std::string& args) {
    std::string seen;
    bool quoted = false;
    for (char c : args)
        if (c == '"')
            quoted = !quoted;
        else if (c != ' ' || quoted)
            seen += c;
    return seen;
}

// The bold lines of a manual's section, as a reader sees them, and the lines
// of bold and italic words (.BI, .IB), the italic ones standing for what
// a message names.
std::set<std::string> bold_lines(const std::string& roff) {
    std::set<std::string> lines;
    std::istringstream in(roff);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".BI ", 0) == 0 || line.rfind(".IB ", 0) == 0)
            line = alternating(line.substr(4));
        else if (line.rfind(".B ", 0) == 0)
            line = line.substr(3);
        else
            continue;
        for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.replace(at, 2, "-");
        lines.insert(line);
    }
    return lines;
}

// Numbers that stand for bounds: every one must be a bound, or follow from one.
std::set<std::uint64_t> bounds_and_what_follows() {
    return {bounds::max_pixels,
            16384,  // the square image of max_pixels
            bounds::max_row_width,
            bounds::max_codec_row_width,
            bounds::pixels_per_input_byte,
            bounds::zstd_packing.bytes_per_byte,
            bounds::absent_pixels_per_byte,
            bounds::max_turned_pixels,
            bounds::max_band_bytes,
            bounds::max_tiff_allocation,
            bounds::max_loose_tile_side,
            bounds::max_interlaced_bytes,
            bounds::max_text_chunk,
            bounds::max_chunk,
            bounds::max_header_bytes,
            bounds::min_tiled_side,
            bounds::max_chosen_tile_band * 8 / 256,  // the widest map tiled unasked, in tiles of 256
            0x7fffffff,                              // the widest row a bitmap's signed width field holds
            65535};                                  // the largest greymap sample, two bytes
}

// A number that looks like a bound: a power of two, or one less, from 1024 on.
bool looks_like_a_bound(std::uint64_t n) {
    return n >= 1024 && ((n & (n - 1)) == 0 || (n & (n + 1)) == 0);
}

// The width from which memory grows with the rows: where three bytes a pixel
// of a row pass the fixed blocks, in round figures.
std::uint64_t memory_knee() {
    return (block_bytes / 3 + 5000) / 10000 * 10000;
}

// The numbers of a text, "268435456" and "268,435,456" alike.
std::set<std::uint64_t> numbers_in(const std::string& text) {
    std::set<std::uint64_t> found;
    const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    for (std::size_t i = 0; i < text.size();) {
        if (!digit(i) || (i > 0 && (digit(i - 1) || text[i - 1] == '.'))) {
            ++i;
            continue;
        }
        std::string digits;
        for (; digit(i) || (text[i] == ',' && digit(i + 1) && digit(i + 2) && digit(i + 3) && !digit(i + 4)); ++i)
            if (text[i] != ',') digits += text[i];
        if (digits.size() < 19) found.insert(std::stoull(digits));
    }
    return found;
}

// TMPDIR unset while it lives, as the manual quotes the messages that name
// the temporary folder: /tmp. (Windows names its own, by other variables.)
struct DefaultTemporaryFolder {
#ifndef _WIN32
    const char* held = std::getenv("TMPDIR");
    const std::string was = held != nullptr ? held : "";
    DefaultTemporaryFolder() {
        unsetenv("TMPDIR");
    }
    ~DefaultTemporaryFolder() {
        if (held != nullptr) setenv("TMPDIR", was.c_str(), 1);
    }
#endif
};

// The manual's lists of formats are the full build's.
#if defined(VELDR_PNG) && defined(VELDR_TIFF) && defined(VELDR_NIFTI)
TEST(Manual, ListsEveryMessageOfTheOutcomeTable) {
    const DefaultTemporaryFolder tmp;
    const std::string manual = read_text("docs/veldr.1");
    const std::set<std::string> listed = bold_lines(section(manual, ".SH DIAGNOSTICS", ".SH EXAMPLES"));
    for (std::size_t i = 0; i < outcome_count; ++i) {
        const auto o = static_cast<Outcome>(i);
        std::istringstream lines(message(o));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) {
                EXPECT_EQ(listed.count(line), 1u) << name(o) << ": " << line;
            }
    }
}
#endif

// Every line the option parser says is in the manual too, as the table of
// outcomes is: an option's own line naming it and what it takes as --help
// does (--format 'FORMAT'), the lines about any option with OPTION and
// VALUE in their place.
#ifdef VELDR_NIFTI  // --format's message lists the full build's formats
TEST(Manual, ListsEveryMessageOfTheOptionParser) {
    const std::string manual = read_text("docs/veldr.1");
    const std::set<std::string> listed = bold_lines(section(manual, ".SH DIAGNOSTICS", ".SH EXAMPLES"));
    for (const ParserMessage& m : parser_messages()) {
        std::string option = "OPTION", value = "VALUE";
        for (const Option& o : options())
            if (m.option != nullptr && std::string(m.option) == o.long_name) {
                option = std::string("--") + o.long_name;
                value = o.value;
            }
        const std::string line = parser_says(m.line, option, value);
        EXPECT_EQ(listed.count(line), 1u) << m.text << ": " << line;
    }
}
#endif

// The pages a user reads: the README and docs/. The benchmarks' pages are
// left out: their widths and sizes are their own, not bounds.
std::vector<std::string> user_pages() {
    std::vector<std::string> pages = {"README.md"};
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VELDR_SOURCE_DIR) + "/docs"))
        if (entry.path().extension() == ".md") pages.push_back("docs/" + entry.path().filename().string());
    std::sort(pages.begin(), pages.end());
    return pages;
}

// Every page of the tree written in Markdown that a reader follows links in.
std::vector<std::string> linked_pages() {
    std::vector<std::string> pages = user_pages();
    for (const char* page : {"ARCHITECTURE.md", "bench/README.md", "fuzz/README.md"}) pages.push_back(page);
    return pages;
}

// Every figure that looks like a bound is one, in the manual and the user's
// pages alike, and both put the width where memory starts to grow at one place.
TEST(Manual, QuotesOnlyBoundsFromTheLimits) {
    const std::set<std::uint64_t> allowed = bounds_and_what_follows();
    const std::string manual = read_text("docs/veldr.1");
    const auto check = [&](const std::string& text, const std::string& where) {
        for (std::uint64_t n : numbers_in(text))
            if (looks_like_a_bound(n)) {
                EXPECT_EQ(allowed.count(n), 1u) << n << " in " << where;
            }
    };
    check(manual, "the manual");
    std::string pages;
    for (const std::string& page : user_pages()) {
        check(read_text(page), page);
        pages += read_text(page);
    }
    const std::string knee = std::to_string(memory_knee());
    EXPECT_NE(manual.find("about " + knee + " pixels"), std::string::npos) << knee;
    const std::string grouped = knee.substr(0, knee.size() - 3) + "," + knee.substr(knee.size() - 3);
    EXPECT_NE(pages.find("about " + grouped + " pixels"), std::string::npos) << grouped;
}

// The anchor GitHub gives a heading: lower case, spaces as dashes, other
// punctuation dropped.
std::string anchor_of(const std::string& heading) {
    std::string anchor;
    for (char c : heading) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u))
            anchor += static_cast<char>(std::tolower(u));
        else if (c == ' ' || c == '-' || c == '_')
            anchor += c == ' ' ? '-' : c;
    }
    return anchor;
}

std::set<std::string> anchors_of(const std::string& markdown) {
    std::set<std::string> anchors;
    std::istringstream in(markdown);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("#", 0) == 0) anchors.insert(anchor_of(line.substr(line.find_first_not_of('#') + 1)));
    return anchors;
}

// Every relative link of a page leads to a file of the tree, and every
// anchor to a heading of the page it names.
TEST(Pages, LinkOnlyToFilesAndHeadingsThatExist) {
    const std::filesystem::path root(VELDR_SOURCE_DIR);
    const std::regex link(R"(\]\(([^)\s]+)\))");
    for (const std::string& page : linked_pages()) {
        const std::string text = read_text(page);
        ASSERT_FALSE(text.empty()) << page;
        const std::filesystem::path folder = std::filesystem::path(page).parent_path();
        for (std::sregex_iterator m(text.begin(), text.end(), link), end; m != end; ++m) {
            const std::string target = (*m)[1];
            if (target.find("://") != std::string::npos) continue;
            const std::size_t hash = target.find('#');
            const std::string file = target.substr(0, hash);
            const std::filesystem::path linked = file.empty() ? std::filesystem::path(page) : folder / file;
            EXPECT_TRUE(std::filesystem::exists(root / linked)) << page << " links to " << target;
            if (hash == std::string::npos || linked.extension() != ".md") continue;
            EXPECT_EQ(anchors_of(read_text(linked.lexically_normal().string())).count(target.substr(hash + 1)), 1u)
                << page << " links to " << target;
        }
    }
}

// Every file or folder of the tree a page names is there: a command's
// script, an example, a source; a program is named for its source.
TEST(Pages, NameOnlyFilesThatExist) {
    const std::filesystem::path root(VELDR_SOURCE_DIR);
    const std::regex path(
        R"((?:^|[\s`(])((?:\.ci|bench|cmake|docs|examples|fuzz|include|python|scripts|src|tests)/[\w./-]*))");
    for (const std::string& page : linked_pages()) {
        const std::string text = read_text(page);
        for (std::sregex_iterator m(text.begin(), text.end(), path), end; m != end; ++m) {
            std::string named = (*m)[1];
            while (!named.empty() && (named.back() == '.' || named.back() == '/')) named.pop_back();
            EXPECT_TRUE(std::filesystem::exists(root / named) || std::filesystem::exists(root / (named + ".cpp")))
                << page << " names " << named;
        }
    }
}

// The veldr commands of a line: the whole line of a code block where it
// runs veldr, alone or behind a pipe, and every code span that begins with veldr.
std::vector<std::string> veldr_commands(const std::string& line) {
    std::vector<std::string> commands;
    if (line.rfind("    ", 0) == 0) {
        const std::string code = line.substr(line.find_first_not_of(' '));
        const std::size_t piped = code.find("| veldr ");
        if (code.rfind("veldr ", 0) == 0) commands.push_back(code);
        if (piped != std::string::npos) commands.push_back(code.substr(piped + 2));
        return commands;
    }
    for (std::size_t at = 0; (at = line.find('`', at)) != std::string::npos;) {
        const std::size_t close = line.find('`', at + 1);
        if (close == std::string::npos) break;
        std::string span = line.substr(at + 1, close - at - 1);
        const std::size_t piped = span.find("| veldr ");
        if (piped != std::string::npos) span = span.substr(piped + 2);
        if (span.rfind("veldr ", 0) == 0) commands.push_back(span);
        at = close + 1;
    }
    return commands;
}

// Whether roff text names the option spelled as roff spells it ("\\-\\-tiles"),
// whole: not as the start of a longer one.
bool names_option(const std::string& text, const std::string& option) {
    for (std::size_t at = 0; (at = text.find(option, at)) != std::string::npos; at += option.size()) {
        const std::size_t next = at + option.size();
        if (next == text.size() || !(std::isalnum(static_cast<unsigned char>(text[next])) || text[next] == '\\'))
            return true;
    }
    return false;
}

// The options of every veldr command a page shows, up to "--" or a
// comment: each is one the manual describes.
TEST(Pages, ShowOnlyOptionsTheManualDescribes) {
    const std::string manual = read_text("docs/veldr.1");
    const std::string described = section(manual, ".SH OPTIONS", ".SH EXIT STATUS");
    ASSERT_FALSE(described.empty());
    std::size_t shown = 0;
    for (const std::string& page : user_pages()) {
        std::istringstream lines(read_text(page));
        for (std::string line; std::getline(lines, line);)
            for (const std::string& command : veldr_commands(line)) {
                std::istringstream words(command);
                for (std::string word; words >> word && word != "--" && word[0] != '#';) {
                    if (word.size() < 2 || word[0] != '-') continue;
                    std::string roff;
                    for (char c : word.substr(0, word.find('=')))
                        roff += c == '-' ? std::string("\\-") : std::string(1, c);
                    EXPECT_TRUE(names_option(described, roff)) << page << ": " << command;
                    ++shown;
                }
            }
    }
    EXPECT_GT(shown, 10u);
}

// How several nodata labels and colour-coded masks are asked for, in each
// page a user of that door reads: the manual's --nodata and its description
// of the packing, the options page, and the Python page's keywords.
TEST(Pages, SayHowNodataListsAndColourMasksAreAskedFor) {
    const std::string manual = read_text("docs/veldr.1");
    const std::string options = section(manual, ".BR \\-\\-nodata", ".TP\n.BR \\-\\-page");
    EXPECT_NE(options.find("\\-\\-nodata 0,1,2,3,4,5,6,255"), std::string::npos) << options;
    EXPECT_NE(options.find("\\fB\\-\\-nodata 0 \\-\\-nodata 255"), std::string::npos) << options;
    EXPECT_NE(options.find(".B 0x"), std::string::npos) << options;
    const std::string description = section(manual, ".SH DESCRIPTION", ".SH OPTIONS");
    for (const char* packing : {".B 0xRRGGBB\n", ".B 0xRRGGBBAA\n"})
        EXPECT_NE(description.find(packing), std::string::npos) << packing;
    const std::string formats = read_text("docs/formats-and-options.md");
    for (const char* said : {"`--nodata 0 --nodata 255`", "`0xRRGGBB`", "`0xRRGGBBAA`"})
        EXPECT_NE(formats.find(said), std::string::npos) << said;
    const std::string python = read_text("docs/python.md");
    for (const char* said : {"`border_map(rgb, channels=-1)`", "`nodata=[0, 1, 255]`"})
        EXPECT_NE(python.find(said), std::string::npos) << said;
}

// The first words of the lines of scripts/packages that are no comment: the package names.
std::set<std::string> listed_packages() {
    std::set<std::string> names;
    std::istringstream in(read_text("scripts/packages"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') names.insert(line.substr(0, line.find(' ')));
    return names;
}

// The Debian packages stand in one list, scripts/packages, which CI installs
// from; the README's apt lines either read that list or name only packages on it.
TEST(Pages, TakeTheirPackagesFromTheOneList) {
    const std::set<std::string> listed = listed_packages();
    ASSERT_GT(listed.size(), 10u);
    EXPECT_NE(read_text(".ci/run").find("scripts/packages"), std::string::npos);
    std::istringstream readme(read_text("README.md"));
    int apt_lines = 0;
    for (std::string line; std::getline(readme, line);) {
        const std::size_t at = line.find("--no-install-recommends ");
        if (at == std::string::npos) continue;
        ++apt_lines;
        const std::string packages = line.substr(at + std::string("--no-install-recommends ").size());
        if (packages.find("scripts/packages") != std::string::npos) continue;
        std::istringstream words(packages);
        for (std::string word; words >> word;) EXPECT_EQ(listed.count(word), 1u) << word;
    }
    EXPECT_EQ(apt_lines, 2);
}

}  // namespace
}  // namespace veldr::test
