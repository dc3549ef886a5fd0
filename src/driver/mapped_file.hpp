// The map file of a banded run over the output's file: sized first, then
// written through a mapping or at offsets. Linux only; elsewhere no run is
// banded.
#pragma once

#include <memory>

#include "core/band_output.hpp"
#include "core/stream.hpp"

namespace veldr {

// Whether this system has band outputs: a run that would take bands streams where it has none.
#ifdef __linux__
constexpr bool has_band_outputs = true;
#else
constexpr bool has_band_outputs = false;
#endif

// The band output over sink, whose descriptor() is a new, empty regular
// file; its writes at offsets go through sink, which is told at the end how
// far the mapped writes reached.
std::unique_ptr<BandOutput> band_output(ByteSink& sink);

// For a program, and before a library's banded run: makes a SIGBUS in a
// thread writing a mapped output, as when the file is cut short under the
// run, a write failure of that run rather than the end of the process. Any
// other SIGBUS goes to the handler that was in place before, as it would
// have without this one. False where no handler could be installed.
bool install_bus_error_handler();

}  // namespace veldr
