// Every message the program prints about a run, from the one table of
// outcomes, and the library's version.
#include <string>

#include "core/braces.hpp"
#include "core/limits.hpp"
#include "core/scratch.hpp"
#include "formats.hpp"
#include "veldr/veldr.hpp"

#ifndef VELDR_VERSION
#define VELDR_VERSION "0.0.0"
#endif

namespace veldr {
namespace {

// Entry: one line of the table of outcomes.
struct Entry {
    const char* name;  // name: as the enumerator is spelled
    OutcomeKind kind;  // kind: what it says about the run
    int status;        // status: the program's exit status
    const char* text;  // text: the message, with its bounds and format lists in braces
};

constexpr Entry table[] = {
#define VELDR_OUTCOME_ENTRY(name, kind, status, text) {#name, OutcomeKind::kind, status, text},
    VELDR_OUTCOMES(VELDR_OUTCOME_ENTRY)
#undef VELDR_OUTCOME_ENTRY
};
static_assert(sizeof table / sizeof table[0] == outcome_count, "one entry for every outcome");

// What a value outside the table, a number cast to an Outcome, is called and says.
constexpr Entry unknown = {"unknown outcome", OutcomeKind::format, 1, "unknown outcome\n"};

const Entry& entry(Outcome o) {
    const auto i = static_cast<std::size_t>(o);  // a negative value too lies past the table's end
    return i < outcome_count ? table[i] : unknown;
}

// A count a run found, or "N" where it found none.
std::string count_or_n(std::uint64_t count) {
    return count != 0 ? std::to_string(count) : "N";
}

// What a name in braces stands for in a message.
std::string value_of(const std::string& key, const Found& found) {
    if (key == "pages") return count_or_n(found.pages);
    if (key == "bits") return count_or_n(found.bits);
    if (key == "side") return count_or_n(found.side);
    if (key == "page") return count_or_n(found.page);
    const Limits limits;
    if (key == "max_pixels") return std::to_string(limits.max_pixels);
    if (key == "max_row_width") return std::to_string(limits.max_row_width);
    if (key == "max_codec_row_width") return std::to_string(bounds::max_codec_row_width);
    if (key == "max_interlaced_bytes") return std::to_string(limits.max_interlaced_bytes);
    if (key == "pixels_per_input_byte") return std::to_string(bounds::pixels_per_input_byte);
    if (key == "max_band_bytes") return std::to_string(limits.max_band_bytes);
    if (key == "max_tiff_allocation") return std::to_string(limits.max_tiff_allocation);
    if (key == "max_loose_tile_side") return std::to_string(bounds::max_loose_tile_side);
    if (key == "max_turned_pixels") return std::to_string(limits.max_turned_pixels);
    if (key == "max_text_chunk") return std::to_string(bounds::max_text_chunk);
    if (key == "max_chunk") return std::to_string(bounds::max_chunk);
    if (key == "max_kept_chunks") return std::to_string(bounds::max_kept_chunks);
    if (key == "temporary_folder") return temporary_folder();
    if (key == "max_png_side_bytes") return std::to_string(limits.max_png_side_bytes);
    if (key == "max_tile_side") return std::to_string(bounds::max_tile_side);
    if (key == "formats_read") return format_names([](const Format& f) { return f.open != nullptr; }, "and");
    if (key == "formats_written") return format_names([](const Format& f) { return f.written(); }, "or");
    if (key == "formats_bilevel")
        return format_names([](const Format& f) { return f.writer != nullptr && f.traits.bilevel; }, "or");
    if (key == "formats_tiled")
        return format_names([](const Format& f) { return f.writer != nullptr && f.traits.tile_multiple != 0; }, "or");
    if (key == "formats_big_offsets")
        return format_names([](const Format& f) { return f.writer != nullptr && f.traits.big_offsets; }, "or");
    if (key == "formats_overviews")
        return format_names([](const Format& f) { return f.writer != nullptr && f.traits.overviews; }, "or");
    if (key == "formats_volumes")
        return format_names([](const Format& f) { return f.writer != nullptr && (f.traits.volumes || f.traits.pages); },
                            "or");
    if (key == "formats_never_empty")
        return "a " + format_names([](const Format& f) { return f.writer != nullptr && !f.traits.empty_ok; }, "or");
    return "{" + key + "}";
}

}  // namespace

const char* name(Outcome o) {
    return entry(o).name;
}

OutcomeKind kind(Outcome o) {
    return entry(o).kind;
}

int exit_status(Outcome o) {
    return entry(o).status;
}

std::string message(Outcome o) {
    return message(o, Found{});
}

std::string message(Outcome o, const Found& found) {
    return fill_braces(entry(o).text, [&](const std::string& key) { return value_of(key, found); });
}

bool output_complete(Outcome o) {
    return kind(o) == OutcomeKind::converted || kind(o) == OutcomeKind::warning;
}

const char* version() {
    return VELDR_VERSION;
}

}  // namespace veldr
