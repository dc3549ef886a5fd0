// What the program says of itself: its usage, its help and its version.
#pragma once

#include <string>

namespace veldr {

// The usage line and the banner, printed for a call without two names.
std::string usage_text();

// --help: what the program does, its formats, its options, its exit statuses.
std::string help_text();

// --version: the banner, the formats of the build and the libraries' versions.
std::string version_text();

}  // namespace veldr
