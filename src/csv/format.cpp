// The pairs of labels that meet as comma-separated values: a header line
// "a,b,edges,corners", then a line a pair in order of (a, b), each ended by
// a line feed, numbers in decimal.
#include "csv/format.hpp"

#include <charconv>
#include <cstring>
#include <memory>

#include "core/vectors.hpp"

namespace veldr {
namespace {

constexpr char header[] = "a,b,edges,corners\n";
// number_bytes: the longest 64-bit number in decimal, a sign included;
// line_bytes: the longest line, four numbers each with a comma or the line feed.
constexpr std::size_t number_bytes = 20;
constexpr std::size_t line_bytes = 4 * (number_bytes + 1);

// CsvWriter: the lines gathered into large writes.
class CsvWriter final : public PairWriter {
public:
    CsvWriter() : out_(block_bytes, line_bytes) {}
    bool start(ByteSink& sink, const ImageInfo&) override {
        out_.attach(sink);
        std::memcpy(out_.reserve(sizeof header - 1), header, sizeof header - 1);
        return out_.ok();
    }
    bool put(const LabelPair* pairs, std::size_t count) override {
        for (std::size_t i = 0; i < count && out_.ok(); ++i) write_line(pairs[i]);
        return out_.ok();
    }
    bool finish() override { return out_.flush(); }

private:
    void write_line(const LabelPair& p) {
        char line[line_bytes];
        char* at = line;
        at = number(at, p.a, ',');
        at = number(at, p.b, ',');
        at = number(at, p.edges, ',');
        at = number(at, p.corners, '\n');
        const auto n = static_cast<std::size_t>(at - line);
        std::memcpy(out_.reserve(n), line, n);
    }
    // Writes value in decimal at at, then after; returns the end.
    template <class T>
    static char* number(char* at, T value, char after) {
        at = std::to_chars(at, at + number_bytes, value).ptr;
        *at = after;
        return at + 1;
    }

    BlockWriter out_;  // out_: the output, gathered into writes of a block
};

std::unique_ptr<PairWriter> csv_writer(const ImageInfo&) {
    return std::make_unique<CsvWriter>();
}

constexpr Format csv() {
    Format f = Format::named("CSV").suffixed({".csv"});
    f.pairs_writer = csv_writer;
    f.traits.takes = Takes::label_pairs;
    // A table of one row or one column holds the pairs beside each other; of one pixel, none.
    f.traits.empty_ok = true;
    // A table is the same whichever way up the rows came.
    f.traits.any_row_order = true;
    return f;
}

}  // namespace

constexpr Format csv_format = csv();

}  // namespace veldr
