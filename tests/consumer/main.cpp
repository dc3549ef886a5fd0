// Converts a 3 x 2 bitmap held in memory through the installed library and
// checks the border map: prints "ok" and exits 0 when it is right.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bitmap/le.hpp"
#include "contour/convert.hpp"

int main() {
    std::vector<std::uint8_t> bmp(1078 + 8, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    veldr::put_le32(&bmp[10], 1078);
    veldr::put_le32(&bmp[14], 40);
    veldr::put_le32(&bmp[18], 3);
    veldr::put_le32(&bmp[22], 2);
    bmp[28] = 8;
    const std::uint8_t rows[8] = {1, 1, 2, 0, 1, 1, 2, 0};  // a border between columns 1 and 2
    std::copy(rows, rows + 8, bmp.begin() + 1078);

    veldr::MemorySource source(bmp.data(), bmp.size());
    veldr::Reader reader(source);
    veldr::MemorySink sink;
    const veldr::Outcome o = veldr::convert(reader, bmp.size(), veldr::Limits{},
                                            [&](const veldr::Header&) -> veldr::ByteSink* { return &sink; });
    const bool right = o == veldr::Outcome::converted && sink.bytes.size() == 1078 + 4 && sink.bytes[1078] == 0 &&
                       sink.bytes[1079] == 255;
    std::puts(right ? "ok" : "wrong");
    return right ? 0 : 1;
}
