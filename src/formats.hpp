// The table of formats: which one an input is, by its first bytes, and which
// one an output's name asks for, by its suffix.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/format.hpp"

namespace veldr {

// Every format the program knows, read and written or not, in the order
// their probes are tried.
const std::vector<const Format*>& known_formats();

// The format that reads inputs no probe knows (its refusal names them) and
// writes outputs whose names ask for no format: BMP.
const Format& default_format();

// The format of the input whose next bytes in holds, told by its first bytes.
const Format& format_of_input(Reader& in);

// Why an input that is a directory is refused: cannot_open_input, or the
// outcome that names the store it is, where holds(name) says it holds a
// file of a name that marks one (a Zarr store's .zarray, say).
Outcome directory_refusal(const std::function<bool(const char* name)>& holds);

// The format an output's name asks for by its suffix, in any case.
const Format& format_of_output(const std::filesystem::path& name);

// The format whose suffix is name ("png", ".tif", in any case); null when none is.
const Format* format_named(const std::string& name);

// The names of the formats that pass a test, as "BMP, PNG or TIFF" with the
// last joined by last ("or", "and"); "no format of this build" where none passes.
std::string format_names(bool (*passes)(const Format&), const char* last);

}  // namespace veldr
