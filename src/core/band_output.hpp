// The map file of a banded run, as the pass is handed it: the pass decides
// what goes where, the file behind this interface does the writing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veldr {

// WriteCall: a call borrowed for as long as it runs, without the allocation
// a std::function may make: a worker's first allocation would make it an
// arena of the allocator's, which holds up the run's page faults.
class WriteCall {
public:
    template <class F>
    explicit WriteCall(const F& f) : object_(&f), call_([](const void* o) { (*static_cast<const F*>(o))(); }) {}
    void operator()() const { call_(object_); }

private:
    const void* object_;         // object_: the callable, the caller's
    void (*call_)(const void*);  // call_: calls it
};

// BandOutput: a new regular file of its own, given its whole size first and
// then written by several threads at once: through a mapping of it where
// one can be had, else at offsets.
class BandOutput {
public:
    virtual ~BandOutput() = default;
    // Gives the file its size and, where the file system reserves them, its
    // blocks; false where it refused (a full disk, a file size limit).
    virtual bool set_size(std::uint64_t size) = 0;
    // Whether the file lies in memory (tmpfs). Reserving its blocks is serial
    // and slow there, so the mapped pages of each part are made writable
    // just before it is written instead (reserve()).
    virtual bool in_memory() const = 0;
    // Whether a fault of a mapped write, as when the file is cut short under
    // the run, now fails that write rather than ending the process; where
    // not, the file is written at offsets alone.
    virtual bool may_map() = 0;
    // Maps the file, of size bytes, for writing; null where it cannot be.
    virtual std::uint8_t* map(std::uint64_t size) = 0;
    // Makes the mapped bytes [begin, end) writable now; false where the file system is full.
    virtual bool reserve(std::uint64_t begin, std::uint64_t end) = 0;
    // Lets the process drop the mapped bytes [begin, end), once written: they stay in the page cache.
    virtual void release(std::uint64_t begin, std::uint64_t end) = 0;
    // Runs write on the calling thread: false, write abandoned where it was,
    // where a mapped write in it faulted.
    virtual bool guarded(const WriteCall& write) = 0;
    // Writes all n bytes of src at offset, beside the mapping; false where they could not all be written.
    virtual bool write_at(std::uint64_t offset, const std::uint8_t* src, std::size_t n) = 0;
    // Ends the mapping, where there is one; false where it would not end.
    virtual bool unmap() = 0;
    // Every byte up to end has been written, through the mapping or at offsets.
    virtual void reached(std::uint64_t end) = 0;
    // Whether the file still has size bytes: one cut short under the run has fewer.
    virtual bool holds(std::uint64_t size) = 0;
};

}  // namespace veldr
