// veldr IN.bmp OUT.bmp: the border map of a 256-colour bitmap.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "driver/files.hpp"
#include "driver/output.hpp"
#include "driver/run.hpp"
#include "formats.hpp"
#include "pass/bands.hpp"
#include "veldr/veldr.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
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

int run(const fs::path& in_path, const fs::path& out_path) {
    veldr::install_signal_cleanup();
    veldr::install_bus_error_handler();
    const Outcome outcome = veldr::convert_file(
        in_path, out_path, [&](const veldr::OpenFile& input) { choose_message_stream(input.id, out_path); }, nullptr);
    say(veldr::message(outcome).c_str());
    return veldr::exit_status(outcome);
}

// A call for help or the version gets the usage text and the banner, and
// is no mistake; any other call without two file names is one.
template <class Char>
bool asks_for_help(const Char* arg) {
    static const char* const asks[] = {"--help", "-h", "--version"};
    for (const char* ask : asks) {
        std::size_t i = 0;
        while (ask[i] != 0 && static_cast<Char>(ask[i]) == arg[i]) ++i;
        if (ask[i] == 0 && arg[i] == 0) return true;
    }
    return false;
}

// The formats this build reads and writes, as --version says them.
std::string formats_line() {
    const auto both = [](const veldr::Format& f) { return f.open != nullptr && f.writer != nullptr; };
    return "Reads and writes " + veldr::format_names(both, "and") + "\n";
}

// argv holds the program name and then filename1 and filename2.
template <class Char>
int start(int argc, Char** argv) {
    if (argc != 3) {
        say("Usage: veldr filename1 filename2\n");
        say((std::string("VELDR version ") + veldr::version() + "\n").c_str());
        if (argc != 2 || !asks_for_help(argv[1])) return 2;
        say(formats_line().c_str());
        return 0;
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
