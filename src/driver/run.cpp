#include "driver/run.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "bmp/header.hpp"
#include "core/stream.hpp"
#include "driver/convert.hpp"
#include "pass/bands.hpp"
#include "driver/output.hpp"

namespace fs = std::filesystem;

namespace veldr {
namespace {

// Finishes an open output: in place when complete, removed otherwise.
Outcome finish_output(Outcome outcome, Output& out) {
    if (!out.is_open()) return outcome;
    if (!output_complete(outcome)) {
        out.abandon();
        return outcome;
    }
    return out.commit() ? outcome : Outcome::write_failed;
}

// The map's format, told by the output's name: .png is PNG, .tif and .tiff
// TIFF (any case), anything else BMP, so every name that worked before still
// gives a BMP.
MapFormat map_format_of(const fs::path& out_path) {
    std::string ext = out_path.extension().string();
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".png") return MapFormat::png;
    return ext == ".tif" || ext == ".tiff" ? MapFormat::tiff : MapFormat::bmp;
}

Outcome convert_open_input(std::FILE* fp1, const OpenFile& input, const fs::path& out_path, Output& out) {
    const MapFormat format = map_format_of(out_path);
    if ((format == MapFormat::png && !png_available()) || (format == MapFormat::tiff && !tiff_available()))
        return Outcome::format_unavailable;
    std::setvbuf(fp1, nullptr, _IONBF, 0);  // the reader does its own buffering
    FileSource source(fp1);
    Reader reader(source);

    Outcome refusal = Outcome::output_refused;
    const auto open_output = [&](const Header&) -> ByteSink* {
        if (out.is_open()) return &out.sink();
        // Judged on the file that is open, so no renaming during the run can make the output overwrite it.
        if (input.id && id_of(out_path) == input.id) {
            refusal = Outcome::same_file;
            return nullptr;
        }
        if (format == MapFormat::tiff && !Output::replaces_regular_file(out_path)) {  // TIFF seeks back
            refusal = Outcome::tiff_output_needs_file;
            return nullptr;
        }
        return out.open(out_path) ? &out.sink() : nullptr;
    };

    Limits limits;
    // Decoding ahead and compressing beside the pass gain little past eight threads.
    limits.threads = std::min(usable_cpus(), 8u);
    const std::uint8_t* head = reader.peek(2);
    std::optional<FileRandomAccess> random;  // the input at any offset, where it is a regular file
    if (input.size) random.emplace(fp1, *input.size);
    RandomAccess* const at_any_offset = random ? &*random : nullptr;
    if (head == nullptr || head[0] != 'B' || head[1] != 'M') {  // another format, or none the library reads
        const Outcome outcome = convert(reader, input.size, limits, open_output, format, at_any_offset);
        return finish_output(outcome == Outcome::output_refused ? refusal : outcome, out);
    }
    const HeaderResult read = read_header(reader, input.size, header_limits(format, limits));
    if (read.outcome != Outcome::converted) return read.outcome;
    const Header& h = read.header;

    // Stored rows of a regular file into a regular BMP file: bands of rows on
    // several threads, at computed offsets, where the image is large enough.
    if (format == MapFormat::bmp && h.compression == Compression::none && input.size &&
        Output::replaces_regular_file(out_path)) {
        BandPlan plan(h, derive_geometry(h), limits.threads);
        if (!plan.empty()) {
            if (open_output(h) == nullptr) return refusal;
            if (out.is_temporary()) return finish_output(plan.run(fileno(fp1), out.fd()), out);
        }
    }
    const Outcome outcome = convert_rows(reader, h, open_output, format, at_any_offset, limits);
    return finish_output(outcome == Outcome::output_refused ? refusal : outcome, out);
}

}  // namespace

Outcome convert_file(const fs::path& in, const fs::path& out_path, const InputOpened& opened) {
    std::FILE* fp1 = open_file(in, false);  // fp1: the input stream
    const OpenFile input = fp1 != nullptr ? describe(fp1) : OpenFile{};
    if (opened) opened(input);
    if (fp1 == nullptr || input.directory) {
        if (fp1 != nullptr) std::fclose(fp1);
        return Outcome::cannot_open_input;
    }
    Outcome outcome;
    {
        Output out;  // removes an incomplete output however the run ends
        try {
            outcome = convert_open_input(fp1, input, out_path, out);
        } catch (const std::bad_alloc&) {
            outcome = Outcome::out_of_memory;
        }
    }
    std::fclose(fp1);
    return outcome;
}

Outcome convert_file(const fs::path& in, const fs::path& out) {
    return convert_file(in, out, InputOpened{});
}

}  // namespace veldr
