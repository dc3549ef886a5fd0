// libtiff's client procedures over the program's own streams: an input read
// at offsets, an output written at offsets. Shared by the reader and the
// writer of the TIFF folder; nothing outside it sees libtiff.
#pragma once

#include <tiffio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/stream.hpp"

namespace veldr {

// Silences libtiff's process-wide handlers, once: each input's handle
// reports to handlers of its own.
void quiet();

// InputHandle: libtiff's view of a RandomAccess input. The small reads of
// directories come from a block held here: libtiff walks a stack's chain
// of directories, a few bytes at a time, whenever a handle goes to a page,
// and each read would cost a call into the system.
struct InputHandle {
    RandomAccess* in = nullptr;      // in: the input
    std::uint64_t at = 0;            // at: libtiff's position
    std::vector<std::uint8_t> held;  // held: the bytes of the input from held_at, for small reads
    std::uint64_t held_at = 0;       // held_at: where held begins
    // link: where link_bytes is not 0, the bytes shown at link_at in place
    // of the header's offset of the first directory (show_as_first)
    std::array<std::uint8_t, 8> link{};
    std::uint64_t link_at = 0;   // link_at: where the header holds that offset
    std::size_t link_bytes = 0;  // link_bytes: its size, or 0 while the file shows its own
};

// Opens libtiff's handle on the input of in, for reading, with the options
// given, on the directory at offset directory, or the first where it is 0;
// null where the file is not a TIFF libtiff opens.
TIFF* open_input(InputHandle& in, std::uint64_t directory, TIFFOpenOptions* options);

// OutputHandle: libtiff's view of the output, written at offsets. libtiff
// seeks to the end it knows to append, so the size it sees is the sink's
// own extent: a file cut short under the run then shows at the commit.
// libtiff reads back what it wrote of the file's structure (the directories
// it links a new page to, a directory it goes back to), never the pixels:
// those bytes alone are kept, and read from here, so the sink needs no reading.
struct OutputHandle {
    ByteSink* sink = nullptr;  // sink: the output
    std::uint64_t at = 0;      // at: libtiff's position
    bool ok = true;            // ok: every write so far succeeded
    bool pixels = false;       // pixels: the bytes written now are a strip's or a tile's, never read back
    // kept: the structure's bytes as last written, in pieces that do not
    // overlap, by their offsets: a stack's map writes a few pieces a page,
    // each found in the time of a look-up
    std::map<std::uint64_t, std::vector<std::uint8_t>> kept;

    // Keeps the n bytes at src as what was last written at offset.
    void keep(std::uint64_t offset, const std::uint8_t* src, std::size_t n);
    // What was last written at [offset, offset + n); 0 where nothing kept is.
    void recall(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const;
};

// Opens libtiff's handle on the output of out, for writing, a BigTIFF where
// big; null where libtiff cannot.
TIFF* open_output(OutputHandle& out, bool big);

}  // namespace veldr
