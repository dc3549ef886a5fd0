#include "bmp/writer.hpp"

#include <algorithm>
#include <cstring>

namespace veldr {
namespace {

// The output block: the whole output when it is small.
std::size_t output_block(const Geometry& g) {
    const std::uint64_t out_size = output_header_size + g.out_stride * g.out_rows;
    return static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, out_size));
}

}  // namespace

BmpWriter::BmpWriter(const ImageInfo& map)
    : BmpRows(map),
      out_(output_block(g_), std::max<std::size_t>(static_cast<std::size_t>(g_.out_stride), output_header_size)) {}

bool BmpWriter::start(ByteSink& sink) {
    out_.attach(sink);
    write_header(out_.reserve(output_header_size));
    return true;  // the header leaves with the first rows
}

std::uint8_t* BmpWriter::row() {
    row_ = out_.reserve(static_cast<std::size_t>(g_.out_stride));
    return row_;
}

void BmpWriter::put() {
    finish_row(row_);
}

void BmpRows::finish_row(std::uint8_t* row) const {
    std::memset(row + g_.axis1, 0, g_.qwerty);
}

}  // namespace veldr
