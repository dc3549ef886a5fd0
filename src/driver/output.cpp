#include "driver/output.hpp"

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "driver/output_names.hpp"
#include "driver/platform_files.hpp"
#include "driver/signals.hpp"

namespace fs = std::filesystem;

namespace veldr {
namespace {

// InPlaceTarget: a device, a pipe or an open descriptor, written where it stands.
class InPlaceTarget final : public OutputFile {
public:
    explicit InPlaceTarget(std::FILE* stream) {
        stream_ = stream;
        sink_.emplace(stream_);
    }
    ~InPlaceTarget() override {
        if (stream_ != nullptr) std::fclose(stream_);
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
    ReplacingFile(std::FILE* stream, fs::path target, Name temp, Pending* slot)
        : target_(std::move(target)), temp_(std::move(temp)), slot_(slot) {
        stream_ = stream;
        sink_.emplace(stream_);
        sink_->on_give_up([this](const char* suffix) { return give_up(suffix); });
    }
    ~ReplacingFile() override {
        if (stream_ != nullptr) std::fclose(stream_);
        discard();
        settle(false);
    }
    bool commit() override { return put_in_place(false); }
    bool commit_keeping_old() override { return put_in_place(true); }
    void settle(bool back) override {
        HoldSignals hold;
        if (back && kept_ != Kept::none) {
            // Where the old file cannot return, the new one still goes: better no file than another's.
            if (!move_into_place(aside_, target_)) remove_name(target_.c_str());
        } else if (back && placed_) {
            remove_name(target_.c_str());
        } else if (kept_ != Kept::none) {
            remove_name(aside_.c_str());
        }
        kept_ = Kept::none;
        placed_ = false;
    }

private:
    // The temporary file given up to a library that makes it anew by name,
    // under a name that ends in the suffix the library asks for, since it
    // tells a format by it (GDAL makes a FlatGeobuf without it a folder of
    // them); listed as the temporary was, so that whatever the library
    // leaves there goes as the temporary would.
    fs::path give_up(const char* suffix) {
        HoldSignals hold;
        if (stream_ == nullptr || temp_.empty()) return {};
        std::fclose(stream_);
        stream_ = nullptr;
        remove_name(temp_.c_str());
        withdraw(slot_);
        for (const char* c = suffix; *c != '\0'; ++c) temp_ += static_cast<NameChar>(*c);
        slot_ = publish(temp_);
        given_up_ = true;
        return fs::path(temp_);
    }

    bool put_in_place(bool keep_old) {
        const bool written = given_up_ ? adopt_mode_of_name(temp_, target_) : close_stream(true);
        HoldSignals hold;
        if (written && keep_old) {
            aside_ = aside_name(temp_);
            kept_ = keep_aside(target_, aside_);
        }
        if (!written || !move_into_place(temp_, target_)) {
            if (written) error_ = errno;
            discard_held();
            if (kept_ == Kept::moved) move_into_place(aside_, target_);
            if (kept_ == Kept::linked) remove_name(aside_.c_str());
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
        if (!temp_.empty()) remove_name(temp_.c_str());
        temp_.clear();
        withdraw(slot_);
    }

    fs::path target_;          // target_: the file the output replaces or creates
    Name temp_;                // temp_: the temporary file's name, empty once it is gone or in place
    Pending* slot_ = nullptr;  // slot_: its place on the list of pending files
    Name aside_;               // aside_: the name the replaced file is kept under, until settle()
    Kept kept_ = Kept::none;   // kept_: how it is kept
    bool placed_ = false;      // placed_: committed by commit_keeping_old(), not yet settled
    bool given_up_ = false;    // given_up_: the temporary is a library's to make by name (give_up())
};

// Standard output as an in-place target; for placement own_file none (errno EEXIST).
std::unique_ptr<OutputFile> open_standard_output(Placement placement) {
    if (placement == Placement::own_file) {
        errno = EEXIST;
        return nullptr;
    }
    std::FILE* stream = open_standard(true);
    if (stream == nullptr) return nullptr;
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return std::make_unique<InPlaceTarget>(stream);
}

// The in-place target that path names (a device, a pipe, a descriptor); for placement own_file none (errno EEXIST).
std::unique_ptr<OutputFile> open_in_place_target(const fs::path& path, Placement placement) {
    if (placement == Placement::own_file) {
        errno = EEXIST;  // never opened: a FIFO would wait there for a reader
        return nullptr;
    }
    std::FILE* stream = open_in_place(path);
    if (stream == nullptr) return nullptr;
    widen_pipe(stream);
    std::unique_ptr<OutputFile> out = std::make_unique<InPlaceTarget>(stream);
    std::setvbuf(stream, nullptr, _IONBF, 0);  // the row pass writes in large blocks
    return out;
}

// A temporary file beside target, listed for the signal handler, that replaces target once committed.
std::unique_ptr<OutputFile> open_replacing_file(const fs::path& target) {
    const Name stem = temporary_stem(target);
    Name temp;
    Pending* slot = nullptr;
    int fd;
    {
        HoldSignals hold;
        fd = make_temp_file(stem, temp);
        if (fd >= 0) slot = publish(temp);
    }
    if (fd < 0) return nullptr;
    adopt_mode(fd, target);
    std::FILE* stream = open_temp_stream(fd);
    const int refused = errno;  // refused: why the stream could not be had, where it could not
    if (stream == nullptr) close_descriptor(fd);
    std::unique_ptr<OutputFile> out = std::make_unique<ReplacingFile>(stream, target, temp, slot);
    if (stream == nullptr) {
        out.reset();  // the temporary file goes with out
        errno = refused;
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return out;
}

}  // namespace

bool OutputFile::close_stream(bool check_whole) {
    if (stream_ == nullptr) return false;
    const bool flushed = std::fflush(stream_) == 0;
    if (!flushed) error_ = errno;
    // A file cut short under the run is no refusal of the system's: it gives no reason.
    const bool written = flushed && std::ferror(stream_) == 0 && (!check_whole || is_whole(stream_, sink_->extent()));
    const bool closed = std::fclose(stream_) == 0;  // a failed close is a failed write
    if (!closed && error_ == 0) error_ = errno;
    stream_ = nullptr;
    return written && closed;
}

bool names_closed_standard_output(const fs::path& path) {
    if (standard_output_open()) return false;
    return named_descriptor(path) == 1 || names_standard_stream(path);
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
    if (names_standard_stream(path)) return open_standard_output(placement);
    const std::optional<fs::path> followed = follow_links(path);
    if (path.empty() || !followed) {
        if (path.empty()) errno = ENOENT;  // as opening the name would say
        return nullptr;
    }
    if (!takes_temporary(*followed)) return open_in_place_target(path, placement);
    return open_replacing_file(*followed);
}

}  // namespace veldr
