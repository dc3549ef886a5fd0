// veldr IN.bmp OUT.bmp: the border map of a 256-colour bitmap.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "bitmap/header.hpp"
#include "bitmap/outcome.hpp"
#include "bitmap/stream.hpp"
#include "contour/convert.hpp"
#include "driver/files.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#ifndef VELDR_VERSION
#define VELDR_VERSION "0.0.0"
#endif

namespace fs = std::filesystem;
using veldr::Outcome;

namespace {

void say(const char* text) {
    std::fputs(text, stdout);
}

// The message for each outcome; empty where there is none or the opener has said it.
std::string message_for(Outcome o) {
    switch (o) {
        case Outcome::converted: return "";
        case Outcome::not_bmp: return "Not a BMP File\n";
        case Outcome::not_256_colour: return "\nFile must be 256 color BMP\n";
        case Outcome::unsupported_header: return "Unsupported BMP header size\n";
        case Outcome::unsupported_compression: return "Unsupported BMP compression\n";
        case Outcome::rle_top_down: return "RLE8 BMP cannot be top-down\n";
        case Outcome::bad_pixel_offset: return "Bad pixel data offset\n";
        case Outcome::zero_width: return "Image width is zero\n";
        case Outcome::width_too_large: return "Image width is too large\n";
        case Outcome::zero_height: return "Image height is zero\n";
        case Outcome::truncated: return "Input file is truncated\n";
        case Outcome::too_large:
            return "Image too large: compressed or streamed input is limited to " +
                   std::to_string(veldr::Limits{}.max_pixels) + " pixels\n";
        case Outcome::output_refused: return "";
        case Outcome::write_failed: return "Error writing output file\n";
        case Outcome::read_failed: return "Error reading input file\n";
        case Outcome::short_input: return "Warning: input ended early, missing pixels read as index 255\n";
        case Outcome::damaged_rle: return "Warning: damaged RLE8 data, missing pixels set to index 0\n";
    }
    return "";
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(p, ec))) return std::nullopt;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return size;
}

// Only a regular file we may have half-written is removed: never a link,
// a device or a pipe, and nothing under /dev.
bool may_remove(const fs::path& p) {
    std::error_code ec;
    const std::string where = fs::absolute(p, ec).lexically_normal().generic_string();
    return is_regular(p) && where.rfind("/dev/", 0) != 0;
}

// Opens a file by its path, in the native encoding of names: wide on Windows,
// so that names in any script work there too.
std::FILE* open_file(const fs::path& p, bool for_writing) {
#ifdef _WIN32
    return _wfopen(p.c_str(), for_writing ? L"wb" : L"rb");
#else
    return std::fopen(p.c_str(), for_writing ? "wb" : "rb");
#endif
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// Output: the output stream once opened, and what the run may do with it.
struct Output {
    std::FILE* fp2 = nullptr;             // fp2: the output stream
    std::optional<veldr::FileSink> sink;  // sink: writes to fp2
    bool removable = false;               // removable: a failed run removes the file
};

int run(const fs::path& in_path, const fs::path& out_path) {
    std::error_code ec;
    std::FILE* fp1 = fs::is_directory(in_path, ec) ? nullptr : open_file(in_path, false);  // fp1: the input stream
    if (fp1 == nullptr) {
        say("Unable to open file.\n");
        return 1;
    }
    std::setvbuf(fp1, nullptr, _IONBF, 0);  // the reader does its own buffering
    veldr::FileSource source(fp1);
    veldr::Reader reader(source);

    Output out;
    const auto open_output = [&](const veldr::Header&) -> veldr::ByteSink* {
        if (same_file(in_path, out_path)) {
            say("Input and output are the same file\n");
            return nullptr;
        }
        out.fp2 = open_file(out_path, true);
        if (out.fp2 == nullptr) {
            say("Error opening output file\n");
            return nullptr;
        }
        std::setvbuf(out.fp2, nullptr, _IONBF, 0);  // the row pass writes in large blocks
        out.removable = may_remove(out_path);
        return &out.sink.emplace(out.fp2);
    };
    Outcome outcome = veldr::convert(reader, regular_file_size(in_path), veldr::Limits{}, open_output);

    if (out.fp2 != nullptr) {
        const bool written = std::fflush(out.fp2) == 0 && std::ferror(out.fp2) == 0;
        const bool closed = std::fclose(out.fp2) == 0;
        if (!(written && closed) && outcome != Outcome::read_failed) outcome = Outcome::write_failed;
        if ((outcome == Outcome::write_failed || outcome == Outcome::read_failed) && out.removable)
            fs::remove(out_path, ec);
    }
    std::fclose(fp1);
    say(message_for(outcome).c_str());
    return outcome == Outcome::converted ? 0 : 1;
}

// argv holds the program name and then filename1 and filename2.
template <class Char>
int start(int argc, Char** argv) {
    if (argc != 3) {
        say("Usage: veldr filename1 filename2\n");
        say("VELDR version " VELDR_VERSION "\n");
        return 2;
    }
    return run(fs::path(argv[1]), fs::path(argv[2]));
}

}  // namespace

#ifdef _WIN32
// Wide arguments carry names in any script; messages keep plain line feeds.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    return start(argc, argv);
}
#else
int main(int argc, char** argv) {
    return start(argc, argv);
}
#endif
