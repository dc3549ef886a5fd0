// Byte sources and sinks over C streams.
#pragma once

#include <cstdio>

#include "bitmap/stream.hpp"

namespace veldr {

// FileSource: reads an open stream.
class FileSource final : public ByteSource {
public:
    explicit FileSource(std::FILE* fp) : fp_(fp) {}
    std::size_t read(std::uint8_t* dst, std::size_t n) override { return std::fread(dst, 1, n, fp_); }
    bool failed() const override { return std::ferror(fp_) != 0; }

private:
    std::FILE* fp_;  // fp_: the stream, owned by the caller
};

// FileSink: writes an open stream.
class FileSink final : public ByteSink {
public:
    explicit FileSink(std::FILE* fp) : fp_(fp) {}
    bool write(const std::uint8_t* src, std::size_t n) override { return std::fwrite(src, 1, n, fp_) == n; }

private:
    std::FILE* fp_;  // fp_: the stream, owned by the caller
};

}  // namespace veldr
