// Throughput of the row decision alone, in input bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pass/trace.hpp"

namespace {

// Rows of flat regions with a border every few dozen pixels, as maps have.
std::vector<std::uint8_t> map_row(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> row(n);
    std::uint8_t index = 1;
    for (std::size_t j = 0; j < n; ++j) {
        if (rng() % 40 == 0) index = static_cast<std::uint8_t>(rng());
        row[j] = index;
    }
    return row;
}

void TraceRow(benchmark::State& state) {
    const std::size_t width = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> bif = map_row(width, 1), baf = map_row(width, 2);
    std::vector<std::uint8_t> out(width - 1);
    for (auto _ : state) {
        veldr::trace_row(bif.data(), baf.data(), out.data(), width - 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Each row pair brings one new input row.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * width));
}

BENCHMARK(TraceRow)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16000);

}  // namespace

BENCHMARK_MAIN();
