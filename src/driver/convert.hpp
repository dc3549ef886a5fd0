// One whole conversion: header in, header out, rows in, rows out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "bmp/header.hpp"
#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// MapFormat: the format the border map is written in.
enum class MapFormat { bmp, png, tiff };

// OutputOpener: called once the input has been accepted, before anything is
// written; returns the sink for the output, or nullptr when it cannot be had.
using OutputOpener = std::function<ByteSink*(const Header&)>;

// Converts the bitmap read from in. The output is opened only after the whole
// header has been checked and every buffer of the run allocated, so a refused
// input, or one whose rows do not fit in memory, never touches it.
// The input's format is told by its first bytes: BMP, or PNG and TIFF where
// the build reads them. TIFF is read through random, the same input at any
// offset, where there is one (a regular file, memory).
Outcome convert(Reader& in, std::optional<std::uint64_t> input_size, const Limits& limits,
                const OutputOpener& open_output, MapFormat format = MapFormat::bmp, RandomAccess* random = nullptr);

// The rest of a conversion once h has been read from in and accepted: the
// buffers, then the output, then the rows.
// random, where there is one, is the same input at any offset.
Outcome convert_rows(Reader& in, const Header& h, const OutputOpener& open_output, MapFormat format = MapFormat::bmp,
                     RandomAccess* random = nullptr, const Limits& limits = {});

// The limits on a bitmap's header for a map in format: the rows of a PNG or
// TIFF map pass through the compressors' buffers too, so compressed or
// streamed rows for one may be half as wide, as wide as PNG and TIFF rows.
Limits header_limits(MapFormat format, const Limits& limits);

// True when the build reads and writes PNG, and TIFF.
bool png_available();
bool tiff_available();

}  // namespace veldr
