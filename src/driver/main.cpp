// veldr [OPTION]... IN OUT: the border map of a label image.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/args.hpp"
#include "driver/files.hpp"
#include "driver/help.hpp"
#include "driver/mapped_file.hpp"
#include "driver/output.hpp"
#include "driver/progress.hpp"
#include "driver/run.hpp"
#include "veldr/veldr.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace fs = std::filesystem;
using veldr::Outcome;

namespace {

std::FILE* messages = stdout;  // messages: where every message goes

void say(const std::string& text) {
    std::fputs(text.c_str(), messages);
}

// Messages go to standard output, unless that is the input or the output
// itself (the same file, pipe or device): then they go to standard error,
// so that no message ever lands inside a file.
void choose_message_stream(const std::optional<veldr::FileId>& input, const fs::path& out_path) {
    const std::optional<veldr::FileId> out = veldr::describe(stdout).id;
    if (out && ((input && *input == *out) || veldr::output_id(out_path) == out)) messages = stderr;
}

int run(const veldr::Call& call) {
    veldr::install_signal_cleanup();
    veldr::install_bus_error_handler();
    const fs::path& out_path = call.names[1];
    // Progress goes to standard error, and only to a terminal: never into a file or a pipe.
    veldr::TerminalProgress shown(call.quiet ? nullptr : stderr);
    veldr::ConvertOptions options = call.options;
    if (!call.quiet) options.progress = [&](std::uint64_t done, std::uint64_t rows) { return shown(done, rows); };
    veldr::Found found;
    options.found = &found;
    veldr::FileHooks hooks;
    hooks.opened = [&](const veldr::OpenFile& input) { choose_message_stream(input.id, out_path); };
    hooks.dash_is_standard = true;
    const Outcome outcome = veldr::convert_file(call.names[0], out_path, options, hooks);
    shown.clear();
    if (!(call.quiet && veldr::kind(outcome) == veldr::OutcomeKind::warning)) say(veldr::message(outcome, found));
    return veldr::exit_status(outcome);
}

template <class Char>
int start(int argc, Char** argv) {
    if (!veldr::standard_output_open()) messages = stderr;
    std::vector<fs::path> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const veldr::Call call = veldr::parse_call(args);
    switch (call.kind) {
        case veldr::Call::Kind::run: return run(call);
        case veldr::Call::Kind::help: say(veldr::help_text()); return 0;
        case veldr::Call::Kind::version: say(veldr::version_text()); return 0;
        case veldr::Call::Kind::bad_option:
            say(call.error + "\n" + veldr::parser_says(veldr::ParserLine::try_help) + "\n");
            return 2;
        case veldr::Call::Kind::wrong_count: say(veldr::usage_text()); return 2;
    }
    return 2;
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
