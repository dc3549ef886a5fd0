// Borders as lines: the arcs between an image's labels, as the arc tracer
// finishes them and as a vector writer takes them, in no format's terms.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/image.hpp"
#include "core/stream.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// ArcPoint: a corner of the pixel grid, x to the right and y down from the
// image's top-left corner: pixel (x, y) spans (x, y) to (x + 1, y + 1).
struct ArcPoint {
    std::uint32_t x = 0;  // x: corners from the left edge
    std::uint32_t y = 0;  // y: corners from the top edge
    bool operator==(const ArcPoint& o) const { return x == o.x && y == o.y; }
    bool operator!=(const ArcPoint& o) const { return !(*this == o); }
};

// Arc: one border between two labels, along pixel edges, from node to node
// or closed on itself where it meets none. left and right are the labels on
// either hand as the arc is walked from its first vertex to its last, with
// the picture's top up; none stands for the outside of the frame and for
// the nodata label alike.
struct Arc {
    std::vector<ArcPoint> vertices;     // vertices: its ends and the corners where it turns, in order
    std::optional<std::int64_t> left;   // left: the label on its left hand
    std::optional<std::int64_t> right;  // right: the label on its right hand
    std::uint64_t length = 0;           // length: the pixel edges it runs along
    bool closed = false;                // closed: its last vertex is its first
};

// ArcWriter: takes the arcs of one image as they are finished and writes them
// in its format.
class ArcWriter {
public:
    virtual ~ArcWriter() = default;
    // Starts the output on sink, of the arcs of the image described by image;
    // false when it cannot be written.
    virtual bool start(ByteSink& sink, const ImageInfo& image) = 0;
    // Takes the next arc.
    virtual void put(const Arc& arc) = 0;
    // False once anything could not be written.
    virtual bool ok() const = 0;
    // Writes out whatever is held and ends the output; false when that failed.
    virtual bool finish() = 0;
    // Why the writer failed, once it has: write_failed unless it knows better.
    virtual Outcome failure() const { return Outcome::write_failed; }
};

}  // namespace veldr
