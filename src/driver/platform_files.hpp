// The system's calls beneath an output, one implementation per platform
// (files_posix.cpp, files_windows.cpp): making, renaming, linking and
// removing its files, and the streams it writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "driver/output_names.hpp"

namespace veldr {

// Makes a temporary file of its own whose name begins with stem, names it
// in temp and opens it for writing; -1 when it cannot be made, errno then
// saying why. Called with the cleanup signals held.
int make_temp_file(const Name& stem, Name& temp);

// Gives the temporary file fd the permission bits (and, where it may, the
// owner) of the file at target it replaces, or those of a new file.
void adopt_mode(int fd, const std::filesystem::path& target);

// Gives the file named file, which a library made by name in the temporary's
// place, the mode adopt_mode() gives; false where nothing is there.
bool adopt_mode_of_name(const Name& file, const std::filesystem::path& target);

// The stream that writes the temporary file fd, null when it cannot be had.
std::FILE* open_temp_stream(int fd);

void close_descriptor(int fd);

// Renames from onto to, replacing what is there.
bool move_into_place(const Name& from, const std::filesystem::path& to);

// Gives the file at target a second name, false where the file system has no such links.
bool second_link(const std::filesystem::path& target, const Name& name);

// Removes a name; safe in a signal handler.
void remove_name(const NameChar* name);

// The descriptor of this process that a name reaches, open or not, or -1.
int named_descriptor(const std::filesystem::path& p);

// The output stream of an in-place target: the descriptor it names as it
// stands, its append flag kept, or the name opened.
std::FILE* open_in_place(const std::filesystem::path& p);

// Lets a pipe hold more, where the system allows: the rows then leave in
// whole blocks, with fewer waits for the reader.
void widen_pipe(std::FILE* fp);

// Whether the file behind fp holds exactly the extent bytes written. Every
// byte of an output is written, so a hole in it means the file was cut
// short under the run and grown again by later writes; a file of another
// size than the furthest byte written was cut, or added to, after the last write.
bool is_whole(std::FILE* fp, std::uint64_t extent);

}  // namespace veldr
