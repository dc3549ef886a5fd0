// The maps' checksums: zlib's Adler-32 and CRC-32 against libdeflate's, on a
// piece of PNG map rows (256 KiB, as the deflate pool hands them) and on a
// chunk's worth of compressed bytes, in bytes a second.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Rows of 0 with borders of 255 every few dozen pixels; compressed data is noise.
std::vector<std::uint8_t> bytes_of(std::size_t n, bool noise) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> b(n);
    for (auto& v : b) v = noise ? static_cast<std::uint8_t>(rng()) : (rng() % 40 == 0 ? 255 : 0);
    return b;
}

template <class Sum>
void run(benchmark::State& state, Sum sum) {
    const std::vector<std::uint8_t> data = bytes_of(static_cast<std::size_t>(state.range(0)), state.range(0) < 65536);
    for (auto _ : state) benchmark::DoNotOptimize(sum(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void Adler32Zlib(benchmark::State& s) {
    run(s, [](const std::uint8_t* p, std::size_t n) { return adler32_z(1, p, n); });
}
void Adler32Libdeflate(benchmark::State& s) {
    run(s, [](const std::uint8_t* p, std::size_t n) { return libdeflate_adler32(1, p, n); });
}
void Crc32Zlib(benchmark::State& s) {
    run(s, [](const std::uint8_t* p, std::size_t n) { return crc32_z(0, p, n); });
}
void Crc32Libdeflate(benchmark::State& s) {
    run(s, [](const std::uint8_t* p, std::size_t n) { return libdeflate_crc32(0, p, n); });
}

BENCHMARK(Adler32Zlib)->Arg(16384)->Arg(262144);
BENCHMARK(Adler32Libdeflate)->Arg(16384)->Arg(262144);
BENCHMARK(Crc32Zlib)->Arg(16384)->Arg(262144);
BENCHMARK(Crc32Libdeflate)->Arg(16384)->Arg(262144);

}  // namespace

BENCHMARK_MAIN();
