// The manual and the README against the program: every message of the
// outcome table in the manual, and every bound they quote from the limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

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

#if defined(VELDR_PNG) && defined(VELDR_TIFF)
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

// Every figure that looks like a bound is one, in the manual and the README
// alike, and both put the width where memory starts to grow at one place.
TEST(Manual, QuotesOnlyBoundsFromTheLimits) {
    const std::set<std::uint64_t> allowed = bounds_and_what_follows();
    const std::string manual = read_text("docs/veldr.1"), whole_readme = read_text("README.md");
    // The benchmarks' widths and sizes are their own, not bounds.
    const std::string readme =
        section(whole_readme, "# veldr", "## Performance") + section(whole_readme, "## Robustness", "\n## ");
    for (const std::string* text : {&manual, &readme})
        for (std::uint64_t n : numbers_in(*text))
            if (looks_like_a_bound(n)) {
                EXPECT_EQ(allowed.count(n), 1u) << n << (text == &manual ? " in the manual" : " in the README");
            }
    const std::string knee = std::to_string(memory_knee());
    EXPECT_NE(manual.find("about " + knee + " pixels"), std::string::npos) << knee;
    const std::string grouped = knee.substr(0, knee.size() - 3) + "," + knee.substr(knee.size() - 3);
    EXPECT_NE(whole_readme.find("about " + grouped + " pixels"), std::string::npos) << grouped;
}

}  // namespace
}  // namespace veldr::test
