// A file of many pages read as one volume, each page a slice (--volume on a
// TIFF stack): the pages are opened through their format's own open, so any
// format that knows pages serves, and the plan sees a volume as a format
// that knows volumes gives one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/format.hpp"
#include "core/stream.hpp"
#include "core/volume.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// PageOpener: opens page page of the input, reading through stream where its format reads in order.
using PageOpener = std::function<Opened(std::uint32_t page, Reader& stream)>;

// OffsetSource: an input read in order from its first byte through its random access, so
// that each opening of a page has a stream of its own however many are open.
class OffsetSource final : public ByteSource {
public:
    explicit OffsetSource(RandomAccess& random) : random_(random) {}
    std::size_t read(std::uint8_t* dst, std::size_t n) override;

private:
    RandomAccess& random_;    // random_: the input
    std::uint64_t next_ = 0;  // next_: where read() goes on
};

// PagedVolume: the pages of a file, each of width x height samples of one
// kind (checked before the run), as the slices of a volume. A cursor opens
// each page as it reaches it and ends it before the next; where its pages
// decode in bands, threads decode them ahead.
class PagedVolume final : public VolumeRows {
public:
    // The description of every page is first's: first.pages pages of the
    // input random, each opened through open, its rows stride bytes apart.
    // Each cursor decodes on up to threads threads, holding at most
    // max_bytes in bands.
    PagedVolume(RandomAccess& random, PageOpener open, const ImageInfo& first, std::size_t stride, unsigned threads,
                std::uint64_t max_bytes);
    std::unique_ptr<RowSource> from_slice(std::uint32_t slice) override;
    // Each cursor decodes ahead on threads of its own: reading it ahead gains nothing more.
    bool decodes_ahead() const { return threads_ > 1; }

private:
    class Cursor;
    RandomAccess& random_;     // random_: the input
    PageOpener open_;          // open_: opens a page
    ImageInfo first_;          // first_: every page's description
    std::size_t stride_;       // stride_: bytes of a row
    unsigned threads_;         // threads_: decoding a cursor's pages
    std::uint64_t max_bytes_;  // max_bytes_: held in bands by a cursor
};

}  // namespace veldr
