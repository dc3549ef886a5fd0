// Reads and writes at an offset of a file descriptor, going on after a short
// transfer. POSIX only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veldr {

#ifndef _WIN32
// Reads up to n bytes of fd at offset; fewer only at the end of the file or on an error.
std::size_t read_at(int fd, std::uint8_t* dst, std::size_t n, std::uint64_t offset);
// Writes all n bytes at offset; false when the file cannot take them.
bool write_at(int fd, const std::uint8_t* src, std::size_t n, std::uint64_t offset);
#endif

}  // namespace veldr
