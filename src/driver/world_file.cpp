#include "driver/world_file.hpp"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace veldr {

std::optional<std::string> world_file_text(const Georef& g) {
    const double* t = g.transform;
    const double half = g.pixel_is_point ? 0 : 0.5;
    const double numbers[6] = {
        t[1], t[4], t[2], t[5], t[0] + half * t[1] + half * t[2], t[3] + half * t[4] + half * t[5]};
    std::string text;
    for (double v : numbers) {
        if (!std::isfinite(v)) return std::nullopt;
        char line[40];
        std::snprintf(line, sizeof line, "%.17g\n", v);
        text += line;
    }
    return text;
}

namespace {

// GDAL reads a world file's first 100 lines, each shorter than 100
// characters: a longer one ends the reading, the lines before it kept.
constexpr std::size_t max_lines = 100;
constexpr std::size_t max_line = 100;

// Enough of a file for every line read: each line ends within max_line + 1 bytes.
constexpr std::size_t bytes_read = 16384;

// The lines of text that GDAL reads, split at CR, LF, CR LF or LF CR, each
// cut at a NUL, as the C strings it keeps them as.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    const std::size_t end = text.size();
    while (lines.size() < max_lines && at < end) {
        std::string line;
        while (at < end) {
            const char c = text[at];
            if (c == '\r' || c == '\n') {
                const char pair = c == '\r' ? '\n' : '\r';
                at += at + 1 < end && text[at + 1] == pair ? 2 : 1;
                break;
            }
            line += c;
            ++at;
            // A line that reaches the bound with more of the file after it is too long; one that ends the file is not.
            if (line.size() == max_line && at < end) return lines;
        }
        lines.push_back(line.substr(0, line.find('\0')));
    }
    return lines;
}

// line without the spaces, tabs and line ends around it.
std::string trimmed(const std::string& line) {
    const char* space = " \t\r\n";
    const std::size_t first = line.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(space) - first + 1);
}

bool starts_with(const std::string& s, const char* prefix, bool any_case = false) {
    const std::size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto fold = [&](char c) { return any_case && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        if (fold(s[i]) != fold(prefix[i])) return false;
    }
    return true;
}

// The forms of infinity and of not-a-number that Windows' C library once
// printed, which GDAL reads as such and strtod would read as 1.
bool names_no_number(const std::string& s) {
    return starts_with(s, "-1.#QNAN") || starts_with(s, "-1.#IND") || starts_with(s, "-1.#INF", true) ||
           starts_with(s, "1.#QNAN") || starts_with(s, "1.#SNAN") || starts_with(s, "1.#INF", true);
}

// The number a line begins with, as GDAL reads it: a comma before any point
// among its first 50 characters is its decimal point; whatever does not
// begin with a number is 0; whatever the locale.
double number_of(const std::string& line) {
    char point = '.';
    for (std::size_t i = 0; i < 50 && i < line.size() && line[i] != '.'; ++i) {
        if (line[i] == ',') {
            point = ',';
            break;
        }
    }
    if (names_no_number(line)) return NAN;
    // strtod takes the locale's decimal point: the number's own becomes it, and a point that is not the number's
    // ends the number.
    std::string number = line;
    const char* locale_point = std::localeconv()->decimal_point;
    const char ours = locale_point != nullptr && locale_point[0] != '\0' ? locale_point[0] : '.';
    if (point != ours) {
        const std::size_t theirs = number.find(ours), own = number.find(point);
        if (theirs != std::string::npos) number[theirs] = ' ';
        if (own != std::string::npos) number[own] = ours;
    }
    return std::strtod(number.c_str(), nullptr);
}

// The file named p, where it is a regular file, its first bytes_read bytes
// in text; opened without waiting for a writer, as a FIFO would have it wait.
std::optional<WorldFile> read_world_file(const fs::path& p) {
#ifdef _WIN32
    std::error_code ec;
    std::FILE* fp = fs::is_regular_file(p, ec) ? open_file(p, false) : nullptr;
#else
    const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    std::FILE* fp = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (fp == nullptr && fd >= 0) close(fd);
#endif
    if (fp == nullptr) return std::nullopt;
    const OpenFile file = describe(fp);
    std::string text;
    if (file.size && file.id) {
        text.resize(bytes_read);
        text.resize(std::fread(text.data(), 1, text.size(), fp));
    }
    const bool failed = std::ferror(fp) != 0;
    std::fclose(fp);
    if (!file.size || !file.id || failed) return std::nullopt;
    const std::optional<Georef> georef = georef_of_world_file(text);
    if (!georef) return std::nullopt;
    return WorldFile{*georef, *file.id};
}

using Name = fs::path::string_type;  // a file name in the system's own encoding

template <class C>
C lower(C c) {
    return c >= 'A' && c <= 'Z' ? static_cast<C>(c - 'A' + 'a') : c;
}

template <class C>
C upper(C c) {
    return c >= 'a' && c <= 'z' ? static_cast<C>(c - 'a' + 'A') : c;
}

Name lower_case(Name s) {
    for (auto& c : s) c = lower(c);
    return s;
}

Name upper_case(Name s) {
    for (auto& c : s) c = upper(c);
    return s;
}

// The suffixes, without their dot and in lower case, that the world file of
// an image named with the suffix ext (without its dot) may have, in the
// order GDAL tries them.
std::vector<Name> world_suffixes(const Name& ext) {
    std::vector<Name> suffixes;
    const Name w(1, 'w');
    if (ext.size() >= 2) {
        suffixes.push_back(lower_case(Name{ext.front(), ext.back()} + w));
        if (ext.size() > 2) suffixes.push_back(lower_case(ext + w));
    }
    suffixes.push_back(lower_case(Name{'w', 'l', 'd'}));
    return suffixes;
}

// The names in folder, where it can be listed and holds at most 1000
// entries, "." and ".." among them, as GDAL lists an image's neighbours;
// none otherwise.
std::optional<std::vector<Name>> names_in(const fs::path& folder) {
    constexpr std::size_t max_names = 1000 - 2;
    std::vector<Name> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (names.size() == max_names) return std::nullopt;
        names.push_back(it->path().filename().native());
    }
    if (ec) return std::nullopt;
    return names;
}

// The file that a world file named stem.suffix is, where there is one: in a
// listed folder, the entry of that name in any case (as written first, then
// its suffix in upper case); in another, the name with its suffix in lower,
// then upper case.
std::optional<fs::path> spelling(const fs::path& folder, const Name& stem, const Name& suffix,
                                 const std::optional<std::vector<Name>>& listed) {
    const Name dot(1, '.');
    const Name as_written = stem + dot + suffix, upper_suffix = stem + dot + upper_case(suffix);
    if (!listed) {
        std::error_code ec;
        for (const Name& name : {as_written, upper_suffix})
            if (fs::exists(fs::symlink_status(folder / name, ec))) return folder / name;
        return std::nullopt;
    }
    std::optional<Name> any_case;
    for (const Name& name : {as_written, upper_suffix}) {
        for (const Name& entry : *listed) {
            if (entry == name) return folder / entry;
            if (!any_case && lower_case(entry) == lower_case(name)) any_case = entry;
        }
    }
    if (any_case) return folder / *any_case;
    return std::nullopt;
}

}  // namespace

std::optional<Georef> georef_of_world_file(const std::string& text) {
    double w[6];
    int found = 0;
    for (const std::string& line : lines_of(text)) {
        const std::string number = trimmed(line);
        if (number.empty()) continue;
        w[found++] = number_of(number);
        if (found == 6) break;
    }
    if (found < 6 || (w[0] == 0 && w[2] == 0) || (w[3] == 0 && w[1] == 0)) return std::nullopt;
    for (double v : w)
        if (!std::isfinite(v)) return std::nullopt;
    // The file names the centre of the top-left pixel; the transform starts at its outer corner.
    Georef g;
    double* t = g.transform;
    t[0] = w[4] - 0.5 * w[0] - 0.5 * w[2];
    t[1] = w[0];
    t[2] = w[2];
    t[3] = w[5] - 0.5 * w[1] - 0.5 * w[3];
    t[4] = w[1];
    t[5] = w[3];
    return g;
}

std::optional<WorldFile> world_file_beside(const fs::path& image) {
    const fs::path folder = image.has_parent_path() ? image.parent_path() : fs::path(".");
    const std::optional<std::vector<Name>> listed = names_in(folder);
    Name ext = image.extension().native();
    if (!ext.empty()) ext.erase(0, 1);
    for (const Name& suffix : world_suffixes(ext)) {
        const std::optional<fs::path> file = spelling(folder, image.stem().native(), suffix, listed);
        if (!file) continue;
        if (std::optional<WorldFile> world = read_world_file(*file)) return world;
    }
    return std::nullopt;
}

}  // namespace veldr
