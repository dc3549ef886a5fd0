#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "nifti/nifti.hpp"

namespace veldr {

namespace {

// gzip_window: zlib's window bits for a gzip stream, its header and trailer checked.
constexpr int gzip_window = 16 + MAX_WBITS;
// in_piece: the compressed bytes read at a time.
constexpr std::size_t in_piece = std::size_t{64} << 10;
// skip_piece: the inflated bytes thrown away at a time, passing over them.
constexpr std::size_t skip_piece = std::size_t{64} << 10;

bool is_gzip(const std::uint8_t* p) {
    return p[0] == 0x1f && p[1] == 0x8b;
}

}  // namespace

bool is_gzipped_nifti(const std::uint8_t* head, std::size_t bytes) {
    if (!is_gzip(head)) return false;
    z_stream z{};
    if (inflateInit2(&z, gzip_window) != Z_OK) return false;
    std::uint8_t header[header_room] = {};
    z.next_in = const_cast<std::uint8_t*>(head);
    z.avail_in = static_cast<uInt>(bytes);
    z.next_out = header;
    z.avail_out = sizeof header;
    // The zeros past a short input's end are no gzip stream: what came before them counts.
    inflate(&z, Z_SYNC_FLUSH);
    const std::size_t got = sizeof header - z.avail_out;
    inflateEnd(&z);
    // A NIfTI-2 magic comes early; a NIfTI-1 one at byte 344, zeros until inflated.
    return got >= 12 && has_nifti_magic(header);
}

Gunzip::Gunzip(Reader& in) : stream_(&in) {
    start();
}

Gunzip::Gunzip(RandomAccess& in) : random_(&in) {
    start();
}

Gunzip::Gunzip(RandomAccess& in, const Mark& mark) : random_(&in), in_at_(mark.in_at), out_(mark.inflated) {
    in_.reset(new std::uint8_t[in_piece]);
    if (inflateCopy(&z_, const_cast<z_stream*>(&mark.z)) != Z_OK) throw std::bad_alloc();
    z_.next_in = nullptr;
    z_.avail_in = 0;
}

std::shared_ptr<const Gunzip::Mark> Gunzip::mark() const {
    if (random_ == nullptr || ended_ || status_ != Outcome::converted) return nullptr;
    auto m = std::make_shared<Mark>();
    if (inflateCopy(&m->z, const_cast<z_stream*>(&z_)) != Z_OK) throw std::bad_alloc();
    m->z.next_in = nullptr;
    m->z.avail_in = 0;
    m->in_at = in_at_ - z_.avail_in;
    m->inflated = out_;
    return m;
}

void Gunzip::start() {
    in_.reset(new std::uint8_t[in_piece]);
    if (inflateInit2(&z_, gzip_window) != Z_OK) throw std::bad_alloc();
}

Gunzip::~Gunzip() {
    inflateEnd(&z_);
}

bool Gunzip::refill() {
    // What is left unread moves to the front, and more is read behind it.
    const std::size_t kept = z_.avail_in;
    if (kept != 0) std::memmove(in_.get(), z_.next_in, kept);
    std::size_t got = 0;
    if (stream_ != nullptr) {
        got = stream_->read(in_.get() + kept, in_piece - kept);
        if (got == 0 && stream_->failed()) status_ = Outcome::read_failed;
    } else {
        got = random_->read_at(in_at_, in_.get() + kept, in_piece - kept);
        in_at_ += got;
    }
    z_.next_in = in_.get();
    z_.avail_in = static_cast<uInt>(kept + got);
    return got != 0;
}

std::size_t Gunzip::read(std::uint8_t* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n && !ended_ && status_ == Outcome::converted) {
        if (z_.avail_in == 0 && !refill()) {
            if (status_ == Outcome::converted) status_ = Outcome::nifti_gzip_cut_short;  // it stops before its end
            break;
        }
        z_.next_out = dst + got;
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n - got, std::numeric_limits<uInt>::max()));
        const uInt room = z_.avail_out;
        const int r = inflate(&z_, Z_NO_FLUSH);
        got += room - z_.avail_out;
        out_ += room - z_.avail_out;
        if (r == Z_STREAM_END) {
            // Another member may follow, as gzip writes appended files and bgzip its blocks.
            // A member's first two bytes tell it, and may lie across the end of what was read.
            while (z_.avail_in < 2 && refill()) {
            }
            if (z_.avail_in == 0) {
                ended_ = status_ == Outcome::converted;
                break;
            }
            if (z_.avail_in < 2 || !is_gzip(z_.next_in)) {
                ended_ = true;  // what follows the last member is no stream: gzip leaves it too
                break;
            }
            if (inflateReset(&z_) != Z_OK) status_ = Outcome::nifti_gzip_damaged;
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            status_ = Outcome::nifti_gzip_damaged;
        }
    }
    return got;
}

bool Gunzip::skip(std::uint64_t n) {
    std::uint8_t spill[skip_piece];
    while (n != 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof spill));
        const std::size_t got = read(spill, want);
        n -= got;
        if (got < want) return false;
    }
    return true;
}

bool Gunzip::check_rest() {
    std::uint8_t spill[skip_piece];
    while (!ended_ && status_ == Outcome::converted) read(spill, sizeof spill);
    return status_ == Outcome::converted;
}

}  // namespace veldr
