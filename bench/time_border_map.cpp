// time_border_map FILE WIDTH HEIGHT RUNS: the median wall time, in ms, of
// veldr::border_map over a WIDTH x HEIGHT array of indices read from FILE,
// into an output buffer made and touched once beforehand: the row pass alone,
// on the very array that bench/python.py times from Python.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "veldr/veldr.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: time_border_map FILE WIDTH HEIGHT RUNS\n", stderr);
        return 2;
    }
    const std::size_t w = std::strtoul(argv[2], nullptr, 10), h = std::strtoul(argv[3], nullptr, 10);
    const int runs = std::atoi(argv[4]);
    std::vector<std::uint8_t> in(w * h), out((w - 1) * (h - 1), 1);
    std::FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr || std::fread(in.data(), 1, in.size(), f) != in.size()) return 1;
    std::fclose(f);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        veldr::border_map(in.data(), w, h, static_cast<std::ptrdiff_t>(w), out.data(),
                          static_cast<std::ptrdiff_t>(w - 1));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f\n", ms[ms.size() / 2]);
    return out[0] == 1 ? 3 : 0;  // the map was written
}
