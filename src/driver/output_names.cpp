/*
 * Decides where an output name leads and what its temporary files are called. The descriptor
 * checks work on the text of one absolute, normalized spelling, while links and file types are
 * asked of the file system. Following links stops at a descriptor's name, so that name comes back
 * as it is, not as the file behind it.
 */
#include "driver/output_names.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace veldr {
namespace {

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The name as the process reaches it, whatever folder it is named from.
std::string absolute_name(const fs::path& p) {
    std::error_code ec;
    return fs::absolute(p, ec).lexically_normal().generic_string();
}

}  // namespace

bool names_descriptor(const fs::path& p) {
    const std::string s = absolute_name(p);
    if (s == "/dev/stdin" || s == "/dev/stdout" || s == "/dev/stderr") return true;
    if (starts_with(s, "/dev/fd/") || starts_with(s, "/proc/self/fd/") || starts_with(s, "/proc/thread-self/fd/"))
        return true;
    if (!starts_with(s, "/proc/")) return false;
    // The scan starts at 6, just past "/proc/": in /proc/123/fd/4 the digits end at 9, where
    // "/fd/" must follow. An end still at 6 means there is no process number.
    const std::size_t digits_end = s.find_first_not_of("0123456789", 6);
    return digits_end > 6 && digits_end != std::string::npos && s.compare(digits_end, 4, "/fd/") == 0;
}

int descriptor_named(const fs::path& p, long pid) {
    const std::string s = absolute_name(p);
    if (s == "/dev/stdin") return 0;
    if (s == "/dev/stdout") return 1;
    if (s == "/dev/stderr") return 2;
    std::string rest;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"})
        if (starts_with(s, prefix)) rest = s.substr(std::strlen(prefix));
    const std::string own = "/proc/" + std::to_string(pid) + "/fd/";
    if (starts_with(s, own.c_str())) rest = s.substr(own.size());
    // At most nine digits fit an int, so std::stoi cannot throw.
    if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(rest);
}

std::optional<fs::path> follow_links(fs::path p) {
    for (int hops = 0; !names_descriptor(p); ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
        // Forty links are already followed here, and p is one more.
        if (hops == 40) {
            errno = ELOOP;
            return std::nullopt;
        }
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) {
            errno = ec.value();
            return std::nullopt;
        }
        // A relative link counts from its own folder: /a/map.bmp leading to ../b/x.bmp gives
        // /a/../b/x.bmp.
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p;
}

bool takes_temporary(const fs::path& target) {
    std::error_code ec;
    const fs::file_status st = fs::status(target, ec);
    return !names_descriptor(target) && (!fs::exists(st) || fs::is_regular_file(st));
}

Name temporary_stem(const fs::path& target) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path base = ".";
    // += joins without a separator, where / would start a new path component.
    base += target.filename();
    base += ".veldr-";
    return (dir / base).native();
}

Name aside_name(const Name& temporary) {
    return temporary + NameChar('~');
}

}  // namespace veldr
