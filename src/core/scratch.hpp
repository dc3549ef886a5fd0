// Scratch files: temporary files of no name of their own, in the folder the
// environment names for them.
#pragma once

#include <cstdio>
#include <string>

namespace veldr {

// The folder temporary files are made in: TMPDIR where it is set and not
// empty, else /tmp (on Windows, the folder GetTempPath gives).
std::string temporary_folder();

// A new file in temporary_folder(), open for reading and writing, gone once
// it is closed or the process ends; null where it cannot be made.
std::FILE* scratch_file();

}  // namespace veldr
