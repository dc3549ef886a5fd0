#include "driver/run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "core/cpu.hpp"
#include "core/stream.hpp"
#include "driver/convert.hpp"
#include "driver/output.hpp"
#include "driver/world_file.hpp"

namespace fs = std::filesystem;

namespace veldr {
namespace {

// The outputs of a run: the map, and the world file beside it where the map carries georeferencing its format
// cannot hold. Destroying them removes whichever was not committed.
struct Outputs {
    std::unique_ptr<OutputFile> map;    // map: the map's file
    std::unique_ptr<OutputFile> world;  // world: its world file, where it has one
};

// Tells found, where set, the system's reason for refusing a file (errno e, where it gave one).
void note_refusal(Found* found, int e) {
    if (found != nullptr && e != 0) found->error = std::error_code(e, std::generic_category());
}

// Finishes the open outputs: in place when complete, removed otherwise. The
// world file goes first, so that a map in place always has its own; where
// the map then fails, the world file it replaced returns (or, where there
// was none, the one put for it goes), so the old map keeps its own. found,
// where set, is told why the system refused the map (the world file's
// failures, of another name than the output's, tell no reason).
Outcome finish_output(Outcome outcome, Outputs& out, Found* found) {
    if (!out.map) return outcome;
    if (!output_complete(outcome)) {
        if (outcome == Outcome::write_failed) note_refusal(found, out.map->error());
        out.world.reset();
        out.map.reset();
        return outcome;
    }
    // A signal between the two would leave the world file without its map.
    bool world_failed = false, map_failed = false;
    with_signals_held([&] {
        world_failed = out.world && !out.world->commit_keeping_old();
        if (world_failed) {
            out.map.reset();
            return;
        }
        map_failed = !out.map->commit();
        if (out.world) out.world->settle(map_failed);
    });
    if (world_failed) return Outcome::write_failed;
    if (!map_failed) return outcome;
    note_refusal(found, out.map->error());
    return Outcome::write_failed;
}

// Opens the world file of a map described by map, named world_path, and
// writes it: converted where it needs none, or it is written and waits for
// the commit; else why not. A world file is a regular file of its own: a
// FIFO, a device or a descriptor in its place is refused, never opened.
Outcome open_world_file(const ImageInfo& map, const fs::path& world_path, Outputs& out) {
    if (!map.georef || world_path.empty()) return Outcome::converted;
    const std::optional<std::string> text = world_file_text(*map.georef);
    if (!text) return Outcome::converted;
    out.world = open_output(world_path, Placement::own_file);
    if (!out.world) return Outcome::output_refused;
    const bool written = out.world->sink().write(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    return written ? Outcome::converted : Outcome::write_failed;
}

// InputWorldFile: the world file beside a named input, looked for when a
// page first has no georeferencing of its own.
struct InputWorldFile {
    fs::path image;                  // image: the input's name; empty where it is no regular file of its own
    bool looked = false;             // looked: the world file was looked for
    std::optional<WorldFile> found;  // found: the world file that placed the input

    explicit InputWorldFile(fs::path name) : image(std::move(name)) {}
    // The georeferencing the world file gives, where there is one: looked for the first time only.
    std::optional<Georef> georef() {
        if (!looked && !image.empty()) found = world_file_beside(image);
        looked = true;
        if (!found) return std::nullopt;
        return found->georef;
    }
    // Whether the output named p would replace the world file that placed the input.
    bool replaced_by(const fs::path& p) const { return found && output_id(p) == found->id; }
};

// The world file's name beside a map named out_path, empty where it has none.
// A world file lies beside a map of a file of its own, named as the map
// with the format's suffix; a map named as its own world file would be (a
// PNG called NAME.pgw) has none, as the one would replace the other.
fs::path world_path_of(const Format& to, const fs::path& out_path, bool output_is_new_file) {
    fs::path world_path;
    if (to.world_suffix != nullptr && output_is_new_file && !names_standard_stream(out_path))
        world_path = fs::path(out_path).replace_extension(to.world_suffix);
    if (world_path == out_path) world_path.clear();
    return world_path;
}

// Why the map described by map, of the format to, may not be opened as
// out_path (with its world file as world_path, where it has one): it would
// overwrite the input (judged on the file that is open, so no renaming
// during the run can make it do so) or the world file that placed the input,
// or its format must seek where the output is no file of its own; converted
// where it may.
Outcome map_refusal(const ImageInfo& map, const Format& to, const fs::path& out_path, const fs::path& world_path,
                    bool output_is_new_file, const OpenFile& input, const InputWorldFile& beside) {
    const bool has_world = map.georef && !world_path.empty();
    if (input.id && output_id(out_path) == input.id) return Outcome::same_file;
    if (to.traits.needs_seek && !output_is_new_file) return to.needs_file;
    if (has_world && input.id && output_id(world_path) == input.id) return Outcome::same_file;
    if (beside.replaced_by(out_path) || (has_world && beside.replaced_by(world_path))) return Outcome::same_file;
    return Outcome::converted;
}

// Converts the open input into the map named out_path, opening the outputs in
// out when the map is known and committing them, or removing them, at the end.
Outcome convert_open_input(std::FILE* input_stream, const OpenFile& input, InputWorldFile& beside,
                           const fs::path& out_path, const Format& to, Outputs& out, const ConvertOptions& options) {
    std::setvbuf(input_stream, nullptr, _IONBF, 0);  // the reader does its own buffering
    FileSource source(input_stream);
    Reader reader(source);
    std::optional<FileRandomAccess> random;  // the input at any offset, where it is a regular file
    if (input.size) random.emplace(input_stream, *input.size);

    Ends ends;
    ends.output_is_new_file = replaces_regular_file(out_path);
#ifndef _WIN32
    if (input.size) ends.input_fd = fileno(input_stream);
#endif
    const fs::path world_path = world_path_of(to, out_path, ends.output_is_new_file);
    Outcome refusal = Outcome::output_refused;
    const auto open_map = [&](const ImageInfo& map) -> ByteSink* {
        const Outcome unfit = map_refusal(map, to, out_path, world_path, ends.output_is_new_file, input, beside);
        if (unfit != Outcome::converted) {
            refusal = unfit;
            return nullptr;
        }
        out.map = open_output(out_path);
        if (!out.map) {
            note_refusal(options.found, errno);
            return nullptr;
        }
        const Outcome world = open_world_file(map, world_path, out);
        if (world != Outcome::converted) {
            refusal = world;
            return nullptr;
        }
        return &out.map->sink();
    };
    Limits limits;
    limits.threads = run_threads();
    limits.decoding_threads = decoding_threads();
    const Outcome outcome = convert(reader, input.size, limits, open_map, to, random ? &*random : nullptr, options,
                                    ends, [&beside] { return beside.georef(); });
    return finish_output(outcome == Outcome::output_refused ? refusal : outcome, out, options.found);
}

// Whether the folder dir holds an entry of that name.
bool holds_file(const fs::path& dir, const char* name) {
    std::error_code unused;
    return fs::exists(dir / name, unused);
}

// The format of the map: the one options names, or the one the output's name asks for; null where options
// names none that is written.
const Format* map_format(const ConvertOptions& options, const fs::path& out_path) {
    if (options.format.empty()) return &format_of_output(out_path);
    const Format* named = format_named(options.format);
    return named != nullptr && named->written() ? named : nullptr;
}

}  // namespace

Outcome convert_file(const fs::path& in_name, const fs::path& out_name, const ConvertOptions& options,
                     const FileHooks& hooks) {
    // A library caller's "-" is a file of that name.
    const auto named = [&](const fs::path& p) {
        return names_standard_stream(p) && !hooks.dash_is_standard ? fs::path(".") / p : p;
    };
    const fs::path in = named(in_name), out_path = named(out_name);
    if (options.found != nullptr) options.found->error.clear();
    if (names_closed_standard_output(out_path)) return Outcome::output_closed;  // before the input takes its place
    const Format* to = map_format(options, out_path);
    if (to == nullptr) return Outcome::format_not_written;
    std::FILE* input_stream = names_standard_stream(in) ? open_standard(false) : open_file(in, false);
    const int refused = input_stream == nullptr ? errno : 0;  // refused: why the system would not open the input
    const OpenFile input = input_stream != nullptr ? describe(input_stream) : OpenFile{};
    if (hooks.opened) hooks.opened(input);
    if (input_stream == nullptr || input.directory) {
        if (input_stream != nullptr) std::fclose(input_stream);
        note_refusal(options.found, input.directory ? EISDIR : refused);
        // Windows opens no folder as a stream: it is known by its name there.
        std::error_code unused;
        const bool folder = input.directory || (input_stream == nullptr && fs::is_directory(in, unused));
        return folder ? directory_refusal([&](const char* name) { return holds_file(in, name); })
                      : Outcome::cannot_open_input;
    }
    Outcome outcome;
    if (out_path.empty()) {  // before anything is read
        note_refusal(options.found, ENOENT);
        outcome = Outcome::output_refused;
    } else if (!to->written()) {
        outcome = to->not_written;
    } else {
        Outputs out;  // removes an incomplete output however the run ends
        // A world file lies beside a file, not a stream.
        InputWorldFile beside(names_standard_stream(in) || !input.size ? fs::path() : in);
        try {
            outcome = convert_open_input(input_stream, input, beside, out_path, *to, out, options);
        } catch (const std::bad_alloc&) {
            outcome = Outcome::out_of_memory;
        }
    }
    std::fclose(input_stream);
    return outcome;
}

Outcome convert_file(const fs::path& in, const fs::path& out) {
    return convert_file(in, out, ConvertOptions{}, FileHooks{});
}

Outcome convert_file(const fs::path& in, const fs::path& out, const veldr::ConvertOptions& options) {
    return convert_file(in, out, options, FileHooks{});
}

}  // namespace veldr

namespace veldr {

Outcome convert_memory(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                       const std::string& format) {
    out.clear();
    const Format* to = format_named(format);
    if (to == nullptr) return Outcome::format_not_written;
    MemorySource source(data, size);
    MemorySink sink;
    Outcome o;
    try {
        Reader reader(source);
        o = convert(
            reader, size, Limits{}, [&](const ImageInfo&) -> ByteSink* { return &sink; }, *to, &source);
    } catch (const std::bad_alloc&) {
        o = Outcome::out_of_memory;  // the output grows as it is written
    }
    if (output_complete(o)) out = std::move(sink.bytes);
    return o;
}

Outcome convert_memory(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    return convert_memory(data, size, out, "bmp");
}

}  // namespace veldr
