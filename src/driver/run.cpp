#include "driver/run.hpp"

#include <cstdio>
#include <new>

#include "bitmap/header.hpp"
#include "bitmap/stream.hpp"
#include "contour/convert.hpp"
#include "driver/output.hpp"

namespace fs = std::filesystem;

namespace veldr {
namespace {

Outcome convert_open_input(std::FILE* fp1, const OpenFile& input, const fs::path& out_path, Output& out) {
    std::setvbuf(fp1, nullptr, _IONBF, 0);  // the reader does its own buffering
    FileSource source(fp1);
    Reader reader(source);
    Outcome refusal = Outcome::output_refused;
    const auto open_output = [&](const Header&) -> ByteSink* {
        // Judged on the file that is open, so no renaming during the run can make the output overwrite it.
        if (input.id && id_of(out_path) == input.id) {
            refusal = Outcome::same_file;
            return nullptr;
        }
        return out.open(out_path) ? &out.sink() : nullptr;
    };
    Outcome outcome = convert(reader, input.size, Limits{}, open_output);
    if (outcome == Outcome::output_refused) return refusal;
    if (out.is_open()) {
        if (!output_complete(outcome))
            out.abandon();
        else if (!out.commit())
            outcome = Outcome::write_failed;
    }
    return outcome;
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
