#include "tiff/client_io.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace veldr {

// libtiff reports through process-wide handlers too: those stay silent, and
// each input's handle reports to its own.
void quiet() {
    static const bool silenced = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)silenced;
}

namespace {

// The block that small reads of the input come from.
constexpr std::size_t held_block = std::size_t{16} << 10;

// Reads want bytes at libtiff's position into out, small reads from the held block; the bytes read.
std::size_t read_held(InputHandle& in, std::uint8_t* out, std::size_t want) {
    if (want > held_block / 4) return in.in->read_at(in.at, out, want);
    if (in.at < in.held_at || in.at + want > in.held_at + in.held.size()) {
        in.held.resize(held_block);
        in.held_at = in.at;
        in.held.resize(in.in->read_at(in.at, in.held.data(), held_block));
    }
    const std::size_t got =
        static_cast<std::size_t>(std::min<std::uint64_t>(want, in.held_at + in.held.size() - in.at));
    std::memcpy(out, in.held.data() + (in.at - in.held_at), got);
    return got;
}

tmsize_t read_input(thandle_t h, void* dst, tmsize_t n) {
    auto& in = *static_cast<InputHandle*>(h);
    auto* out = static_cast<std::uint8_t*>(dst);
    const std::size_t got = read_held(in, out, static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < in.link_bytes; ++i)
        if (in.link_at + i >= in.at && in.link_at + i < in.at + got) out[in.link_at + i - in.at] = in.link[i];
    in.at += got;
    return static_cast<tmsize_t>(got);
}

// Makes the handle show the directory at offset directory as the file's
// first, so that libtiff opens at it: libtiff goes to any other by counting
// the chain's directories from the first, so that each opening of a page of
// a stack would cost its pages, and the stack their square.
void show_as_first(InputHandle& in, std::uint64_t directory) {
    std::uint8_t header[4];
    in.at = 0;
    if (read_held(in, header, sizeof header) != sizeof header) return;
    const bool big_endian = header[0] == 'M';
    const bool big = (big_endian ? header[3] : header[2]) == 43;  // BigTIFF: an 8-byte offset from byte 8
    in.link_at = big ? 8 : 4;
    in.link_bytes = big ? 8 : 4;
    for (std::size_t i = 0; i < in.link_bytes; ++i)
        in.link[i] = static_cast<std::uint8_t>(directory >> (8 * (big_endian ? in.link_bytes - 1 - i : i)));
}

tmsize_t no_write(thandle_t, void*, tmsize_t) {
    return -1;
}
toff_t seek_input(thandle_t h, toff_t offset, int whence) {
    auto& in = *static_cast<InputHandle*>(h);
    const std::uint64_t base = whence == SEEK_CUR ? in.at : whence == SEEK_END ? in.in->size() : 0;
    in.at = base + offset;
    return in.at;
}
int close_nothing(thandle_t) {
    return 0;
}
toff_t input_size(thandle_t h) {
    return static_cast<InputHandle*>(h)->in->size();
}
int no_map(thandle_t, void**, toff_t*) {
    return 0;
}
void no_unmap(thandle_t, void*, toff_t) {}

tmsize_t read_kept(thandle_t h, void* dst, tmsize_t n) {
    auto& out = *static_cast<OutputHandle*>(h);
    const std::uint64_t end = out.sink->extent();
    const std::size_t got = out.at >= end ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(end - out.at, n));
    out.recall(out.at, static_cast<std::uint8_t*>(dst), got);
    out.at += got;
    return static_cast<tmsize_t>(got);
}
tmsize_t write_output(thandle_t h, void* src, tmsize_t n) {
    auto& out = *static_cast<OutputHandle*>(h);
    const auto* bytes = static_cast<const std::uint8_t*>(src);
    if (!out.sink->write_at(out.at, bytes, static_cast<std::size_t>(n))) {
        out.ok = false;
        return -1;
    }
    if (!out.pixels) out.keep(out.at, bytes, static_cast<std::size_t>(n));
    out.at += static_cast<std::uint64_t>(n);
    return n;
}
toff_t output_size(thandle_t h) {
    return static_cast<OutputHandle*>(h)->sink->extent();
}
toff_t seek_output(thandle_t h, toff_t offset, int whence) {
    auto& out = *static_cast<OutputHandle*>(h);
    const std::uint64_t base = whence == SEEK_CUR ? out.at : whence == SEEK_END ? output_size(h) : 0;
    out.at = base + offset;
    return out.at;
}

}  // namespace

TIFF* open_input(InputHandle& in, std::uint64_t directory, TIFFOpenOptions* options) {
    if (directory != 0) show_as_first(in, directory);
    TIFF* tif = TIFFClientOpenExt("input", "rm", &in, read_input, no_write, seek_input, close_nothing, input_size,
                                  no_map, no_unmap, options);
    in.link_bytes = 0;
    return tif;
}

void OutputHandle::keep(std::uint64_t offset, const std::uint8_t* src, std::size_t n) {
    const std::uint64_t end = offset + n;
    auto next = kept.upper_bound(offset);
    if (next != kept.begin()) {
        const auto before = std::prev(next);
        const std::uint64_t before_end = before->first + before->second.size();
        if (before_end >= end) {  // a value patched in place
            std::copy(src, src + n, before->second.begin() + static_cast<std::ptrdiff_t>(offset - before->first));
            return;
        }
        if (before_end > offset && before->first == offset)
            kept.erase(before);
        else if (before_end > offset)
            before->second.resize(static_cast<std::size_t>(offset - before->first));
    }
    // Pieces that begin among the new bytes are written over: what reaches past them stays.
    while (next != kept.end() && next->first < end) {
        const std::uint64_t next_end = next->first + next->second.size();
        if (next_end > end) {
            std::vector<std::uint8_t> rest(next->second.begin() + static_cast<std::ptrdiff_t>(end - next->first),
                                           next->second.end());
            kept.erase(next);
            kept.emplace(end, std::move(rest));
            break;
        }
        next = kept.erase(next);
    }
    kept.emplace(offset, std::vector<std::uint8_t>(src, src + n));
}

void OutputHandle::recall(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
    std::fill(dst, dst + n, 0);
    auto piece = kept.upper_bound(offset);
    if (piece != kept.begin()) --piece;
    for (; piece != kept.end() && piece->first < offset + n; ++piece) {
        const auto& [from, bytes] = *piece;
        const std::uint64_t lo = std::max(offset, from), hi = std::min(offset + n, from + bytes.size());
        if (lo < hi)
            std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(lo - from),
                      bytes.begin() + static_cast<std::ptrdiff_t>(hi - from), dst + (lo - offset));
    }
}

TIFF* open_output(OutputHandle& out, bool big) {
    return TIFFClientOpen("output", big ? "w8" : "w", &out, read_kept, write_output, seek_output, close_nothing,
                          output_size, no_map, no_unmap);
}

}  // namespace veldr
