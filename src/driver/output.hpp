// The output file: it appears whole or not at all.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "driver/files.hpp"

namespace veldr {

// OutputFile: where a map is written. A regular output (new or existing,
// reached through any links) is a replacing file: written to a temporary
// file beside its target and renamed onto it only once complete; every
// failure, and SIGINT, SIGTERM or SIGHUP, removes the temporary file and
// leaves the old output as it was. An output that is no file of its own (a
// device, a pipe, an open descriptor named as /dev/stdout or /dev/fd/N) is
// an in-place target, written where it stands. Destroying an output that
// was not committed abandons it.
class OutputFile {
public:
    virtual ~OutputFile() = default;
    ByteSink& sink() { return *sink_; }
    // Flushes and closes the output and puts it in place; false when any of it failed.
    virtual bool commit() = 0;
    // Commits as commit() does, keeping the file it replaces, where there
    // was one, until settle(): the first of two outputs put in place
    // together (a world file, then its map) can then be taken back whole.
    virtual bool commit_keeping_old() { return commit(); }
    // Ends what commit_keeping_old() began: where back is true, the file it
    // replaced returns to its place (and where there was none, the output
    // committed goes); else the file kept goes.
    virtual void settle(bool back) { (void)back; }
    // The system's reason for the first failure of a write, the close or the
    // rename, 0 where none failed or the system gave none.
    int error() const { return sink_ && sink_->error() != 0 ? sink_->error() : error_; }

protected:
    // Flushes and closes the stream; false when either failed, or the file
    // does not hold exactly what was written (check_whole).
    bool close_stream(bool check_whole);

    std::FILE* fp2_ = nullptr;      // fp2_: the output stream
    std::optional<FileSink> sink_;  // sink_: writes to fp2_
    int error_ = 0;                 // error_: the errno of a failed flush, close or rename
};

// Placement: what an output may be.
enum class Placement {
    anywhere,  // a regular file, replaced, or a device, a pipe or a descriptor, written where it stands
    own_file,  // a regular file only, new or replaced: anything else in its place is refused, never opened
};

// Opens the output that a map named path goes to ("-": standard output), or
// a file beside it (placement own_file); null when it cannot be had, errno
// then saying why (EEXIST: something that is not a regular file is there).
std::unique_ptr<OutputFile> open_output(const std::filesystem::path& path, Placement placement = Placement::anywhere);

// Whether path names standard output ("-", or a name of its descriptor such
// as /dev/stdout) while it is closed: the next file opened would take its
// descriptor, so the input would be found to be the output.
bool names_closed_standard_output(const std::filesystem::path& path);

// What the output named path is, as the file behind it ("-": standard output).
std::optional<FileId> output_id(const std::filesystem::path& path);

// Whether open_output(path) would write a new temporary file and replace a regular one with it.
bool replaces_regular_file(const std::filesystem::path& path);

// Runs puts with the cleanup signals held: outputs put in place together
// (a map and its world file) are left both or neither by a signal.
void with_signals_held(const std::function<void()>& puts);

// For a program: lets SIGINT, SIGTERM and SIGHUP remove every temporary file
// still pending before they end the process (those that were ignored on
// entry stay ignored), and turns SIGPIPE and SIGXFSZ into failed writes,
// which are reported as such. Called once, before any output is opened.
void install_signal_cleanup();

}  // namespace veldr
