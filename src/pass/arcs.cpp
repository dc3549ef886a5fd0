#include "pass/arcs.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace veldr {

namespace {

// The samples of a row as labels, none for any nodata label: Sample wide, swapped
// where Swapped, two's complement where the samples are signed.
template <class Sample, bool Swapped>
void decode_labels(const std::uint8_t* samples, std::int64_t* labels, std::uint32_t width, const LabelSamples& s,
                   std::int64_t none) {
    using Signed = std::make_signed_t<Sample>;
    const bool keeps = s.nodata.has_value(), more = !s.more_nodata.empty();
    const std::int64_t nodata = s.nodata.value_or(0);
    for (std::uint32_t x = 0; x < width; ++x) {
        Sample v;
        std::memcpy(&v, samples + std::size_t{x} * sizeof(Sample), sizeof(Sample));
        if constexpr (Swapped && sizeof(Sample) == 2) v = __builtin_bswap16(v);
        if constexpr (Swapped && sizeof(Sample) == 4) v = __builtin_bswap32(v);
        if constexpr (Swapped && sizeof(Sample) == 8) v = __builtin_bswap64(v);
        const std::int64_t label =
            s.is_signed ? std::int64_t{static_cast<Signed>(v)} : static_cast<std::int64_t>(v);
        labels[x] = (keeps && label == nodata) || (more && s.ignored(label)) ? none : label;
    }
}

// The decoder of rows of such samples.
template <class Sample>
void decode_row(const std::uint8_t* samples, std::int64_t* labels, std::uint32_t width, const LabelSamples& s,
                std::int64_t none) {
    s.swapped ? decode_labels<Sample, true>(samples, labels, width, s, none)
              : decode_labels<Sample, false>(samples, labels, width, s, none);
}

}  // namespace

ArcTracer::ArcTracer(std::uint32_t width, std::uint32_t height, RowOrder order, const LabelSamples& samples,
                     ArcWriter& out)
    : width_(width),
      height_(height),
      bottom_first_(order == RowOrder::bottom_first),
      samples_(samples),
      out_(out),
      above_(std::size_t{width} + 2, none),
      below_(std::size_t{width} + 2, none),
      ends_(std::size_t{width} + 1, 0) {}

void ArcTracer::put_row(const std::uint8_t* samples) {
    std::int64_t* labels = below_.data() + 1;
    switch (samples_.bytes) {
        case 1: decode_row<std::uint8_t>(samples, labels, width_, samples_, none); break;
        case 2: decode_row<std::uint16_t>(samples, labels, width_, samples_, none); break;
        case 4: decode_row<std::uint32_t>(samples, labels, width_, samples_, none); break;
        default: decode_row<std::uint64_t>(samples, labels, width_, samples_, none); break;
    }
    sweep_line(rows_++);
    above_.swap(below_);
}

void ArcTracer::put_labels(const std::optional<std::int64_t>* labels) {
    for (std::uint32_t x = 0; x < width_; ++x) below_[x + 1] = labels[x].value_or(none);
    sweep_line(rows_++);
    above_.swap(below_);
}

void ArcTracer::finish() {
    std::fill(below_.begin(), below_.end(), none);
    sweep_line(rows_);
    std::fill(above_.begin(), above_.end(), none);
}

// Sweeps grid line y, between the rows above_ and below_, point by point;
// a point where the four pixels around it carry one label has nothing to do.
void ArcTracer::sweep_line(std::uint32_t y) {
    const std::int64_t* a = above_.data();
    const std::int64_t* b = below_.data();
    for (std::uint32_t i = 0; i <= width_; ++i) {
        if (a[i] == a[i + 1] && b[i] == b[i + 1] && a[i] == b[i]) continue;
        sweep_point(i, y);
    }
}

// Point (i, y) of the grid: its four edges, each a border where the pixels
// on its two sides differ. Ends of chains arrive from above (up) and from
// the left (left); ends leave to the right and down.
void ArcTracer::sweep_point(std::uint32_t i, std::uint32_t y) {
    const std::int64_t al = above_[i], ar = above_[i + 1], bl = below_[i], br = below_[i + 1];
    const bool up = al != ar, down = bl != br, left = al != bl, right = ar != br;
    const ArcPoint p{i, y};
    const int edges = up + down + left + right;
    if (edges > 2) {  // a node: every chain here ends, and every edge leaving starts one
        if (left) end_at_node(carry_, p);
        if (up) end_at_node(ends_[i], p);
        if (right) {
            const Handle h = new_chain(ar, br, p, 1);  // walked east: the row above on its left
            place(h | 1, carried);
            chains_[h >> 1].where[0] = at_node;
        }
        if (down) {
            const Handle h = new_chain(br, bl, p, 1);  // walked south: the right-hand column on its left
            place(h | 1, i);
            chains_[h >> 1].where[0] = at_node;
        }
        return;
    }
    if (up && down) {
        ++chains_[ends_[i] >> 1].length;
    } else if (left && right) {
        ++chains_[carry_ >> 1].length;
    } else if (up && left) {
        join(ends_[i], carry_, p);
    } else if (up && right) {
        const Handle h = ends_[i];
        push(h, p);
        ++chains_[h >> 1].length;
        place(h, carried);
    } else if (left && down) {
        const Handle h = carry_;
        push(h, p);
        ++chains_[h >> 1].length;
        place(h, i);
    } else {  // right and down: a chain begins at its top-left corner, walked north then east
        const Handle h = new_chain(ar, br, p, 2);
        place(h, i);
        place(h | 1, carried);
    }
}

ArcTracer::Handle ArcTracer::new_chain(std::int64_t left, std::int64_t right, ArcPoint p, std::uint64_t length) {
    std::uint32_t c;
    if (!free_.empty()) {
        c = free_.back();
        free_.pop_back();
    } else {
        c = static_cast<std::uint32_t>(chains_.size());
        chains_.emplace_back();
    }
    Chain& chain = chains_[c];
    chain.left = left;
    chain.right = right;
    chain.length = length;
    chain.tail.push_back(p);
    return c << 1;
}

void ArcTracer::place(Handle h, std::int64_t where) {
    chains_[h >> 1].where[h & 1] = where;
    if (where == carried) carry_ = h;
    if (where >= 0) ends_[static_cast<std::size_t>(where)] = h;
}

void ArcTracer::push(Handle h, ArcPoint p) {
    Chain& c = chains_[h >> 1];
    ((h & 1) != 0 ? c.tail : c.head).push_back(p);
}

void ArcTracer::end_at_node(Handle h, ArcPoint p) {
    push(h, p);
    Chain& c = chains_[h >> 1];
    c.where[h & 1] = at_node;
    if (c.where[(h & 1) ^ 1] == at_node) emit(h >> 1);
}

// Joins two open ends that meet at p, a corner of both. The ends of one
// chain close it into a ring; else the shorter chain is laid onto the
// longer, walked from its joining end, and its far end becomes the longer's.
void ArcTracer::join(Handle a, Handle b, ArcPoint p) {
    if ((a >> 1) == (b >> 1)) {
        Chain& ring = chains_[a >> 1];
        ring.head.push_back(p);
        ring.tail.push_back(p);
        ring.where[0] = ring.where[1] = at_node;
        emit(a >> 1);
        return;
    }
    const auto size = [&](Handle h) { return chains_[h >> 1].head.size() + chains_[h >> 1].tail.size(); };
    const Handle big = size(a) >= size(b) ? a : b;
    const Handle small = big == a ? b : a;
    Chain& into = chains_[big >> 1];
    Chain& from = chains_[small >> 1];
    std::vector<ArcPoint>& onto = (big & 1) != 0 ? into.tail : into.head;
    onto.push_back(p);
    if ((small & 1) == 0) {  // from its first vertex on
        onto.insert(onto.end(), from.head.rbegin(), from.head.rend());
        onto.insert(onto.end(), from.tail.begin(), from.tail.end());
    } else {  // from its last vertex back
        onto.insert(onto.end(), from.tail.rbegin(), from.tail.rend());
        onto.insert(onto.end(), from.head.begin(), from.head.end());
    }
    into.length += from.length;
    const std::int64_t far = from.where[(small & 1) ^ 1];
    release(small >> 1);
    if (far == at_node) {
        into.where[big & 1] = at_node;
        if (into.where[(big & 1) ^ 1] == at_node) emit(big >> 1);
    } else {
        place(big, far);
    }
}

void ArcTracer::emit(std::uint32_t c) {
    Chain& chain = chains_[c];
    arc_.vertices.clear();
    arc_.vertices.reserve(chain.head.size() + chain.tail.size());
    arc_.vertices.insert(arc_.vertices.end(), chain.head.rbegin(), chain.head.rend());
    arc_.vertices.insert(arc_.vertices.end(), chain.tail.begin(), chain.tail.end());
    const auto label = [](std::int64_t l) { return l == none ? std::nullopt : std::optional<std::int64_t>(l); };
    arc_.left = label(chain.left);
    arc_.right = label(chain.right);
    // Rows that came bottom first traced the picture upside down: turned
    // back, the walk's hands change sides.
    if (bottom_first_) {
        for (ArcPoint& v : arc_.vertices) v.y = height_ - v.y;
        std::swap(arc_.left, arc_.right);
    }
    arc_.length = chain.length;
    arc_.closed = arc_.vertices.front() == arc_.vertices.back();
    release(c);
    out_.put(arc_);
}

// Frees a chain's slot; a chain that grew long gives its memory back.
void ArcTracer::release(std::uint32_t c) {
    Chain& chain = chains_[c];
    constexpr std::size_t kept = 1024;
    if (chain.head.capacity() > kept) std::vector<ArcPoint>().swap(chain.head);
    if (chain.tail.capacity() > kept) std::vector<ArcPoint>().swap(chain.tail);
    chain.head.clear();
    chain.tail.clear();
    free_.push_back(c);
}

// Batches of a few thousand arcs or a few hundred thousand vertices: a
// handing over costs nothing beside them, and both batches stay within a
// few MiB whatever the image.
constexpr std::size_t batch_arcs = 4096, batch_vertices = 1 << 18;

void ArcsBehind::put(const Arc& arc) {
    Batch& b = filling_;
    if (b.used == b.arcs.size()) b.arcs.emplace_back();
    Arc& kept = b.arcs[b.used++];
    kept.vertices.assign(arc.vertices.begin(), arc.vertices.end());
    kept.left = arc.left;
    kept.right = arc.right;
    kept.length = arc.length;
    kept.closed = arc.closed;
    b.vertices += arc.vertices.size();
    if (b.used == batch_arcs || b.vertices >= batch_vertices) hand_over();
}

void ArcsBehind::hand_over() {
    writing_task_.wait_all();
    ok_ = target_.ok();
    if (filling_.used == 0 || !ok_) return;
    std::swap(filling_, writing_);
    filling_.used = filling_.vertices = 0;
    writing_task_.submit([this] {
        for (std::size_t i = 0; i < writing_.used; ++i) target_.put(writing_.arcs[i]);
    });
}

bool ArcsBehind::finish() {
    hand_over();
    writing_task_.wait_all();
    ok_ = target_.ok();
    return ok_ && target_.finish();
}

ArcPass::ArcPass(std::uint32_t width, std::uint32_t height, RowOrder order, std::size_t stride,
                 const LabelSamples& samples, ArcWriter& out)
    : height_(height),
      stride_(stride),
      per_block_(std::max<std::size_t>(1, block_bytes / std::max<std::size_t>(stride, 1))),
      block_(per_block_ * stride),
      out_(out),
      tracer_(width, height, order, samples, out) {}

Outcome ArcPass::run(RowSource& rows) {
    for (std::uint32_t done = 0; done < height_;) {
        const std::size_t n = std::min<std::size_t>(per_block_, height_ - done);
        rows.fill(block_.data(), n);
        for (std::size_t k = 0; k < n; ++k) tracer_.put_row(block_.data() + k * stride_);
        done += static_cast<std::uint32_t>(n);
        if (!out_.ok()) return out_.failure();
        if (progress_ != nullptr && !(*progress_)(done, height_)) return Outcome::interrupted;
    }
    // Rows found damaged make no output that looks whole: where it goes to a
    // pipe, what went out before the damage is all that goes.
    rows.finish();
    const Outcome read = rows.status();
    if (!output_complete(read)) return read;
    tracer_.finish();
    if (!out_.finish()) return out_.failure();
    return read;
}

}  // namespace veldr
