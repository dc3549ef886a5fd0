// The names an output goes by: what a name leads to, and the names of the
// temporary files written beside its target.
#pragma once

#include <filesystem>
#include <optional>

namespace veldr {

using Name = std::filesystem::path::string_type;  // a file name in the system's own encoding
using NameChar = Name::value_type;

// A name that reaches a descriptor already open in a process
// (/dev/stdout, /dev/fd/N, /proc/PID/fd/N): it is written where it stands,
// never replaced.
bool names_descriptor(const std::filesystem::path& p);

// The descriptor that a name reaches, open or not, or -1; pid is this
// process's, as /proc/PID/fd/N names its own descriptors.
int descriptor_named(const std::filesystem::path& p, long pid);

// The file a name leads to through symbolic links: the output replaces that
// file and leaves the links as they are. None for links that lead nowhere
// in 40 steps (a loop), which the system would refuse to open too; errno
// then says why.
std::optional<std::filesystem::path> follow_links(std::filesystem::path p);

// A regular output, new or existing, is written to a temporary file beside it.
bool takes_temporary(const std::filesystem::path& target);

// The start of every temporary file's name for target: a hidden name in
// target's folder, "./.map.bmp.veldr-" for map.bmp, which the system's
// own unique ending completes.
Name temporary_stem(const std::filesystem::path& target);

// The name the file an output replaces is kept under while the output
// may still be taken back: its temporary file's name and a tilde.
Name aside_name(const Name& temporary);

}  // namespace veldr
