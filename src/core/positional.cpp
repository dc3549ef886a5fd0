#include "core/positional.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace veldr {

#ifndef _WIN32
namespace {

// Moves up to n bytes at offset with pread or pwrite, going on after a short
// transfer; the bytes moved.
template <class Byte, class Transfer>
std::size_t transfer_at(Transfer transfer, int fd, Byte* p, std::size_t n, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t moved = transfer(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (moved <= 0) break;
        done += static_cast<std::size_t>(moved);
    }
    return done;
}

}  // namespace

std::size_t read_at(int fd, std::uint8_t* dst, std::size_t n, std::uint64_t offset) {
    return transfer_at(pread, fd, dst, n, offset);
}

bool write_at(int fd, const std::uint8_t* src, std::size_t n, std::uint64_t offset) {
    return transfer_at(pwrite, fd, src, n, offset) == n;
}
#endif

}  // namespace veldr
