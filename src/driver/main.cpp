// veldr IN.bmp OUT.bmp: the border map of a 256-colour bitmap.
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "bitmap/header.hpp"
#include "bitmap/outcome.hpp"
#include "bitmap/stream.hpp"
#include "contour/convert.hpp"
#include "driver/files.hpp"
#include "driver/output.hpp"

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

std::FILE* messages = stdout;  // messages: where every message goes

void say(const char* text) {
    std::fputs(text, messages);
}

// Messages go to standard output, unless that is the input or the output
// itself (the same file, pipe or device): then they go to standard error,
// so that no message ever lands inside a file.
void choose_message_stream(const std::optional<veldr::FileId>& input, const fs::path& out_path) {
    const std::optional<veldr::FileId> out = veldr::describe(stdout).id;
    if (out && ((input && *input == *out) || veldr::id_of(out_path) == out)) messages = stderr;
}

// The message for each outcome; empty where there is none or the opener has said it.
std::string message_for(Outcome o) {
    const veldr::Limits limits;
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
            return "Image too large: compressed or streamed input is limited to " + std::to_string(limits.max_pixels) +
                   " pixels\n";
        case Outcome::too_wide:
            return "Image too wide: compressed or streamed input is limited to " +
                   std::to_string(limits.max_row_width) + " pixels per row\n";
        case Outcome::out_of_memory: return "Not enough memory to convert this image\n";
        case Outcome::output_refused: return "";
        case Outcome::write_failed: return "Error writing output file\n";
        case Outcome::read_failed: return "Error reading input file\n";
        case Outcome::short_input: return "Warning: input ended early, missing pixels read as index 255\n";
        case Outcome::damaged_rle: return "Warning: damaged RLE8 data, missing pixels set to index 0\n";
    }
    return "";
}

// A finished output holds every row, whatever the warning; the others are incomplete.
bool finished(Outcome o) {
    return o == Outcome::converted || o == Outcome::short_input || o == Outcome::damaged_rle;
}

Outcome convert_files(std::FILE* fp1, const veldr::OpenFile& input, const fs::path& out_path, veldr::Output& out) {
    std::setvbuf(fp1, nullptr, _IONBF, 0);  // the reader does its own buffering
    veldr::FileSource source(fp1);
    veldr::Reader reader(source);
    const auto open_output = [&](const veldr::Header&) -> veldr::ByteSink* {
        // Judged on the file that is open, so no renaming during the run can make the output overwrite it.
        if (input.id && veldr::id_of(out_path) == input.id) {
            say("Input and output are the same file\n");
            return nullptr;
        }
        if (!out.open(out_path)) {
            say("Error opening output file\n");
            return nullptr;
        }
        return &out.sink();
    };
    Outcome outcome = veldr::convert(reader, input.size, veldr::Limits{}, open_output);
    if (out.is_open()) {
        if (!finished(outcome))
            out.abandon();
        else if (!out.commit())
            outcome = Outcome::write_failed;
    }
    return outcome;
}

int run(const fs::path& in_path, const fs::path& out_path) {
    veldr::install_signal_cleanup();
    std::FILE* fp1 = veldr::open_file(in_path, false);  // fp1: the input stream
    const veldr::OpenFile input = fp1 != nullptr ? veldr::describe(fp1) : veldr::OpenFile{};
    choose_message_stream(input.id, out_path);
    if (fp1 == nullptr || input.directory) {
        if (fp1 != nullptr) std::fclose(fp1);
        say("Unable to open file.\n");
        return 1;
    }
    Outcome outcome;
    {
        veldr::Output out;  // removes an incomplete output however the run ends
        try {
            outcome = convert_files(fp1, input, out_path, out);
        } catch (const std::bad_alloc&) {
            outcome = Outcome::out_of_memory;
        }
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
    _setmode(_fileno(stderr), _O_BINARY);
    return start(argc, argv);
}
#else
int main(int argc, char** argv) {
    return start(argc, argv);
}
#endif
