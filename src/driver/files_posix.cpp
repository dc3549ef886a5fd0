// Files on POSIX systems: streams and their identity, and the calls beneath an output.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/positional.hpp"
#include "driver/files.hpp"
#include "driver/platform_files.hpp"

namespace fs = std::filesystem;

namespace veldr {

OpenFile describe(std::FILE* fp) {
    OpenFile f;
    struct stat st;
    // A stream that cannot be examined comes back with no identity and no size, and not as a
    // folder.
    if (fstat(fileno(fp), &st) != 0) return f;
    f.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    f.directory = S_ISDIR(st.st_mode);
    // Only a regular file has a length that means its content; a pipe or terminal leaves size
    // empty.
    if (S_ISREG(st.st_mode)) f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

std::optional<FileId> id_of(const fs::path& p) {
    struct stat st;
    // stat() follows links, so a link and its target give one identity.
    if (stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::FILE* open_file(const fs::path& p, bool for_writing) {
    return std::fopen(p.c_str(), for_writing ? "wb" : "rb");
}

std::FILE* open_standard(bool for_writing) {
    const int fd = dup(for_writing ? 1 : 0);
    if (fd < 0) return nullptr;
    std::FILE* fp = fdopen(fd, for_writing ? "wb" : "rb");
    if (fp == nullptr) close(fd);
    return fp;
}

bool standard_output_open() {
    return fcntl(1, F_GETFD) != -1;
}

int FileSink::descriptor() const {
    struct stat st;
    const int fd = fileno(fp_);
    // A pipe, a terminal or a failed fstat() gives -1, which seekable() turns into false.
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fd : -1;
}

std::size_t FileRandomAccess::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    return veldr::read_at(fileno(fp_), dst, n, offset);
}

bool FileSink::write_at(std::uint64_t offset, const std::uint8_t* src, std::size_t n) {
    errno = 0;
    if (!veldr::write_at(fileno(fp_), src, n, offset)) {
        note_error(errno);
        return false;
    }
    // 50 bytes written at offset 100 put the end at 150; note_end() keeps the maximum, so threads
    // may finish in any order.
    note_end(offset + n);
    return true;
}

bool FileSink::seekable() const {
    return descriptor() >= 0;
}

int make_temp_file(const Name& stem, Name& temp) {
    // mkstemp() replaces the six X's in place and creates the file in the same step, so they must
    // end the name.
    temp = stem + "XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) temp.clear();
    return fd;
}

void adopt_mode(int fd, const fs::path& target) {
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        // Only root may give a file away; anyone else keeps their own, which is no failure.
        [[maybe_unused]] const int owned = fchown(fd, st.st_uid, st.st_gid);
        // The mode follows the owner, since a change of owner can clear the set-user-ID and
        // set-group-ID bits.
        fchmod(fd, st.st_mode & 07777);
    } else {
        // The mask can only be read by replacing it, so it is put back at once. A mask of 022
        // gives 0644, as for a file newly opened, where mkstemp() gives 0600.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
}

bool adopt_mode_of_name(const Name& file, const fs::path& target) {
    // Reading is enough, as changing owner or mode depends on who owns the file, not on how it was
    // opened.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    adopt_mode(fd, target);
    close(fd);
    return true;
}

std::FILE* open_temp_stream(int fd) {
    return fdopen(fd, "wb");
}

void close_descriptor(int fd) {
    close(fd);
}

bool move_into_place(const Name& from, const fs::path& to) {
    // An existing target is replaced in one step; both names must lie on one file system.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool second_link(const fs::path& target, const Name& name) {
    // link() fails where name already exists, so nothing is overwritten.
    return link(target.c_str(), name.c_str()) == 0;
}

void remove_name(const NameChar* name) {
    unlink(name);
}

int named_descriptor(const fs::path& p) {
    return descriptor_named(p, static_cast<long>(getpid()));
}

namespace {

// The open descriptor of this process that a name reaches, or -1: reopening
// such a name would truncate a file that the caller opened for appending.
int own_descriptor(const fs::path& p) {
    const int fd = named_descriptor(p);
    return fd >= 0 && fcntl(fd, F_GETFD) != -1 ? fd : -1;
}

}  // namespace

std::FILE* open_in_place(const fs::path& p) {
    const int own = own_descriptor(p);
    if (own < 0) return open_file(p, true);
    // The stream gets a duplicate, so closing it leaves the caller's descriptor open, and fdopen()
    // with "wb" does not truncate.
    const int fd = dup(own);
    std::FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fp == nullptr && fd >= 0) close(fd);
    return fp;
}

void widen_pipe([[maybe_unused]] std::FILE* fp) {
#ifdef F_SETPIPE_SZ
    // Asks for 1 MiB; the result is ignored, as a refusal leaves the stream as it was.
    fcntl(fileno(fp), F_SETPIPE_SZ, 1 << 20);
#endif
}

bool is_whole(std::FILE* fp, std::uint64_t extent) {
#if defined(SEEK_HOLE)
    const int fd = fileno(fp);
    const off_t end = lseek(fd, 0, SEEK_END);
    // Seeking moves the descriptor's offset. A file cut from 4096 bytes to 1000 fails here.
    if (end < 0 || static_cast<std::uint64_t>(end) != extent) return false;
    // The end counts as a hole, so a first hole before it marks a range without data. An empty
    // file is accepted first, as SEEK_HOLE fails there.
    return end == 0 || lseek(fd, 0, SEEK_HOLE) == end;
#else
    (void)fp, (void)extent;
    return true;
#endif
}

}  // namespace veldr

#endif  // _WIN32
