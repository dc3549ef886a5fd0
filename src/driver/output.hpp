// The output file: it appears whole or not at all.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

#include "driver/files.hpp"

namespace veldr {

// Output: a regular output (new or existing, reached through any links) is
// written to a temporary file beside its target and renamed onto it only once
// complete; every failure, and SIGINT, SIGTERM or SIGHUP, removes the
// temporary file and leaves the old output as it was. An output that is no
// file of its own (a device, a pipe, an open descriptor named as
// /dev/stdout or /dev/fd/N) is written where it stands.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { abandon(); }

    // Creates the file that takes the output; false when it cannot be had.
    bool open(const std::filesystem::path& path);
    bool is_open() const { return fp2_ != nullptr; }
    // Whether open(path) would write a temporary file and replace a regular one with it.
    static bool replaces_regular_file(const std::filesystem::path& path);
    ByteSink& sink() { return *sink_; }
    // Flushes and closes the output and puts it in place; false when any of it failed.
    bool commit();
    // Closes the output and removes the temporary file, if there is one.
    void abandon();

private:
    void discard_temp();

    std::FILE* fp2_ = nullptr;      // fp2_: the output stream
    std::optional<FileSink> sink_;  // sink_: writes to fp2_
    std::filesystem::path target_;  // target_: the file the output replaces or creates
    bool temporary_ = false;        // temporary_: fp2_ is a temporary file, renamed onto target_ when complete
    std::filesystem::path::string_type temp_;  // temp_: the temporary file's name, empty when there is none
};

// For a program: lets SIGINT, SIGTERM and SIGHUP remove the temporary file
// before they end the process (those that were ignored on entry stay
// ignored), and turns SIGPIPE and SIGXFSZ into failed writes, which are
// reported as such. Called once, before any output is opened.
void install_signal_cleanup();

}  // namespace veldr
