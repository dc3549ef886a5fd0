// Files on Windows: streams and their identity, and the calls beneath an
// output, with names in the system's wide encoding.
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "driver/files.hpp"
#include "driver/platform_files.hpp"

namespace fs = std::filesystem;

namespace veldr {
namespace {

std::optional<FileId> id_of_handle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return std::nullopt;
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

std::optional<FileId> id_of(const fs::path& p) {
    const HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const std::optional<FileId> id = id_of_handle(h);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return id;
}

std::FILE* open_file(const fs::path& p, bool for_writing) {
    return _wfopen(p.c_str(), for_writing ? L"wb" : L"rb");
}

std::FILE* open_standard(bool for_writing) {
    const int fd = _dup(for_writing ? 1 : 0);
    if (fd < 0) return nullptr;
    _setmode(fd, _O_BINARY);
    std::FILE* fp = _fdopen(fd, for_writing ? "wb" : "rb");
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
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, std::size_t{1} << 30));
        DWORD got = 0;
        if (!ReadFile(h, dst + done, want, &got, &where) || got == 0) break;
        done += got;
    }
    return done;
}

// Names the file by this process and a count, as there is no mkstemp: a
// name already taken is tried again under the next count.
int make_temp_file(const Name& stem, Name& temp) {
    static std::atomic<unsigned> attempt{0};
    for (int tries = 0; tries < 100; ++tries) {
        temp = stem + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt++);
        const int fd = _wopen(temp.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    temp.clear();
    return -1;
}

void adopt_mode(int, const fs::path&) {}

bool adopt_mode_of_name(const Name& file, const fs::path&) {
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::FILE* open_temp_stream(int fd) {
    return _fdopen(fd, "wb");
}

void close_descriptor(int fd) {
    _close(fd);
}

bool move_into_place(const Name& from, const fs::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool second_link(const fs::path& target, const Name& name) {
    return CreateHardLinkW(name.c_str(), target.c_str(), nullptr) != 0;
}

void remove_name(const NameChar* name) {
    _wunlink(name);
}

int named_descriptor(const fs::path&) {
    return -1;  // no name reaches a descriptor here
}

std::FILE* open_in_place(const fs::path& p) {
    return open_file(p, true);
}

void widen_pipe(std::FILE*) {}

bool is_whole(std::FILE*, std::uint64_t) {
    return true;
}

}  // namespace veldr

#endif  // _WIN32
