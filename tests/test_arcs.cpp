// The arc tracer against arcs worked out by hand on small drawings, and on
// random images against a count of their border edges, edge by edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "pass/arcs.hpp"

namespace veldr::test {
namespace {

using Label = std::optional<std::int64_t>;
constexpr Label none = std::nullopt;

// Keeps every arc, and the row after which it came.
class Kept final : public ArcWriter {
public:
    bool start(ByteSink&, const ImageInfo&) override { return true; }
    void put(const Arc& arc) override {
        arcs.push_back(arc);
        // The two vectors grow together, so index k names one arc in arcs and its line in lines.
        // The line is whatever trace() last stored, so trace() must set it before each call that
        // can give arcs out.
        lines.push_back(line);
    }
    bool ok() const override { return true; }
    bool finish() override { return true; }

    std::vector<Arc> arcs;
    std::vector<std::uint32_t> lines;  // lines: the grid line being swept when each arc came
    std::uint32_t line = 0;
};

// Image: labels row by row, top first, none for nodata.
struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<Label> labels;
    // Coordinates are signed so that callers can ask for x - 1 or y - 1 at the frame. Whatever
    // lies outside reads as none, which makes the frame a border beside a labelled pixel but not
    // beside a nodata one.
    Label at(std::int64_t x, std::int64_t y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return none;
        return labels[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
    }
};

// The width comes from the first row alone and at() indexes by it, so rows must all be the same
// length. No rows give a 0 x 0 image.
Image drawn(std::vector<std::vector<Label>> rows) {
    Image im;
    im.height = static_cast<std::uint32_t>(rows.size());
    im.width = rows.empty() ? 0 : static_cast<std::uint32_t>(rows[0].size());
    for (const auto& r : rows) im.labels.insert(im.labels.end(), r.begin(), r.end());
    return im;
}

// Sweeps the image through a fresh tracer and returns what it gave out, in the order given. lines,
// where wanted, receives the grid line of each arc.
std::vector<Arc> trace(const Image& im, std::vector<std::uint32_t>* lines = nullptr, bool bottom_first = false) {
    Kept kept;
    ArcTracer tracer(im.width, im.height, bottom_first ? RowOrder::bottom_first : RowOrder::top_first, LabelSamples{},
                     kept);
    for (std::uint32_t r = 0; r < im.height; ++r) {
        // Only the order of feeding changes; the labels stay stored top first. With height 3 and
        // bottom_first, r = 0 feeds row 2 and r = 2 feeds row 0.
        const std::uint32_t y = bottom_first ? im.height - 1 - r : r;
        kept.line = r;
        tracer.put_labels(im.labels.data() + std::size_t{y} * im.width);
    }
    // Row r sweeps grid line r, its upper side, so the line under the last row is left to
    // finish(). An arc that reaches the bottom frame comes only then and is noted at height.
    kept.line = im.height;
    tracer.finish();
    if (lines != nullptr) *lines = kept.lines;
    return kept.arcs;
}

// Point order: top first, then left first.
bool before(ArcPoint a, ArcPoint b) {
    return std::tie(a.y, a.x) < std::tie(b.y, b.x);
}

// An arc walked the other way: its hands change sides.
Arc reversed(Arc a) {
    // A closed arc repeats its first point at the end, so it stays closed when reversed.
    std::reverse(a.vertices.begin(), a.vertices.end());
    std::swap(a.left, a.right);
    return a;
}

// One way to write each arc: an open arc from its earlier end, a closed
// one from its earliest vertex towards the earlier of that vertex's two
// neighbours.
Arc canonical(Arc a) {
    std::vector<ArcPoint>& v = a.vertices;
    // An open arc has two distinct ends, so comparing them settles its direction.
    if (!a.closed) return before(v.back(), v.front()) ? reversed(a) : a;
    // The repeated last point must go before the rotation, or it would end up doubled in the
    // middle; the new first point is then repeated at the end. The rotation lets a hand-written
    // loop match a traced one that starts at another vertex, as in the diagonal contact drawing,
    // whose first small square is written from (1, 1) though a node lies at its corner (2, 2).
    v.pop_back();
    std::rotate(v.begin(), std::min_element(v.begin(), v.end(), before), v.end());
    v.push_back(v.front());
    // After the push, v[1] and v[size - 2] are the start's two neighbours. For the unit square
    // walked (0, 0), (0, 1), (1, 1), (1, 0), (0, 0), the last neighbour (1, 0) comes before (0,
    // 1), so the arc is reversed and its hands swapped with it.
    return v.size() > 2 && before(v[v.size() - 2], v[1]) ? reversed(a) : a;
}

// Length and closed are part of the key, so an arc with the right vertices but a wrong length
// still compares unequal.
std::tuple<std::vector<std::pair<std::uint32_t, std::uint32_t>>, Label, Label, std::uint64_t, bool> key(
    const Arc& a) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v;
    for (const ArcPoint& p : a.vertices) v.emplace_back(p.x, p.y);
    return {v, a.left, a.right, a.length, a.closed};
}

// Sorting drops the order in which the arcs came but keeps duplicates, so an arc given out twice
// makes the comparison fail.
std::vector<decltype(key(Arc{}))> arc_set(const std::vector<Arc>& arcs) {
    std::vector<decltype(key(Arc{}))> keys;
    for (const Arc& a : arcs) keys.push_back(key(canonical(a)));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The length is passed in and not computed, so that the tracer's own count is checked against a
// hand count. v must not be empty, and closed has to be read from it before the move.
Arc arc(std::vector<ArcPoint> v, Label left, Label right, std::uint64_t length) {
    Arc a;
    a.closed = v.front() == v.back();
    a.vertices = std::move(v);
    a.left = left;
    a.right = right;
    a.length = length;
    return a;
}

struct Drawing {
    const char* name;
    Image image;
    std::vector<Arc> arcs;  // arcs: worked out by hand
};

// Walking east the row above is on the left; walking south the column to the east.
std::vector<Drawing> drawings() {
    // L0 is a real label of value 0, distinct from none. As an example of the hands, the seam of
    // "two halves" runs south from (2, 0) to (2, 2), with label 2 to the east on its left and
    // label 1 on its right, length 2.
    const Label L1 = 1, L2 = 2, L3 = 3, L5 = 5, L0 = 0, L7 = 7;
    return {
        {"one label", drawn({{L5, L5}, {L5, L5}}), {arc({{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}, none, L5, 8)}},
        {"two halves",
         drawn({{L1, L1, L2, L2}, {L1, L1, L2, L2}}),
         {arc({{2, 0}, {2, 2}}, L2, L1, 2), arc({{2, 0}, {0, 0}, {0, 2}, {2, 2}}, L1, none, 6),
          arc({{2, 0}, {4, 0}, {4, 2}, {2, 2}}, none, L2, 6)}},
        {"checkerboard 2 x 2",
         drawn({{L1, L2}, {L2, L1}}),
         {arc({{1, 0}, {1, 1}}, L2, L1, 1), arc({{1, 1}, {1, 2}}, L1, L2, 1), arc({{0, 1}, {1, 1}}, L1, L2, 1),
          arc({{1, 1}, {2, 1}}, L2, L1, 1), arc({{1, 0}, {0, 0}, {0, 1}}, L1, none, 2),
          arc({{1, 0}, {2, 0}, {2, 1}}, none, L2, 2), arc({{0, 1}, {0, 2}, {1, 2}}, L2, none, 2),
          arc({{2, 1}, {2, 2}, {1, 2}}, none, L1, 2)}},
        {"island",
         drawn({{L1, L1, L1}, {L1, L2, L1}, {L1, L1, L1}}),
         {arc({{0, 0}, {3, 0}, {3, 3}, {0, 3}, {0, 0}}, none, L1, 12),
          arc({{1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}}, L1, L2, 4)}},
        {"ring",
         drawn({{L1, L1, L1, L1, L1},
                {L1, L2, L2, L2, L1},
                {L1, L2, L3, L2, L1},
                {L1, L2, L2, L2, L1},
                {L1, L1, L1, L1, L1}}),
         {arc({{0, 0}, {5, 0}, {5, 5}, {0, 5}, {0, 0}}, none, L1, 20),
          arc({{1, 1}, {4, 1}, {4, 4}, {1, 4}, {1, 1}}, L1, L2, 12),
          arc({{2, 2}, {3, 2}, {3, 3}, {2, 3}, {2, 2}}, L2, L3, 4)}},
        {"diagonal contact",
         drawn({{L0, L0, L0, L0}, {L0, L5, L0, L0}, {L0, L0, L5, L0}, {L0, L0, L0, L0}}),
         {arc({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}, none, L0, 16),
          arc({{1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}}, L0, L5, 4),
          arc({{2, 2}, {3, 2}, {3, 3}, {2, 3}, {2, 2}}, L0, L5, 4)}},
        {"nodata hole", drawn({{L1, L1, L1}, {L1, none, L1}, {L1, L1, L1}}),
         {arc({{0, 0}, {3, 0}, {3, 3}, {0, 3}, {0, 0}}, none, L1, 12),
          arc({{1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}}, L1, none, 4)}},
        {"nodata on the frame", drawn({{L1, none, L1}, {L1, L1, L1}}),
         {arc({{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 0}, {3, 0}, {3, 2}, {0, 2}, {0, 0}}, none, L1, 12)}},
        {"nodata everywhere", drawn({{none, none}, {none, none}}), {}},
        {"1 x N", drawn({{L1}, {L2}, {L2}}),
         {arc({{0, 1}, {1, 1}}, L1, L2, 1), arc({{0, 1}, {0, 0}, {1, 0}, {1, 1}}, none, L1, 3),
          arc({{0, 1}, {0, 3}, {1, 3}, {1, 1}}, L2, none, 5)}},
        {"N x 1", drawn({{L7, L7, L7}}), {arc({{0, 0}, {3, 0}, {3, 1}, {0, 1}, {0, 0}}, none, L7, 8)}},
        {"1 x 1", drawn({{L7}}), {arc({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, none, L7, 4)}},
        {"no pixels", drawn({}), {}},
    };
}

TEST(ArcTracer, TracesDrawingsAsWorkedOutByHand) {
    for (const Drawing& d : drawings()) {
        EXPECT_EQ(arc_set(trace(d.image)), arc_set(d.arcs)) << d.name;
        EXPECT_EQ(arc_set(trace(d.image, nullptr, true)), arc_set(d.arcs)) << d.name << ", rows bottom first";
    }
}

// Samples as the rows bring them: swapped, signed, at their types'
// extremes, and a nodata label among them.
TEST(ArcTracer, ReadsLabelsFromSamplesAsTheRowsBringThem) {
    struct Case {
        const char* name;
        LabelSamples samples;
        std::vector<std::uint8_t> row;  // two samples, low byte first unless swapped
        Label first, second;
    };
    const auto coded = [](std::size_t bytes, bool is_signed, bool swapped, std::optional<std::int64_t> nodata) {
        LabelSamples s;
        s.bytes = bytes;
        s.is_signed = is_signed;
        s.swapped = swapped;
        s.nodata = nodata;
        return s;
    };
    // In "int16 swapped" the bytes ff fe are read high byte first as 0xfffe, which is -2 when
    // signed. The second int64 label, 2^62 + 1, would lose its last unit if it passed through a
    // double.
    const std::vector<Case> cases = {
        {"uint8", coded(1, false, false, {}), {0, 255}, 0, 255},
        {"int8", coded(1, true, false, {}), {0x80, 0x7f}, -128, 127},
        {"uint32 extremes", coded(4, false, false, {}), {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, 0, 4294967295},
        {"int32 swapped extremes", coded(4, true, true, {}), {0x80, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff}, INT32_MIN,
         INT32_MAX},
        {"int16 swapped", coded(2, true, true, {}), {0xff, 0xfe, 0x00, 0x01}, -2, 1},
        {"uint16", coded(2, false, false, {}), {0xfe, 0xff, 0x01, 0x00}, 65534, 1},
        {"int64", coded(8, true, false, {}), {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 0, 0, 0, 0x40},
         -2, (std::int64_t{1} << 62) + 1},
        {"nodata", coded(4, false, false, 4294967295), {0xff, 0xff, 0xff, 0xff, 7, 0, 0, 0}, none, 7},
    };
    if (big_endian_machine()) GTEST_SKIP() << "the rows here are written low byte first";
    for (const Case& c : cases) {
        Kept kept;
        ArcTracer tracer(2, 1, RowOrder::top_first, c.samples, kept);
        tracer.put_row(c.row.data());
        tracer.finish();
        std::set<Label> labels;
        // In a 2 x 1 image both pixels touch the frame, so a label read correctly shows up on a
        // side of some arc. The outside shows up as none and is erased; the nodata case therefore
        // expects 7 alone.
        for (const Arc& a : kept.arcs) labels.insert({a.left, a.right});
        labels.erase(none);
        std::set<Label> expected{c.first, c.second};
        expected.erase(none);
        EXPECT_EQ(labels, expected) << c.name;
    }
}

// Edge: a unit pixel edge: from grid point (x, y) east (horizontal) or south.
using Edge = std::tuple<std::uint32_t, std::uint32_t, bool>;

// The two pixels beside an edge, as walked from its first point: (left, right).
std::pair<Label, Label> sides(const Image& im, Edge e) {
    const auto [x, y, horizontal] = e;
    // Widened to signed so that the pixel above row 0 or left of column 0 is asked for at -1 and
    // reads as none.
    const std::int64_t X = x, Y = y;
    return horizontal ? std::pair{im.at(X, Y - 1), im.at(X, Y)} : std::pair{im.at(X, Y), im.at(X - 1, Y)};
}

// The border edges at a grid point.
int borders_at(const Image& im, std::int64_t x, std::int64_t y) {
    // The terms are the edges above, below, left and right of the point. Going once round the four
    // pixels, the label cannot change exactly once, so the sum is 0, 2, 3 or 4: 2 is a border
    // passing through or turning, 3 or 4 a node. The middle of the 2 x 2 checkerboard gives 4.
    return (im.at(x - 1, y - 1) != im.at(x, y - 1)) + (im.at(x - 1, y) != im.at(x, y)) +
           (im.at(x - 1, y - 1) != im.at(x - 1, y)) + (im.at(x, y - 1) != im.at(x, y));
}

Image random_image(std::mt19937& rng) {
    std::uniform_int_distribution<std::uint32_t> side(1, 14);
    Image im;
    im.width = side(rng);
    im.height = side(rng);
    const int distinct = std::uniform_int_distribution<int>(1, 5)(rng);
    std::uniform_int_distribution<int> pick(0, distinct);  // distinct labels, and nodata
    const bool holes = rng() % 2 == 0;
    for (std::uint32_t i = 0; i < im.width * im.height; ++i) {
        const int l = pick(rng);
        // The labels are -2, 1000001, 2000004 and so on, negative and far apart. The top pick
        // becomes nodata when the image has holes and otherwise label 0, which none of the others
        // equals.
        im.labels.push_back(l == distinct && holes ? none : Label(l == distinct ? 0 : l * 1000003 - 2));
    }
    return im;
}

// Every border edge on exactly one arc, with its hands' labels, every arc
// along edges that are borders, turning at every vertex inside it, passing
// no node and ending at one; and each arc given out at the row that
// finished it.
TEST(ArcTracer, CoversEveryBorderEdgeOnceOnRandomImages) {
    std::mt19937 rng(2027);
    for (int round = 0; round < 3000; ++round) {
        const Image im = random_image(rng);
        std::vector<std::uint32_t> lines;
        const std::vector<Arc> arcs = trace(im, &lines);
        std::set<Edge> borders;
        // Both loops run one past the last pixel to take in the bottom and right frame. At 0, y -
        // 1 and x - 1 wrap to 4294967295, which at() sees as far beyond the image and answers with
        // none.
        for (std::uint32_t y = 0; y <= im.height; ++y)
            for (std::uint32_t x = 0; x <= im.width; ++x) {
                if (x < im.width && im.at(x, y - 1) != im.at(x, y)) borders.insert({x, y, true});
                if (y < im.height && im.at(x - 1, y) != im.at(x, y)) borders.insert({x, y, false});
            }
        std::uint64_t total = 0;
        // A multiset, so that an edge walked twice is seen as two.
        std::multiset<Edge> covered;
        for (std::size_t k = 0; k < arcs.size(); ++k) {
            const Arc& a = arcs[k];
            SCOPED_TRACE("round " + std::to_string(round) + " arc " + std::to_string(k));
            ASSERT_GE(a.vertices.size(), 2u);
            total += a.length;
            std::uint64_t walked = 0;
            std::uint32_t lowest = 0;
            for (std::size_t v = 0; v + 1 < a.vertices.size(); ++v) {
                const ArcPoint p = a.vertices[v], q = a.vertices[v + 1];
                // Exactly one coordinate may differ, which rules out a repeated point as well as a
                // slanted step. The unit walk below relies on it to arrive at q.
                ASSERT_TRUE((p.x == q.x) != (p.y == q.y)) << "a step along one axis";
                lowest = std::max({lowest, p.y, q.y});
                const int dx = q.x > p.x ? 1 : q.x < p.x ? -1 : 0, dy = q.y > p.y ? 1 : q.y < p.y ? -1 : 0;
                // Stops short of q, which the next step starts from, so walked counts unit edges.
                // Adding -1 to an unsigned coordinate wraps round to the right smaller value.
                for (ArcPoint s = p; s != q; s.x += dx, s.y += dy, ++walked) {
                    const bool forward = dx > 0 || dy > 0;
                    // Edges are named from their upper or left end, so a step back takes the point
                    // it leads to: west from (3, 1) is edge (2, 1, true). sides() then answers for
                    // the forward walk, and the labels are swapped.
                    const Edge e{forward ? s.x : s.x + dx, forward ? s.y : s.y + dy, dy == 0};
                    covered.insert(e);
                    auto [l, r] = sides(im, e);
                    if (!forward) std::swap(l, r);
                    ASSERT_EQ(l, a.left);
                    ASSERT_EQ(r, a.right);
                    if (s != p) {
                        ASSERT_EQ(borders_at(im, s.x, s.y), 2) << "no node inside an arc";
                    }
                }
                // The first vertex is left out because it is the arc's end and may be a node.
                if (v > 0) {
                    const ArcPoint o = a.vertices[v - 1];
                    ASSERT_FALSE((o.x == p.x && p.x == q.x) || (o.y == p.y && p.y == q.y)) << "a vertex turns";
                    ASSERT_EQ(borders_at(im, p.x, p.y), 2) << "no node inside an arc";
                }
            }
            ASSERT_EQ(walked, a.length);
            ASSERT_EQ(a.closed, a.vertices.front() == a.vertices.back());
            const int at_end = borders_at(im, a.vertices.front().x, a.vertices.front().y);
            if (!a.closed) {
                ASSERT_GE(at_end, 3) << "an open arc ends at nodes";
                ASSERT_GE(borders_at(im, a.vertices.back().x, a.vertices.back().y), 3);
            }
            ASSERT_EQ(lines[k], lowest) << "given out as soon as finished";
        }
        std::uint64_t differing = 0, frame = 0;
        for (const Edge& e : borders) {
            const auto [l, r] = sides(im, e);
            const auto [x, y, horizontal] = e;
            const bool on_frame = horizontal ? (y == 0 || y == im.height) : (x == 0 || x == im.width);
            ++(on_frame ? frame : differing);
            (void)l, (void)r;
        }
        ASSERT_EQ(total, differing + frame) << "round " << round;
        // The right side holds each border once, so a missed edge, one walked twice and one that
        // is no border all fail here.
        ASSERT_EQ(covered, std::multiset<Edge>(borders.begin(), borders.end())) << "round " << round;
    }
}

// Rows that come bottom first give the picture's own arcs.
TEST(ArcTracer, TracesRowsBottomFirstAsThePictureStands) {
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        const Image im = random_image(rng);
        ASSERT_EQ(arc_set(trace(im, nullptr, true)), arc_set(trace(im))) << "round " << round;
    }
}

// The arcs handed to a writer on a worker reach it all, in order; a writer
// that fails stops the handing over, and finish() says so.
TEST(ArcsBehind, HandsEveryArcOverInOrderAndStopsAtAFailure) {
    std::mt19937 rng(5);
    Image im;
    im.width = 300;
    im.height = 200;
    for (std::uint32_t i = 0; i < im.width * im.height; ++i) im.labels.push_back(Label(rng() % 3));
    const std::vector<Arc> direct = trace(im);
    ASSERT_GT(direct.size(), 3 * 4096u) << "several batches";
    Kept kept;
    {
        // The scope ends the handing over before kept is read, as Kept has no lock of its own. The
        // tracer must finish before behind does, since its finish() still gives out arcs.
        ArcsBehind behind(kept);
        ArcTracer tracer(im.width, im.height, RowOrder::top_first, LabelSamples{}, behind);
        for (std::uint32_t y = 0; y < im.height; ++y) tracer.put_labels(im.labels.data() + std::size_t{y} * im.width);
        tracer.finish();
        ASSERT_TRUE(behind.finish());
    }
    ASSERT_EQ(kept.arcs.size(), direct.size());
    // Keys are compared without canonical(), so direction and starting vertex must match too, not
    // only the order of the arcs.
    for (std::size_t i = 0; i < direct.size(); ++i) ASSERT_EQ(key(kept.arcs[i]), key(direct[i])) << i;

    class FailsAfter final : public ArcWriter {
    public:
        bool start(ByteSink&, const ImageInfo&) override { return true; }
        void put(const Arc&) override { ++taken; }
        // Turns false at the 100th arc, inside the first batch. That batch is still put whole,
        // which is why the count ends at 4096 and not at 100.
        bool ok() const override { return taken < 100; }
        bool finish() override { return ok(); }
        std::size_t taken = 0;
    } failing;
    ArcsBehind behind(failing);
    ArcTracer tracer(im.width, im.height, RowOrder::top_first, LabelSamples{}, behind);
    // The tracer is fed to the end after the failure, so put() on behind has to keep returning
    // with nobody taking the arcs.
    for (std::uint32_t y = 0; y < im.height; ++y) tracer.put_labels(im.labels.data() + std::size_t{y} * im.width);
    tracer.finish();
    EXPECT_FALSE(behind.finish());
    EXPECT_FALSE(behind.ok());
    EXPECT_EQ(failing.taken, 4096u) << "no batch after the one that failed";
}

}  // namespace
}  // namespace veldr::test
