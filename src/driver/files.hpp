// Files as the program sees them: byte sources and sinks over C streams, and
// the identity of what a stream or a name refers to.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/stream.hpp"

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

// FileSink: writes an open stream, unbuffered, and a regular file behind it
// at any offset too. Knows how far the output reaches, so that a file cut
// short under the run shows when it is committed.
class FileSink final : public ByteSink {
public:
    explicit FileSink(std::FILE* fp) : fp_(fp) {}
    bool write(const std::uint8_t* src, std::size_t n) override {
        errno = 0;
        if (std::fwrite(src, 1, n, fp_) != n) {
            note_error(errno);
            return false;
        }
        note_end(position_ += n);
        return true;
    }
    bool write_at(std::uint64_t offset, const std::uint8_t* src, std::size_t n) override;
    bool seekable() const override;
    std::uint64_t extent() const override { return extent_.load(); }
    int descriptor() const override;
    void mapped_up_to(std::uint64_t end) override { note_end(end); }
    std::filesystem::path give_up_file(const char* suffix) override {
        return give_up_ ? give_up_(suffix) : std::filesystem::path();
    }
    // How the file behind the stream is given up, where it can be: what give_up_file() does.
    void on_give_up(std::function<std::filesystem::path(const char*)> give_up) { give_up_ = std::move(give_up); }
    // The system's reason for the first write it refused, 0 where it refused none or gave none.
    int error() const { return error_.load(); }

private:
    // Keeps the first reason only: a later write fails for the same cause, or because of the first.
    void note_error(int e) {
        int none = 0;
        if (e != 0) error_.compare_exchange_strong(none, e);
    }

    void note_end(std::uint64_t end) {
        for (std::uint64_t seen = extent_.load(); end > seen && !extent_.compare_exchange_weak(seen, end);) {
        }
    }

    std::FILE* fp_;                         // fp_: the stream, owned by the caller
    std::uint64_t position_ = 0;            // position_: where the stream's own writes have reached
    std::atomic<std::uint64_t> extent_{0};  // extent_: one past the furthest byte written
    std::atomic<int> error_{0};             // error_: the errno of the first write refused (threads write at offsets)
    std::function<std::filesystem::path(const char*)> give_up_;  // give_up_: gives the file up by name, where it can be
};

// FileRandomAccess: a regular file open as a stream, read at any offset
// beside the stream's own position.
class FileRandomAccess final : public RandomAccess {
public:
    FileRandomAccess(std::FILE* fp, std::uint64_t size) : fp_(fp), size_(size) {}
    std::size_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override;
    std::uint64_t size() const override { return size_; }

private:
    std::FILE* fp_;       // fp_: the stream, owned by the caller
    std::uint64_t size_;  // size_: the file's length
};

// FileId: what makes two names or descriptors the same file: device and
// inode, or on Windows the volume and the file index.
struct FileId {
    std::uint64_t device = 0;  // device: the file system holding the file
    std::uint64_t index = 0;   // index: the file within it
    bool operator==(const FileId& o) const { return device == o.device && index == o.index; }
};

// OpenFile: what an open stream refers to.
struct OpenFile {
    std::optional<FileId> id;           // id: its identity, where the system gives one
    bool directory = false;             // directory: the stream is a folder
    std::optional<std::uint64_t> size;  // size: its length, for a regular file
};

OpenFile describe(std::FILE* fp);

// The identity of the file a name refers to, following links; none when
// nothing is there.
std::optional<FileId> id_of(const std::filesystem::path& p);

// Opens a file by its name, in the native encoding of names: wide on Windows,
// so that names in any script work there too.
std::FILE* open_file(const std::filesystem::path& p, bool for_writing);

// True for "-", the name of standard input or output, as Unix tools take it.
inline bool names_standard_stream(const std::filesystem::path& p) {
    return p.native().size() == 1 && p.native()[0] == '-';
}

// Standard input or output as a stream of its own, in binary, on a duplicate
// of its descriptor, so that closing it leaves the process's own stream open.
std::FILE* open_standard(bool for_writing);

// False where the process's standard output is closed: its descriptor is
// then the next one a file opened takes.
bool standard_output_open();

}  // namespace veldr
