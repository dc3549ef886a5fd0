// The built program, run as a user runs it: its stdout, its exit status, the files it leaves.
// What the end-to-end cases share: the program's runs, their files, the fixtures.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "support.hpp"
#ifdef VELDR_PNG
#include "png_support.hpp"
#endif
#ifdef VELDR_TIFF
#include "tiff_support.hpp"
#endif

namespace veldr::test {

namespace fs = std::filesystem;

struct Ran {
    int status;
    std::string out;
};

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The command that runs the program: the one built beside these tests, or
// VELDR_COMMAND from the environment (a Windows build under wine, say).
inline std::string program() {
    const char* command = std::getenv("VELDR_COMMAND");
    return command != nullptr && *command != '\0' ? command : quote(VELDR_BIN);
}

// Runs a shell command line in which VELDR stands for the program.
inline Ran shell(std::string line) {
    for (std::size_t at; (at = line.find("VELDR")) != std::string::npos;) line.replace(at, 5, program());
    std::FILE* p = popen(line.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) out.append(buf, n);
    const int status = pclose(p);
    return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

// Whether the program under test reads and writes the format of that name
// ("TIFF"), as its version line says: a build without a library (the
// Windows one has no TIFF or PNG) refuses such a map before any option's bound.
inline bool program_handles(const std::string& format) {
    const std::string said = shell("VELDR --version").out;
    const std::size_t line = said.find("Reads and writes ");
    if (line == std::string::npos) return false;
    const std::string formats = said.substr(line, said.find('\n', line) - line);
    for (std::size_t at = formats.find(format); at != std::string::npos; at = formats.find(format, at + 1)) {
        const char after = at + format.size() < formats.size() ? formats[at + format.size()] : ' ';
        if (formats[at - 1] == ' ' && (after == ' ' || after == ',')) return true;
    }
    return false;
}

inline Ran veldr(const std::string& in, const std::string& out) {
    return shell("VELDR " + quote(in) + " " + quote(out));
}

inline Bytes slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void save(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class Program : public FolderTest {
protected:
    void SetUp() override {
        Picture p = flat(9, 7, 2);
        p[3][4] = 8;
        picture = p;
        good = dir / "good.bmp";
        save(good, plain_bmp(p));
    }

    // An existing output, dated in the past so that any rewrite shows.
    fs::path existing_output() {
        const fs::path out = dir / "existing.bmp";
        save(out, Bytes{'k', 'e', 'e', 'p'});
        fs::last_write_time(out, fs::file_time_type::clock::now() - std::chrono::hours(24));
        return out;
    }
    void expect_untouched(const fs::path& out, fs::file_time_type when) {
        EXPECT_EQ(slurp(out), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(fs::last_write_time(out), when);
    }

    fs::path good;
    Picture picture;
};

// ProgramPosix: cases that need what only POSIX systems have (devices, pipes, links, limits).
class ProgramPosix : public Program {};

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

inline const std::string usage = std::string("Usage: veldr filename1 filename2\nVELDR version ") + VELDR_VERSION + "\n";

struct RefusedInput {
    const char* name;
    Bytes bytes;
    const char* message;
};

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline bool has_temporary_file(const fs::path& dir) {
    for (const std::string& name : names_in(dir))
        if (name.find(".veldr-") != std::string::npos) return true;
    return false;
}

#ifdef VELDR_SANITIZED
inline constexpr bool sanitized = true;  // the sanitizers' shadow memory blurs every memory figure
#else
inline constexpr bool sanitized = false;
#endif

// What a case mounted, unmounted when this goes, before the fixture removes
// its folder: a mount left behind would outlive the case and keep the folder
// that holds it from being removed.
struct Unmounted {
    std::vector<fs::path> points;
    Unmounted() = default;
    Unmounted(const Unmounted&) = delete;
    Unmounted& operator=(const Unmounted&) = delete;
    ~Unmounted() {
        for (const fs::path& m : points) shell("umount " + quote(m.string()));
    }
};

// Places a test writes large files to: the test folder (a disk here) and a
// memory file system's scratch folder, when there is one.
inline std::vector<fs::path> large_places(const fs::path& dir, const std::optional<Scratch>& memory) {
    std::vector<fs::path> p = {dir};
    if (memory) p.push_back(memory->path());
    return p;
}

// A sparse bitmap of stored rows of index 0 but for a few rows of their own,
// w pixels wide in rows of stride bytes: the input of the runs past 4 GB.
struct SparseBitmap {
    std::uint64_t width;                   // width: pixels in a row
    std::vector<std::uint64_t> data_rows;  // data_rows: the stored rows that are not all index 0
    static constexpr std::uint64_t start = 1078;
    // A data row's pixels: a pattern of its own.
    Bytes own_row(std::uint64_t r) const {
        Bytes row(width, 0);
        for (std::uint64_t j = 0; j < width; ++j) row[j] = static_cast<std::uint8_t>((j / 7 + r) % 3);
        return row;
    }
    // Stored row r as the file holds it.
    Bytes row(std::uint64_t r) const {
        for (std::uint64_t d : data_rows)
            if (d == r) return own_row(r);
        return Bytes(width, 0);
    }
    // Writes it at path, with height as the header's field (negative: top-down).
    void save_at(const fs::path& path, std::int32_t height, std::uint64_t stride) const {
        Bmp s;
        s.width = static_cast<std::int32_t>(width);
        s.height = height;
        save(path, build(s));
        const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -std::int64_t{height} : height);
        fs::resize_file(path, start + stride * rows);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        for (std::uint64_t r : data_rows) {
            const Bytes data = own_row(r);
            f.seekp(static_cast<std::streamoff>(start + r * stride));
            f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(width));
        }
    }
};

}  // namespace veldr::test
