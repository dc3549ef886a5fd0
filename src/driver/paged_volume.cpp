#include "driver/paged_volume.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pass/parallel_rows.hpp"

namespace veldr {

std::size_t OffsetSource::read(std::uint8_t* dst, std::size_t n) {
    const std::size_t got = random_.read_at(next_, dst, n);
    next_ += got;
    return got;
}

// Cursor: the rows of the pages from one on, a page open at a time. Once a
// page is found damaged, or cannot be opened as it was checked, the rows
// past it are 0 and status() says what was wrong.
class PagedVolume::Cursor final : public RowSource {
public:
    Cursor(const PagedVolume& volume, std::uint32_t page) : volume_(volume), page_(page) {}
    // Opens the cursor's first page: false where it cannot be had.
    bool start() { return open_page(); }
    std::size_t stride() const override { return volume_.stride_; }
    void fill(std::uint8_t* dst, std::size_t count) override;
    void finish() override { end_page(); }
    Outcome status() const override { return damage_; }

private:
    // Opens page_ for fill() to read: false past the last page, once damaged, or where it cannot be had.
    bool open_page();
    // Ends the open page, noting what was wrong with it.
    void end_page();
    RowSource& rows() { return ahead_ ? static_cast<RowSource&>(*ahead_) : *image_.rows; }

    const PagedVolume& volume_;             // volume_: the pages
    std::uint32_t page_;                    // page_: the page open, or opened next
    std::unique_ptr<OffsetSource> source_;  // source_: the open page's input, in order
    std::unique_ptr<Reader> reader_;        // reader_: the same, buffered
    Opened image_;                          // image_: the open page, where one is
    std::unique_ptr<ParallelRows> ahead_;   // ahead_: its bands decoded ahead, where they are
    std::uint64_t left_ = 0;                // left_: rows of the open page not yet delivered
    Outcome damage_ = Outcome::converted;   // damage_: what was wrong, once something was
};

bool PagedVolume::Cursor::open_page() {
    if (page_ >= volume_.first_.pages || !output_complete(damage_)) return false;
    const ImageInfo& first = volume_.first_;
    // A stream of its own for each page: a format that reads in order reads it from the file's first byte.
    source_ = std::make_unique<OffsetSource>(volume_.random_);
    reader_ = std::make_unique<Reader>(*source_);
    image_ = volume_.open_(page_, *reader_);
    const ImageInfo& info = image_.info;
    // The file no longer holds the page as it was checked before the run.
    if (image_.refusal == Outcome::converted &&
        (!image_.rows || info.width != first.width || info.height != first.height || info.bits != first.bits ||
         info.is_signed != first.is_signed || info.order != first.order || image_.rows->stride() != volume_.stride_))
        image_.refusal = Outcome::volume_pages_differ;
    if (image_.refusal != Outcome::converted) {
        damage_ = image_.refusal;
        image_ = Opened{};
        return false;
    }
    if (volume_.threads_ > 1 && image_.bands != nullptr)
        ahead_ = ParallelRows::make(*image_.bands, volume_.stride_, info.height, volume_.threads_, volume_.max_bytes_);
    left_ = info.height;
    return true;
}

void PagedVolume::Cursor::end_page() {
    if (!image_.rows) return;
    RowSource& r = rows();
    r.finish();
    const Outcome page = r.status();
    if (output_complete(damage_) && page != Outcome::converted) damage_ = page;
    if (ahead_) {
        ahead_->finish();
        if (output_complete(damage_) && image_.rows->status() != Outcome::converted) damage_ = image_.rows->status();
    }
    // The threads decoding the page end before its image goes.
    ahead_.reset();
    image_ = Opened{};
    reader_.reset();
    source_.reset();
    ++page_;
}

void PagedVolume::Cursor::fill(std::uint8_t* dst, std::size_t count) {
    const std::size_t stride = volume_.stride_;
    while (count > 0) {
        if (left_ == 0) {
            end_page();
            if (!open_page()) break;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, left_));
        rows().fill(dst, n);
        dst += n * stride;
        count -= n;
        left_ -= n;
    }
    if (count > 0) std::memset(dst, 0, count * stride);
}

PagedVolume::PagedVolume(RandomAccess& random, PageOpener open, const ImageInfo& first, std::size_t stride,
                         unsigned threads, std::uint64_t max_bytes)
    : random_(random),
      open_(std::move(open)),
      first_(first),
      stride_(stride),
      threads_(threads),
      max_bytes_(max_bytes) {}

std::unique_ptr<RowSource> PagedVolume::from_slice(std::uint32_t slice) {
    auto cursor = std::make_unique<Cursor>(*this, slice);
    if (!cursor->start()) return nullptr;
    return cursor;
}

}  // namespace veldr
