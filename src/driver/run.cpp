#include "driver/run.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "core/cpu.hpp"
#include "core/stream.hpp"
#include "driver/convert.hpp"
#include "driver/output.hpp"

namespace fs = std::filesystem;

namespace veldr {
namespace {

// Finishes an open output: in place when complete, removed otherwise.
Outcome finish_output(Outcome outcome, std::unique_ptr<OutputFile>& out) {
    if (!out) return outcome;
    if (!output_complete(outcome)) {
        out.reset();
        return outcome;
    }
    return out->commit() ? outcome : Outcome::write_failed;
}

Outcome convert_open_input(std::FILE* fp1, const OpenFile& input, const fs::path& out_path,
                           std::unique_ptr<OutputFile>& out, const RunOptions& options) {
    if (out_path.empty()) return Outcome::output_refused;  // before anything is read
    const Format& to = options.format != nullptr ? *options.format : format_of_output(out_path);
    if (to.writer == nullptr) return to.not_written;
    std::setvbuf(fp1, nullptr, _IONBF, 0);  // the reader does its own buffering
    FileSource source(fp1);
    Reader reader(source);
    std::optional<FileRandomAccess> random;  // the input at any offset, where it is a regular file
    if (input.size) random.emplace(fp1, *input.size);

    Ends ends;
    ends.output_is_new_file = replaces_regular_file(out_path);
#ifndef _WIN32
    if (input.size) ends.input_fd = fileno(fp1);
#endif
    Outcome refusal = Outcome::output_refused;
    const auto open_map = [&](const ImageInfo&) -> ByteSink* {
        // Judged on the file that is open, so no renaming during the run can make the output overwrite it.
        if (input.id && output_id(out_path) == input.id) {
            refusal = Outcome::same_file;
            return nullptr;
        }
        if (to.traits.needs_seek && !ends.output_is_new_file) {
            refusal = to.needs_file;
            return nullptr;
        }
        out = open_output(out_path);
        return out ? &out->sink() : nullptr;
    };
    Limits limits;
    limits.threads = run_threads();
    limits.decoding_threads = decoding_threads();
    ConvertSettings run;
    run.ends = ends;
    run.progress = options.progress;
    run.nodata = options.nodata;
    const Outcome outcome = convert(reader, input.size, limits, open_map, to, random ? &*random : nullptr, run);
    return finish_output(outcome == Outcome::output_refused ? refusal : outcome, out);
}

}  // namespace

Outcome convert_file(const fs::path& in_name, const fs::path& out_name, const RunOptions& options) {
    // A library caller's "-" is a file of that name.
    const auto named = [&](const fs::path& p) {
        return names_standard_stream(p) && !options.dash_is_standard ? fs::path(".") / p : p;
    };
    const fs::path in = named(in_name), out_path = named(out_name);
    std::FILE* fp1 = names_standard_stream(in) ? open_standard(false) : open_file(in, false);  // fp1: the input stream
    const OpenFile input = fp1 != nullptr ? describe(fp1) : OpenFile{};
    if (options.opened) options.opened(input);
    if (fp1 == nullptr || input.directory) {
        if (fp1 != nullptr) std::fclose(fp1);
        return Outcome::cannot_open_input;
    }
    Outcome outcome;
    {
        std::unique_ptr<OutputFile> out;  // removes an incomplete output however the run ends
        try {
            outcome = convert_open_input(fp1, input, out_path, out, options);
        } catch (const std::bad_alloc&) {
            outcome = Outcome::out_of_memory;
        }
    }
    std::fclose(fp1);
    return outcome;
}

Outcome convert_file(const fs::path& in, const fs::path& out) {
    return convert_file(in, out, RunOptions{});
}

Outcome convert_file(const fs::path& in, const fs::path& out, const veldr::ConvertOptions& options) {
    RunOptions run;
    run.progress = options.progress ? &options.progress : nullptr;
    run.nodata = options.nodata;
    if (!options.format.empty()) {
        run.format = format_named(options.format);
        if (run.format == nullptr || run.format->writer == nullptr) return Outcome::format_not_written;
    }
    return convert_file(in, out, run);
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
