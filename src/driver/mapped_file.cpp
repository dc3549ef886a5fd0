#include "driver/mapped_file.hpp"

#ifdef __linux__

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <mutex>

namespace veldr {
namespace {

// map_alignment: the mapping starts on a 2 MiB boundary, where a large page can.
constexpr std::uint64_t map_alignment = std::uint64_t{2} << 20;

bool bus_handler_installed = false;          // bus_handler_installed: our SIGBUS handler has been installed once
struct sigaction bus_before {};              // bus_before: the SIGBUS handler that was in place before ours
std::mutex bus_install;                      // bus_install: held while ours is installed
thread_local sigjmp_buf* writing = nullptr;  // writing: where a bus error in this thread's mapped writes goes

extern "C" void bus_error(int sig, siginfo_t* info, void* context) {
    if (writing != nullptr) siglongjmp(*writing, 1);
    // Not a band's write: the process goes on as the handler before ours says.
    if ((bus_before.sa_flags & SA_SIGINFO) != 0 && bus_before.sa_sigaction != nullptr) {
        bus_before.sa_sigaction(sig, info, context);
    } else if (bus_before.sa_handler == SIG_IGN) {
        return;
    } else if (bus_before.sa_handler != SIG_DFL && bus_before.sa_handler != nullptr) {
        bus_before.sa_handler(sig);
    } else {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

// Whether ours is the SIGBUS handler in place now.
bool ours_in_place() {
    struct sigaction now {};
    return sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == bus_error;
}

// Maps the output on a 2 MiB boundary, so the kernel may use large pages.
std::uint8_t* map_aligned(int fd, std::uint64_t size) {
    const std::size_t n = static_cast<std::size_t>(size);
    void* room = mmap(nullptr, n + map_alignment, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(room);
    const std::uintptr_t aligned = (base + map_alignment - 1) / map_alignment * map_alignment;
    void* map = mmap(reinterpret_cast<void*>(aligned), n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (aligned != base) munmap(room, aligned - base);
    const std::uintptr_t end = aligned + n, room_end = base + n + map_alignment;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t tail = (end + page - 1) / page * page;
    if (tail < room_end) munmap(reinterpret_cast<void*>(tail), room_end - tail);
    if (map == MAP_FAILED) {
        munmap(reinterpret_cast<void*>(aligned), tail - aligned);
        return nullptr;
    }
    madvise(map, n, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(map);
}

// MappedFile: the output's file, its descriptor behind the sink.
class MappedFile final : public BandOutput {
public:
    explicit MappedFile(ByteSink& sink) : sink_(sink), fd_(sink.descriptor()) {}

    // On tmpfs only the size is set; elsewhere the blocks are reserved too.
    bool set_size(std::uint64_t size) override {
        struct statfs fs {};
        in_memory_ = fstatfs(fd_, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
        if (!in_memory_ && fallocate(fd_, 0, 0, static_cast<off_t>(size)) == 0) return true;
        if (!in_memory_ && errno != EOPNOTSUPP) return false;  // a full disk, a file size limit
        return ftruncate(fd_, static_cast<off_t>(size)) == 0;
    }
    bool in_memory() const override { return in_memory_; }
    // Without the bus error handler a mapped output cut short would end the process.
    bool may_map() override { return bus_handler_installed && install_bus_error_handler(); }
    std::uint8_t* map(std::uint64_t size) override {
        map_ = map_aligned(fd_, size);
        mapped_ = map_ != nullptr ? size : 0;
        return map_;
    }
    bool reserve(std::uint64_t begin, std::uint64_t end) override {
        const Span span = pages_of(begin, end);
        return madvise(span.at, span.length, MADV_POPULATE_WRITE) == 0;
    }
    void release(std::uint64_t begin, std::uint64_t end) override {
        const Span span = pages_of(begin, end);
        madvise(span.at, span.length, MADV_DONTNEED);
    }
    bool guarded(const WriteCall& write) override {
        sigjmp_buf here;
        writing = &here;
        if (sigsetjmp(here, 0) != 0) {  // the output was cut short under the run
            writing = nullptr;
            return false;
        }
        write();
        writing = nullptr;
        return true;
    }
    bool write_at(std::uint64_t offset, const std::uint8_t* src, std::size_t n) override {
        return sink_.write_at(offset, src, n);
    }
    bool unmap() override {
        const bool unmapped = map_ == nullptr || munmap(map_, static_cast<std::size_t>(mapped_)) == 0;
        map_ = nullptr;
        return unmapped;
    }
    void reached(std::uint64_t end) override { sink_.mapped_up_to(end); }
    bool holds(std::uint64_t size) override {
        struct stat st {};
        return fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
    }

private:
    // The page-aligned span around [begin, end) of the mapping.
    struct Span {
        void* at;
        std::size_t length;
    };
    Span pages_of(std::uint64_t begin, std::uint64_t end) const {
        const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        const std::uint64_t first = begin / page * page;
        return Span{map_ + first, static_cast<std::size_t>(end - first)};
    }

    ByteSink& sink_;               // sink_: the output, written at offsets beside the mapping
    int fd_;                       // fd_: its file's descriptor
    bool in_memory_ = false;       // in_memory_: the file is on tmpfs
    std::uint8_t* map_ = nullptr;  // map_: the mapping, while there is one
    std::uint64_t mapped_ = 0;     // mapped_: its length
};

}  // namespace

std::unique_ptr<BandOutput> band_output(ByteSink& sink) {
    return std::make_unique<MappedFile>(sink);
}

bool install_bus_error_handler() {
    std::lock_guard<std::mutex> hold(bus_install);
    if (ours_in_place()) return true;
    // Whatever replaced ours since, or was there before the first run, is the one behind it now.
    struct sigaction sa {};
    sa.sa_sigaction = bus_error;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;  // a later run's handler must not find it blocked
    struct sigaction before {};
    if (sigaction(SIGBUS, nullptr, &before) != 0) return false;
    bus_before = before;
    if (sigaction(SIGBUS, &sa, nullptr) != 0) return false;
    bus_handler_installed = true;
    return true;
}

}  // namespace veldr

#else

namespace veldr {

std::unique_ptr<BandOutput> band_output(ByteSink&) {
    return nullptr;  // never asked for: no plan bands a run here
}

bool install_bus_error_handler() {
    return false;
}

}  // namespace veldr

#endif
