// What a format offers the rest of the program: a probe that knows its first
// bytes, an open that checks the whole header against the limits and gives
// the rows with their description, a writer made from a map's description,
// and what that writer supports. A format's folder fills one Format; the
// table of formats lists them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/arcs.hpp"
#include "core/image.hpp"
#include "core/limits.hpp"
#include "core/rows.hpp"
#include "core/stored_rows.hpp"
#include "core/stream.hpp"
#include "core/vectors.hpp"
#include "core/volume.hpp"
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
    std::shared_ptr<VolumeRows> volume;    // volume: the rows as a volume, read from any slice, where info.depth > 1
    // swapped: samples arrive in the other byte order than the machine's, as
    // the file stores them: equality does not care, a nodata label does
    bool swapped = false;

    static Opened refused(Outcome o) {
        Opened r;
        r.refusal = o;
        return r;
    }
};

// The outcome of an input that no format reads. The public table spells it
// not_bmp, as callers and scripts know it, because an input that no probe
// knows falls to BMP, whose signature it then lacks; its message stays
// "Not a BMP File".
constexpr Outcome format_not_read = Outcome::not_bmp;

// Format: one image format, as the table of formats lists it. A format's
// folder sets by name the fields it has; every other stays as here, so that
// a format without a reader, a writer or a need of its own says nothing of it.
struct Format {
    // Probe: true when the first bytes at head are the format's.
    using Probe = bool(const std::uint8_t* head);
    // Open: checks the header against the limits and readies the rows, the
    // stream positioned at the first byte. May throw std::bad_alloc.
    using Open = Opened(const Input& in, const Limits& limits);
    // Writer: a writer of a map described by map, laid out as request asks
    // (within what the traits offer), compressing on up to threads threads.
    // Throws std::bad_alloc.
    using Writer = std::unique_ptr<MapWriter>(const ImageInfo& map, const MapRequest& request, unsigned threads);
    // PairsWriter: a writer of the pairs of labels that meet in the image
    // described by image. Throws std::bad_alloc.
    using PairsWriter = std::unique_ptr<PairWriter>(const ImageInfo& image);
    // ArcsWriter: a writer of the arcs between the labels of the image
    // described by image. Throws std::bad_alloc.
    using ArcsWriter = std::unique_ptr<ArcWriter>(const ImageInfo& image);
    using Suffixes = std::array<const char*, 3>;  // Suffixes: room for a format's; the unused ones null

    const char* name = nullptr;   // name: as messages and the version line say it
    Suffixes suffixes{};          // suffixes: the output names that ask for it, in lower case
    std::size_t probe_bytes = 0;  // probe_bytes: the first bytes probe() needs
    Probe* probe = nullptr;       // probe: knows the format by its first probe_bytes bytes
    Open* open = nullptr;         // open: opens an input of it; null where the build does not read it
    Writer* writer = nullptr;     // writer: makes a writer of a map; null where the build does not write it
    WriterTraits traits;          // traits: what the writer supports
    Outcome not_read = Outcome::format_unavailable;     // not_read: the outcome for an input where open is null
    Outcome not_written = Outcome::format_unavailable;  // not_written: the outcome for an output where writer is null
    Outcome needs_file = Outcome::converted;  // needs_file: the outcome for a map sent to a pipe, if it must seek
    const char* (*libraries)() = nullptr;     // libraries: what reads and writes it ("libspng 0.7.3, zlib 1.2.13")
    const char* world_suffix = nullptr;  // world_suffix: its world file's (".pgw"), where it holds no georeferencing
    // pairs_writer: makes a writer of the pairs of labels that meet, where
    // the traits take label pairs; null where the build does not write it
    PairsWriter* pairs_writer = nullptr;
    // arcs_writer: makes a writer of the arcs between labels, where the
    // traits take arcs; null where the build does not write it
    ArcsWriter* arcs_writer = nullptr;
    // probe_least: where not 0, the fewest bytes probe() can know the format
    // by: an input shorter than probe_bytes but as long as this reaches it
    // padded with zeros (a compressed header, whose first bytes are short)
    std::size_t probe_least = 0;

    // Whether the build writes the format, whatever its writer takes.
    constexpr bool written() const { return writer != nullptr || pairs_writer != nullptr || arcs_writer != nullptr; }

    // A format as messages name it, known by nothing else yet.
    static constexpr Format named(const char* name) {
        Format f;
        f.name = name;
        return f;
    }
    // The format, told by probe from the first bytes bytes of an input.
    constexpr Format probed(std::size_t bytes, Probe* known) const {
        Format f = *this;
        f.probe_bytes = bytes;
        f.probe = known;
        return f;
    }
    // The same, also told from as few as least bytes, the rest zeros.
    constexpr Format probed(std::size_t least, std::size_t bytes, Probe* known) const {
        Format f = probed(bytes, known);
        f.probe_least = least;
        return f;
    }
    // The format as the output names of these suffixes ask for it.
    constexpr Format suffixed(Suffixes names) const {
        Format f = *this;
        f.suffixes = names;
        return f;
    }
};

// A format known by its first bytes and its suffixes but neither read nor
// written: not_read says so to an input of it, and format_not_written to an output.
constexpr Format known_only(const char* name, Outcome not_read) {
    Format f = Format::named(name);
    f.not_read = not_read;
    f.not_written = Outcome::format_not_written;
    return f;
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
