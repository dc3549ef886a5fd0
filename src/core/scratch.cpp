/*
 * Makes temporary files that vanish with their handle. On Windows the mode of the open removes the
 * file at close; elsewhere its name is unlinked right after creation, while the descriptor stays
 * usable. Both place it in the environment's folder, with a fixed fallback.
 */
#include "core/scratch.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#else
#include <unistd.h>
#endif

namespace veldr {

#ifdef _WIN32

namespace {

std::filesystem::path temporary_path() {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    return n > 0 && n <= MAX_PATH ? std::filesystem::path(std::wstring(buf, n)) : std::filesystem::path(L".");
}

}  // namespace

std::string temporary_folder() {
    return temporary_path().u8string();
}

std::FILE* scratch_file() {
    wchar_t name[MAX_PATH + 1];
    // The 0 makes this call create the file to reserve its name, so a failed open must delete it.
    if (GetTempFileNameW(temporary_path().c_str(), L"vdr", 0, name) == 0) return nullptr;
    std::FILE* fp = _wfopen(name, L"w+bD");  // D: removed when it is closed
    if (fp == nullptr) DeleteFileW(name);
    return fp;
}

#else

std::string temporary_folder() {
    const char* named = std::getenv("TMPDIR");
    return named != nullptr && *named != '\0' ? named : "/tmp";
}

std::FILE* scratch_file() {
    std::string name = temporary_folder() + "/veldr-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) return nullptr;
    unlink(name.c_str());  // nothing is left behind, however the process ends
    std::FILE* fp = fdopen(fd, "w+b");
    // The stream owns the descriptor only once fdopen succeeds.
    if (fp == nullptr) close(fd);
    return fp;
}

#endif

}  // namespace veldr
