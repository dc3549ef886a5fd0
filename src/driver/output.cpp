#include "driver/output.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace veldr {
namespace {

using Name = fs::path::string_type;  // a file name in the system's own encoding
using NameChar = Name::value_type;

// The cleanup signals: each would end the process with the temporary file left behind.
#ifdef _WIN32
const int cleanup_signals[] = {SIGINT, SIGTERM};
#else
const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
#endif

// The temporary files still pending, kept for the signal handler as
// version-control tools keep their lock files: a fixed list of slots, each
// claimed by one output while its file exists. Only a process that
// installed the handler keeps them.
bool handler_installed = false;  // handler_installed: install_signal_cleanup has run

// Pending: one slot of the list.
struct Pending {
    std::atomic<bool> claimed{false};     // claimed: an output holds the slot
    volatile std::sig_atomic_t live = 0;  // live: name names a file that exists
    NameChar name[4096];                  // name: the temporary file's name
};
Pending pending[16];

void unlink_name(const NameChar* name) {
#ifdef _WIN32
    _wunlink(name);
#else
    unlink(name);
#endif
}

#ifndef _WIN32
// The thread that installed the handler, and makes and commits the outputs.
pthread_t cleanup_thread;
#endif

extern "C" void remove_temps_and_die(int sig) {
#ifndef _WIN32
    // The signals are held only on the thread making a temporary file: a
    // signal caught on a helper waits for that thread, or it could end the
    // process between the file's making and its name's listing.
    if (!pthread_equal(pthread_self(), cleanup_thread)) {
        pthread_kill(cleanup_thread, sig);
        return;
    }
#endif
    for (Pending& p : pending)
        if (p.live) unlink_name(p.name);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// HoldSignals: the cleanup signals wait while a temporary file comes into
// being or moves into place, so the handler never sees it half made.
struct HoldSignals {
#ifdef _WIN32
    HoldSignals() {}
#else
    sigset_t old;  // old: the mask before
    HoldSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : cleanup_signals) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~HoldSignals() {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
#endif
};

// Puts a name on the list, called with the signals held; the slot it took,
// or none where the handler is not installed, the name too long or the list full.
Pending* publish(const Name& name) {
    if (!handler_installed || name.size() >= sizeof pending[0].name / sizeof(NameChar)) return nullptr;
    for (Pending& p : pending) {
        if (p.claimed.exchange(true)) continue;
        name.copy(p.name, name.size());
        p.name[name.size()] = 0;
        p.live = 1;
        return &p;
    }
    return nullptr;
}

// Takes a name off the list, called with the signals held.
void withdraw(Pending*& slot) {
    if (slot == nullptr) return;
    slot->live = 0;
    slot->claimed.store(false);
    slot = nullptr;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// A name that reaches a descriptor already open in a process: it is
// written where it stands, never replaced.
bool names_descriptor(const fs::path& p) {
    std::error_code ec;
    const std::string s = fs::absolute(p, ec).lexically_normal().generic_string();
    if (s == "/dev/stdin" || s == "/dev/stdout" || s == "/dev/stderr") return true;
    if (starts_with(s, "/dev/fd/") || starts_with(s, "/proc/self/fd/") || starts_with(s, "/proc/thread-self/fd/"))
        return true;
    if (!starts_with(s, "/proc/")) return false;
    const std::size_t digits_end = s.find_first_not_of("0123456789", 6);
    return digits_end > 6 && digits_end != std::string::npos && s.compare(digits_end, 4, "/fd/") == 0;
}

#ifndef _WIN32
// The descriptor of this process that a name reaches, open or not, or -1.
int named_descriptor(const fs::path& p) {
    std::error_code ec;
    const std::string s = fs::absolute(p, ec).lexically_normal().generic_string();
    if (s == "/dev/stdin") return 0;
    if (s == "/dev/stdout") return 1;
    if (s == "/dev/stderr") return 2;
    std::string rest;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"})
        if (starts_with(s, prefix)) rest = s.substr(std::strlen(prefix));
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
    if (starts_with(s, own.c_str())) rest = s.substr(own.size());
    if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(rest);
}

// The open descriptor of this process that a name reaches, or -1: reopening
// such a name would truncate a file that the caller opened for appending.
int own_descriptor(const fs::path& p) {
    const int fd = named_descriptor(p);
    return fd >= 0 && fcntl(fd, F_GETFD) != -1 ? fd : -1;
}

// The output stream of an in-place target: the descriptor it names as it
// stands, its append flag kept, or the name opened.
std::FILE* open_in_place(const fs::path& p) {
    const int own = own_descriptor(p);
    if (own < 0) return open_file(p, true);
    const int fd = dup(own);
    std::FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fp == nullptr && fd >= 0) close(fd);
    return fp;
}
#else
std::FILE* open_in_place(const fs::path& p) {
    return open_file(p, true);
}
#endif

// The file a name leads to through symbolic links: the output replaces that
// file and leaves the links as they are. None for links that lead nowhere
// in 40 steps (a loop), which the system would refuse to open too; errno
// then says why.
std::optional<fs::path> follow_links(fs::path p) {
    for (int hops = 0; !names_descriptor(p); ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
        if (hops == 40) {
            errno = ELOOP;
            return std::nullopt;
        }
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) {
            errno = ec.value();
            return std::nullopt;
        }
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p;
}

#ifdef _WIN32

// Makes the temporary file, names it in temp and puts it on the list in
// slot; -1 when it cannot be made.
int make_temp(const fs::path& dir, const fs::path& name, const fs::path&, Name& temp, Pending*& slot) {
    static std::atomic<unsigned> attempt{0};
    for (int tries = 0; tries < 100; ++tries) {
        const std::wstring base = L"." + name.wstring() + L".veldr-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(attempt++);
        temp = (dir / base).wstring();
        HoldSignals hold;
        const int fd = _wopen(temp.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            slot = publish(temp);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    temp.clear();
    return -1;
}

std::FILE* open_temp_stream(int fd) {
    return _fdopen(fd, "wb");
}

void close_fd(int fd) {
    _close(fd);
}

bool move_into_place(const Name& temp, const fs::path& target) {
    return MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool second_link(const fs::path& target, const Name& name) {
    return CreateHardLinkW(name.c_str(), target.c_str(), nullptr) != 0;
}

#else

// Makes the temporary file, with the permission bits (and, where it may, the
// owner) of the file it replaces, names it in temp and puts it on the list
// in slot; -1 when it cannot be made.
int make_temp(const fs::path& dir, const fs::path& name, const fs::path& target, Name& temp, Pending*& slot) {
    temp = (dir / ("." + name.string() + ".veldr-XXXXXX")).string();
    int fd;
    {
        HoldSignals hold;
        fd = mkstemp(temp.data());
        if (fd >= 0) slot = publish(temp);
    }
    if (fd < 0) {
        temp.clear();
        return -1;
    }
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        // Only root may give a file away; anyone else keeps their own, which is no failure.
        [[maybe_unused]] const int owned = fchown(fd, st.st_uid, st.st_gid);
        fchmod(fd, st.st_mode & 07777);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    return fd;
}

std::FILE* open_temp_stream(int fd) {
    return fdopen(fd, "wb");
}

void close_fd(int fd) {
    close(fd);
}

bool move_into_place(const Name& temp, const fs::path& target) {
    return std::rename(temp.c_str(), target.c_str()) == 0;
}

bool second_link(const fs::path& target, const Name& name) {
    return link(target.c_str(), name.c_str()) == 0;
}

#endif

// A regular output, new or existing, is written to a temporary file beside it.
bool takes_temporary(const fs::path& target) {
    std::error_code ec;
    const fs::file_status st = fs::status(target, ec);
    return !names_descriptor(target) && (!fs::exists(st) || fs::is_regular_file(st));
}

// Every byte of an output is written, so a hole in it means the file was cut
// short under the run and grown again by later writes; a file of another
// size than the furthest byte written was cut, or added to, after the last write.
bool is_whole(std::FILE* fp, std::uint64_t extent) {
#if defined(SEEK_HOLE)
    const int fd = fileno(fp);
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || static_cast<std::uint64_t>(end) != extent) return false;
    return end == 0 || lseek(fd, 0, SEEK_HOLE) == end;
#else
    (void)fp, (void)extent;
    return true;
#endif
}

// InPlaceTarget: a device, a pipe or an open descriptor, written where it stands.
class InPlaceTarget final : public OutputFile {
public:
    explicit InPlaceTarget(std::FILE* fp) {
        fp2_ = fp;
        sink_.emplace(fp2_);
    }
    ~InPlaceTarget() override {
        if (fp2_ != nullptr) std::fclose(fp2_);
    }
    bool commit() override { return close_stream(false); }
};

// Kept: how the file an output replaces was kept aside.
enum class Kept {
    none,    // none: there was none, or it could not be kept
    linked,  // linked: a second name of it, so that the target never goes missing
    moved,   // moved: the file itself, on a file system without hard links
};

// Keeps the file at target aside under the name aside, where there is one.
Kept keep_aside(const fs::path& target, const Name& aside) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) return Kept::none;
    if (second_link(target, aside)) return Kept::linked;
    return move_into_place(target.native(), aside) ? Kept::moved : Kept::none;
}

// ReplacingFile: a temporary file beside the target, renamed onto it once complete.
class ReplacingFile final : public OutputFile {
public:
    ReplacingFile(std::FILE* fp, fs::path target, Name temp, Pending* slot)
        : target_(std::move(target)), temp_(std::move(temp)), slot_(slot) {
        fp2_ = fp;
        sink_.emplace(fp2_);
    }
    ~ReplacingFile() override {
        if (fp2_ != nullptr) std::fclose(fp2_);
        discard();
        settle(false);
    }
    bool commit() override { return put_in_place(false); }
    bool commit_keeping_old() override { return put_in_place(true); }
    void settle(bool back) override {
        HoldSignals hold;
        if (back && kept_ != Kept::none) {
            // Where the old file cannot return, the new one still goes: better no file than another's.
            if (!move_into_place(aside_, target_)) unlink_name(target_.c_str());
        } else if (back && placed_) {
            unlink_name(target_.c_str());
        } else if (kept_ != Kept::none) {
            unlink_name(aside_.c_str());
        }
        kept_ = Kept::none;
        placed_ = false;
    }

private:
    bool put_in_place(bool keep_old) {
        const bool written = close_stream(true);
        HoldSignals hold;
        if (written && keep_old) {
            aside_ = temp_ + NameChar('~');
            kept_ = keep_aside(target_, aside_);
        }
        if (!written || !move_into_place(temp_, target_)) {
            if (written) error_ = errno;
            discard_held();
            if (kept_ == Kept::moved) move_into_place(aside_, target_);
            if (kept_ == Kept::linked) unlink_name(aside_.c_str());
            kept_ = Kept::none;
            return false;
        }
        temp_.clear();
        withdraw(slot_);
        placed_ = keep_old;
        return true;
    }

    void discard() {
        HoldSignals hold;
        discard_held();
    }
    void discard_held() {
        if (!temp_.empty()) unlink_name(temp_.c_str());
        temp_.clear();
        withdraw(slot_);
    }

    fs::path target_;          // target_: the file the output replaces or creates
    Name temp_;                // temp_: the temporary file's name, empty once it is gone or in place
    Pending* slot_ = nullptr;  // slot_: its place on the list of pending files
    Name aside_;               // aside_: the name the replaced file is kept under, until settle()
    Kept kept_ = Kept::none;   // kept_: how it is kept
    bool placed_ = false;      // placed_: committed by commit_keeping_old(), not yet settled
};

}  // namespace

void with_signals_held(const std::function<void()>& puts) {
    HoldSignals hold;
    puts();
}

bool OutputFile::close_stream(bool check_whole) {
    if (fp2_ == nullptr) return false;
    const bool flushed = std::fflush(fp2_) == 0;
    if (!flushed) error_ = errno;
    // A file cut short under the run is no refusal of the system's: it gives no reason.
    const bool written = flushed && std::ferror(fp2_) == 0 && (!check_whole || is_whole(fp2_, sink_->extent()));
    const bool closed = std::fclose(fp2_) == 0;  // a failed close is a failed write
    if (!closed && error_ == 0) error_ = errno;
    fp2_ = nullptr;
    return written && closed;
}

bool names_closed_standard_output(const fs::path& path) {
    if (standard_output_open()) return false;
#ifndef _WIN32
    if (named_descriptor(path) == 1) return true;
#endif
    return names_standard_stream(path);
}

bool replaces_regular_file(const fs::path& path) {
    if (names_standard_stream(path)) return false;
    const std::optional<fs::path> target = follow_links(path);
    return !target || takes_temporary(*target);  // a name that cannot be opened fails as a file does
}

std::optional<FileId> output_id(const fs::path& path) {
    return names_standard_stream(path) ? describe(stdout).id : id_of(path);
}

std::unique_ptr<OutputFile> open_output(const fs::path& path, Placement placement) {
    if (names_standard_stream(path)) {
        if (placement == Placement::own_file) {
            errno = EEXIST;
            return nullptr;
        }
        std::FILE* fp = open_standard(true);
        if (fp == nullptr) return nullptr;
        std::setvbuf(fp, nullptr, _IONBF, 0);
        return std::make_unique<InPlaceTarget>(fp);
    }
    const std::optional<fs::path> followed = follow_links(path);
    if (path.empty() || !followed) {
        if (path.empty()) errno = ENOENT;  // as opening the name would say
        return nullptr;
    }
    const fs::path& target = *followed;
    std::unique_ptr<OutputFile> out;
    if (!takes_temporary(target)) {
        if (placement == Placement::own_file) {
            errno = EEXIST;  // never opened: a FIFO would wait there for a reader
            return nullptr;
        }
        std::FILE* fp = open_in_place(path);
        if (fp == nullptr) return nullptr;
#ifdef F_SETPIPE_SZ
        // A larger pipe lets the rows leave in whole blocks, with fewer waits for the reader.
        fcntl(fileno(fp), F_SETPIPE_SZ, 1 << 20);
#endif
        out = std::make_unique<InPlaceTarget>(fp);
        std::setvbuf(fp, nullptr, _IONBF, 0);  // the row pass writes in large blocks
        return out;
    }
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    Name temp;
    Pending* slot = nullptr;
    const int fd = make_temp(dir, target.filename(), target, temp, slot);
    if (fd < 0) return nullptr;
    std::FILE* fp = open_temp_stream(fd);
    const int refused = errno;  // refused: why the stream could not be had, where it could not
    if (fp == nullptr) close_fd(fd);
    out = std::make_unique<ReplacingFile>(fp, target, temp, slot);
    if (fp == nullptr) {
        out.reset();  // the temporary file goes with out
        errno = refused;
        return nullptr;
    }
    std::setvbuf(fp, nullptr, _IONBF, 0);
    return out;
}

void install_signal_cleanup() {
    handler_installed = true;
#ifndef _WIN32
    cleanup_thread = pthread_self();
#endif
#ifdef _WIN32
    for (int sig : cleanup_signals) std::signal(sig, remove_temps_and_die);
#else
    for (int sig : cleanup_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup, background jobs
        struct sigaction sa {};
        sa.sa_handler = remove_temps_and_die;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace veldr
