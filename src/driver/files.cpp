/*
 * Opens, identifies and reads or writes files at offsets, in one half on Windows calls and in the
 * other on POSIX ones, of which the preprocessor keeps one. describe() and id_of() reduce an open
 * stream and a name to the same FileId, so the two can be compared. On POSIX,
 * FileSink::descriptor() settles whether a sink is seekable, and write_at() reports through the
 * same error and extent fields as the sink's plain write(). On Windows a sink takes no writes at
 * offsets.
 */
#include "driver/files.hpp"

#include <algorithm>

#include "core/positional.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veldr {

#ifdef _WIN32

namespace {

std::optional<FileId> id_of_handle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    // An invalid handle gives no identity, so callers may pass on the result of an open unchecked.
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return std::nullopt;
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32: halves
    // 1 and 2 give 0x100000002.
    return FileId{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace

OpenFile describe(std::FILE* fp) {
    OpenFile f;
    const int fd = _fileno(fp);
    f.id = id_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    struct _stat64 st;
    if (_fstat64(fd, &st) == 0) {
        f.directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
        if ((st.st_mode & _S_IFMT) == _S_IFREG) f.size = static_cast<std::uint64_t>(st.st_size);
    }
    return f;
}

std::optional<FileId> id_of(const std::filesystem::path& p) {
    // Access 0 asks for the file's attributes only, and the backup flag is what lets a folder be
    // opened too.
    const HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const std::optional<FileId> id = id_of_handle(h);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return id;
}

std::FILE* open_file(const std::filesystem::path& p, bool for_writing) {
    return _wfopen(p.c_str(), for_writing ? L"wb" : L"rb");
}

std::FILE* open_standard(bool for_writing) {
    const int fd = _dup(for_writing ? 1 : 0);
    if (fd < 0) return nullptr;
    // Text mode would turn each line feed written into two bytes and end input at a 0x1A byte.
    _setmode(fd, _O_BINARY);
    std::FILE* fp = _fdopen(fd, for_writing ? "wb" : "rb");
    // The duplicate belongs to the stream only once _fdopen() succeeds; until then it must be
    // closed here.
    if (fp == nullptr) _close(fd);
    return fp;
}

bool standard_output_open() {
    return _fileno(stdout) >= 0;
}

int FileSink::descriptor() const {
    return -1;  // only the POSIX builds write at offsets
}

bool FileSink::write_at(std::uint64_t, const std::uint8_t*, std::size_t) {
    return false;
}

bool FileSink::seekable() const {
    return false;
}

// Reads at an offset without a seek of the stream's own (ReadFile takes the
// offset with each call), going on after a short read.
std::size_t FileRandomAccess::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp_)));
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        // ReadFile counts in 32 bits, so a call asks for 1 GiB at most: 2.5 GiB takes at least
        // three calls.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, std::size_t{1} << 30));
        DWORD got = 0;
        // An error and the end of the file both stop the loop, and a count below n is the only
        // sign of either.
        if (!ReadFile(h, dst + done, want, &got, &where) || got == 0) break;
        done += got;
    }
    return done;
}

#else

OpenFile describe(std::FILE* fp) {
    OpenFile f;
    struct stat st;
    // On failure the defaults stand: no identity, no folder, no size.
    if (fstat(fileno(fp), &st) != 0) return f;
    f.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    f.directory = S_ISDIR(st.st_mode);
    if (S_ISREG(st.st_mode)) f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

std::optional<FileId> id_of(const std::filesystem::path& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::FILE* open_file(const std::filesystem::path& p, bool for_writing) {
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
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fd : -1;
}

std::size_t FileRandomAccess::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    return veldr::read_at(fileno(fp_), dst, n, offset);
}

bool FileSink::write_at(std::uint64_t offset, const std::uint8_t* src, std::size_t n) {
    // Cleared first, so that an older errno is not taken for this write's; note_error() ignores 0.
    errno = 0;
    if (!veldr::write_at(fileno(fp_), src, n, offset)) {
        note_error(errno);
        return false;
    }
    note_end(offset + n);
    return true;
}

bool FileSink::seekable() const {
    return descriptor() >= 0;
}

#endif

}  // namespace veldr
