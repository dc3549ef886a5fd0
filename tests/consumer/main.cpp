// Uses the installed library through its public header alone, as another
// project would: prints "ok" and exits 0 when every call gives what it must.
#include <cstdint>
#include <cstdio>
#include <vector>
#include <veldr/veldr.hpp>

namespace {

// A 3 x 2 bitmap with a border between columns 1 and 2, built byte by byte.
std::vector<std::uint8_t> small_bitmap() {
    std::vector<std::uint8_t> bmp(1078 + 8, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(10, 1078);
    put32(14, 40);
    put32(18, 3);
    put32(22, 2);
    bmp[28] = 8;
    const std::uint8_t rows[8] = {1, 1, 2, 0, 1, 1, 2, 0};
    for (int i = 0; i < 8; ++i) bmp[1078 + i] = rows[i];
    return bmp;
}

}  // namespace

int main() {
    const std::vector<std::uint8_t> bmp = small_bitmap();
    std::vector<std::uint8_t> out;
    const veldr::Outcome o = veldr::convert_memory(bmp.data(), bmp.size(), out);
    bool right = o == veldr::Outcome::converted && out.size() == 1078 + 4 && out[1078] == 0 && out[1079] == 255;

    const std::uint8_t text[] = {'h', 'i'};
    right = right && veldr::convert_memory(text, sizeof text, out) == veldr::Outcome::not_bmp && out.empty() &&
            veldr::message(veldr::Outcome::not_bmp) == "Not a BMP File\n";

    // Rows stored bottom-up: a negative stride walks them top row first.
    const std::uint8_t labels[3][3] = {{5, 5, 5}, {5, 5, 7}, {5, 5, 7}};
    std::uint8_t map[2][2] = {};
    veldr::border_map(&labels[2][0], 3, 3, -3, &map[0][0], 2);
    right = right && map[0][0] == 0 && map[0][1] == 255 && map[1][0] == 0 && map[1][1] == 255;

    std::puts(right ? "ok" : "wrong");
    return right ? 0 : 1;
}
