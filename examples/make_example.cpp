// make_example W H OUT.bmp: writes an 8-bit bitmap of flat colour regions,
// a small "map" of fields, lakes and roads, one row at a time so any size fits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bmp/le.hpp"

namespace {

// Palette indices of the regions; 7 and 8 hold the same colour on purpose.
constexpr std::uint8_t meadow = 1, field = 2, forest = 3, lake = 4, road = 5, town = 6, twin_a = 7, twin_b = 8;

constexpr std::uint8_t colours[][3] = {  // blue, green, red
    {0, 0, 0},    {90, 190, 120}, {70, 200, 230}, {40, 110, 30}, {210, 150, 60},
    {80, 80, 80}, {60, 60, 200},  {150, 90, 160}, {150, 90, 160}};

// The region at (x, y), both scaled to 0..1000 so the map looks the same at every size.
std::uint8_t region(long x, long y) {
    auto inside = [&](long cx, long cy, long r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r; };
    if (std::labs(x - y / 2 - 300) < 12 || std::labs(y - 640) < 10) return road;
    if (inside(720, 300, 170)) return lake;
    if (inside(250, 250, 120)) return town;
    if (x > 540 && y > 700) return (x / 90 + y / 90) % 2 ? twin_a : twin_b;
    if (x < 420 && y > 700) return forest;
    return ((x * 3 + y) / 260) % 2 ? field : meadow;
}

bool write_header(std::FILE* f, std::uint32_t w, std::uint32_t h) {
    const std::uint32_t stride = (w + 3) / 4 * 4;
    std::uint8_t head[1078] = {};
    head[0] = 'B';
    head[1] = 'M';
    veldr::put_le32(head + 2, static_cast<std::uint32_t>(1078 + std::uint64_t{stride} * h));
    veldr::put_le32(head + 10, 1078);
    veldr::put_le32(head + 14, 40);
    veldr::put_le32(head + 18, w);
    veldr::put_le32(head + 22, h);
    veldr::put_le16(head + 26, 1);
    veldr::put_le16(head + 28, 8);
    for (std::size_t i = 0; i < sizeof colours / sizeof colours[0]; ++i)
        for (int c = 0; c < 3; ++c) head[54 + 4 * i + c] = colours[i][c];
    return std::fwrite(head, 1, sizeof head, f) == sizeof head;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: make_example WIDTH HEIGHT OUT.bmp\n", stderr);
        return 2;
    }
    const long w = std::atol(argv[1]), h = std::atol(argv[2]);
    if (w < 1 || h < 1 || w > 100000000 || h > 65535) {
        std::fputs("make_example: width must be 1 to 100000000, height 1 to 65535\n", stderr);
        return 2;
    }
    std::FILE* f = std::fopen(argv[3], "wb");
    if (f == nullptr || !write_header(f, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h))) {
        std::fputs("make_example: cannot write the output\n", stderr);
        return 1;
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>((w + 3) / 4 * 4), 0);
    bool ok = true;
    for (long i = 0; i < h && ok; ++i) {  // stored bottom row first
        const long y = (h - 1 - i) * 1000 / h;
        for (long x = 0; x < w; ++x) row[static_cast<std::size_t>(x)] = region(x * 1000 / w, y);
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    if (std::fclose(f) != 0 || !ok) {
        std::fputs("make_example: cannot write the output\n", stderr);
        return 1;
    }
    return 0;
}
