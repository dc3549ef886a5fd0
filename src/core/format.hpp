// What a format offers the rest of the program: a probe that knows its first
// bytes, an open that checks the whole header against the limits and gives
// the rows with their description, a writer made from a map's description,
// and what that writer supports. A format's folder fills one Format; the
// table of formats lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/image.hpp"
#include "core/limits.hpp"
#include "core/rows.hpp"
#include "core/stored_rows.hpp"
#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// Input: an input as a format may read it.
struct Input {
    Reader& stream;                     // stream: positioned at the first byte
    RandomAccess* random = nullptr;     // random: the same input at any offset, where it is a file or memory
    std::optional<std::uint64_t> size;  // size: its length, where it is known
    std::uint32_t page = 0;             // page: the image of a file of many that is opened, from 0
    // places: where the file's pages begin, as its format found them; empty
    // until a first opening fills it, so that later ones go to their page at
    // once. Null where the input is opened once.
    std::vector<std::uint64_t>* places = nullptr;
};

// Opened: an accepted image, or why it was refused.
struct Opened {
    Outcome refusal = Outcome::converted;  // refusal: converted when the image was accepted
    ImageInfo info;                        // info: its description
    std::unique_ptr<RowSource> rows;       // rows: its rows in info.order, read as the stream goes
    std::optional<StoredLayout> stored;    // stored: where its rows lie uncompressed in the input, if they do
    bool decodes = false;                  // decodes: each row costs decoding, worth a thread of its own
    BandedRows* bands = nullptr;           // bands: the same rows in bands several threads decode, where they can
    // swapped: samples arrive in the other byte order than the machine's, as
    // the file stores them: equality does not care, a nodata label does
    bool swapped = false;

    static Opened refused(Outcome o) {
        Opened r;
        r.refusal = o;
        return r;
    }
};

// Format: one image format, as the table of formats lists it.
struct Format {
    const char* name;         // name: as messages and the version line say it
    const char* suffixes[3];  // suffixes: the output names that ask for it, in lower case; unused ones null
    std::size_t probe_bytes;  // probe_bytes: the first bytes probe() needs
    bool (*probe)(const std::uint8_t* head);  // probe: true when the first probe_bytes bytes are this format's
    // open: checks the header and readies the rows, the stream positioned at
    // the first byte; null where the build does not read the format. May
    // throw std::bad_alloc.
    Opened (*open)(const Input& in, const Limits& limits);
    // writer: a writer of a map described by map, laid out as request asks
    // (within what traits offers), compressing on up to threads threads; null
    // where the build does not write the format. Throws std::bad_alloc.
    std::unique_ptr<MapWriter> (*writer)(const ImageInfo& map, const MapRequest& request, unsigned threads);
    WriterTraits traits;  // traits: what the writer supports
    // not_read, not_written: the outcomes for an input of this format, and
    // an output named for it, where the build does not read or write it.
    Outcome not_read;
    Outcome not_written;
    // needs_file: the outcome for a map asked of a pipe or a device, for a writer that needs to seek.
    Outcome needs_file;
    // libraries: the libraries the format is read and written with and their versions ("libspng 0.7.3,
    // zlib 1.2.13"), where it needs any.
    const char* (*libraries)() = nullptr;
    // world_suffix: the suffix of the world file that carries a map's
    // georeferencing beside it (".pgw"), where the format holds none of its own.
    const char* world_suffix = nullptr;
};

// A format known by its first bytes and its suffixes but neither read nor
// written: not_read and not_written say so to an input and an output of it.
constexpr Format known_only(const char* name, const char* suffix, const char* other_suffix, std::size_t probe_bytes,
                            bool (*probe)(const std::uint8_t*), Outcome not_read, Outcome not_written) {
    return Format{name,           {suffix, other_suffix, nullptr},
                  probe_bytes,    probe,
                  nullptr,        nullptr,
                  WriterTraits{}, not_read,
                  not_written,    Outcome::converted};
}

// The opening of a decoded image: rows that know their own description, or
// the refusal that left them null.
template <class Rows>
Opened decoded(std::unique_ptr<Rows> rows, Outcome refusal) {
    Opened o;
    o.refusal = refusal;
    if (!rows) return o;
    o.info = rows->info();
    o.swapped = rows->swapped();
    if constexpr (std::is_base_of_v<BandedRows, Rows>) o.bands = rows.get();
    o.rows = std::move(rows);
    o.decodes = true;
    return o;
}

}  // namespace veldr
