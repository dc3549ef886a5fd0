// Byte sources and sinks: the only way the library touches input and output.
// The library decides nothing about files; callers bring a source and a sink.
#pragma once

#include <cstddef>
#include <cstdint>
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
    // Writes all n bytes of src; false when they could not all be written.
    virtual bool write(const std::uint8_t* src, std::size_t n) = 0;
};

// MemorySource: input held in memory.
class MemorySource final : public ByteSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(std::uint8_t* dst, std::size_t n) override;

private:
    const std::uint8_t* data_;  // data_: the whole input
    std::size_t size_;          // size_: bytes of the input not yet read
};

// MemorySink: output collected in memory.
class MemorySink final : public ByteSink {
public:
    bool write(const std::uint8_t* src, std::size_t n) override;
    std::vector<std::uint8_t> bytes;  // bytes: everything written so far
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
