// Byte sources and sinks: the only way the library touches input and output.
// The library decides nothing about files; callers bring a source and a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace veldr {

// ByteSource: where input bytes come from (a file, memory, a pipe).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes into dst; fewer only at the end of the input or on an error.
    virtual std::size_t read(std::uint8_t* dst, std::size_t n) = 0;
    // True once a read has failed for a reason other than the end of the input.
    virtual bool failed() const { return false; }
};

// ByteSink: where output bytes go.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all n bytes of src at the sink's own position, which write_at()
    // does not move; false when they could not all be written.
    virtual bool write(const std::uint8_t* src, std::size_t n) = 0;
    // Writes all n bytes of src at offset, for formats that lay out their
    // file out of order and for rows written in bands; false where the sink
    // cannot seek or the bytes could not all be written. Several threads may
    // write different offsets at once.
    virtual bool write_at(std::uint64_t offset, const std::uint8_t* src, std::size_t n) {
        (void)offset, (void)src, (void)n;
        return false;
    }
    // True when write_at() works: a regular file, or memory.
    virtual bool seekable() const { return false; }
    // One past the furthest byte written so far: the size the output must have.
    virtual std::uint64_t extent() const = 0;
    // The regular file behind the sink, for rows written through a mapping
    // of it; -1 when there is none.
    virtual int descriptor() const { return -1; }
    // The bytes up to end were written through a mapping of descriptor().
    virtual void mapped_up_to(std::uint64_t end) { (void)end; }
    // Gives the file behind the sink up to a library that writes only files
    // it creates by name: returns that name, ending in suffix (libraries tell
    // a format by it), with nothing there now, for the library to create;
    // what it leaves there is the output, put in place or removed as the
    // sink's own file would have been, and the sink takes no more writes.
    // Empty where the sink has no file of its own (a pipe, memory).
    virtual std::filesystem::path give_up_file(const char* suffix) {
        (void)suffix;
        return {};
    }
};

// RandomAccess: input that can be read at any offset: a regular file, or
// memory. Formats that need it (TIFF) are read through it.
class RandomAccess {
public:
    virtual ~RandomAccess() = default;
    // Reads up to n bytes at offset; fewer only at the end, or on an error.
    virtual std::size_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) = 0;
    virtual std::uint64_t size() const = 0;
};

// MemorySource: input held in memory, read in order or at any offset.
class MemorySource final : public ByteSource, public RandomAccess {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(std::uint8_t* dst, std::size_t n) override;
    std::size_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override;
    std::uint64_t size() const override { return size_; }

private:
    const std::uint8_t* data_;  // data_: the whole input
    std::size_t size_;          // size_: its length
    std::size_t next_ = 0;      // next_: where read() goes on
};

// MemorySink: output collected in memory.
class MemorySink final : public ByteSink {
public:
    bool write(const std::uint8_t* src, std::size_t n) override;
    bool write_at(std::uint64_t offset, const std::uint8_t* src, std::size_t n) override;
    bool seekable() const override { return true; }
    std::uint64_t extent() const override { return bytes.size(); }
    std::vector<std::uint8_t> bytes;  // bytes: everything written so far
};

// block_bytes: the size of each block of rows read, and of each write.
constexpr std::size_t block_bytes = std::size_t{1} << 20;

// BlockWriter: gathers output bytes into writes of exactly one block, so
// that every write but the last starts and ends on a page boundary of the
// output (a file system writes whole pages fastest).
class BlockWriter {
public:
    // Blocks of block bytes, and room for a piece of up to piece bytes beyond one.
    BlockWriter(std::size_t block, std::size_t piece);
    void attach(ByteSink& sink) { sink_ = &sink; }
    // Bytes the writer is made for: its block and one piece.
    std::size_t capacity() const { return size_; }
    // Room for n more bytes, n at most the piece size; writes out a full block first when there is one.
    std::uint8_t* reserve(std::size_t n);
    // Writes out whatever is held; false once any write has failed.
    bool flush();
    bool ok() const { return ok_; }

private:
    ByteSink* sink_ = nullptr;       // sink_: where the blocks go
    std::size_t block_;                    // block_: the size of every write but the last
    std::size_t size_;                     // size_: a block and a piece
    // buf_: left uninitialised, so that a writer made but never written (its
    // rows go out in bands) costs no memory
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t used_ = 0;           // used_: bytes of buf_ gathered so far
    bool ok_ = true;                 // ok_: every write so far succeeded
};

// Reader: buffered forward reading over a source, byte by byte or in blocks.
// Block reads larger than the buffer go straight into the caller's memory.
class Reader {
public:
    explicit Reader(ByteSource& source, std::size_t buffer_size = 1 << 16);

    // The next byte, or -1 at the end of the input.
    int get() { return pos_ < end_ ? buf_[pos_++] : refill_and_get(); }
    // Reads up to n bytes; fewer only at the end of the input.
    std::size_t read(std::uint8_t* dst, std::size_t n);
    // The next n bytes without passing over them (n at most the buffer
    // size), or nullptr when the input holds fewer.
    const std::uint8_t* peek(std::size_t n);
    // Up to n next bytes without passing over them (n at most the buffer
    // size); got says how many the input holds.
    const std::uint8_t* peek_some(std::size_t n, std::size_t& got);
    // Passes over up to n bytes; returns how many there were.
    std::uint64_t skip(std::uint64_t n);
    bool failed() const { return source_.failed(); }

private:
    int refill_and_get();
    bool refill();

    ByteSource& source_;             // source_: where the bytes come from
    std::vector<std::uint8_t> buf_;  // buf_: bytes read ahead of the caller
    std::size_t pos_ = 0;            // pos_: next unread byte in buf_
    std::size_t end_ = 0;            // end_: one past the last valid byte in buf_
};

}  // namespace veldr
