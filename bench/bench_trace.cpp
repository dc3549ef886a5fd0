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
    const std::vector<std::uint8_t> row_above = map_row(width, 1), row_below = map_row(width, 2);
    std::vector<std::uint8_t> out(width - 1);
    for (auto _ : state) {
        veldr::trace_row(row_above.data(), row_below.data(), out.data(), width - 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Each row pair brings one new input row.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * width));
}

BENCHMARK(TraceRow)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16000);

// Rows of wider labels, as 16- and 32-bit masks hold them, with and without a
// nodata label; bytes counted as the input's, so the goal is the same for all.
template <class T, bool with_nodata>
void TraceWide(benchmark::State& state) {
    const std::size_t width = static_cast<std::size_t>(state.range(0));
    std::vector<T> row_above(width), row_below(width);
    const std::vector<std::uint8_t> a = map_row(width, 1), b = map_row(width, 2);
    for (std::size_t j = 0; j < width; ++j) {
        row_above[j] = static_cast<T>(a[j] * 1009u);  // labels that differ in every byte
        row_below[j] = static_cast<T>(b[j] * 1009u);
    }
    std::vector<std::uint8_t> out(width - 1);
    const veldr::BorderTracer trace = veldr::border_tracer_for(sizeof(T), with_nodata);
    for (auto _ : state) {
        trace(reinterpret_cast<const std::uint8_t*>(row_above.data()),
              reinterpret_cast<const std::uint8_t*>(row_below.data()), out.data(), width - 1, 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * width * sizeof(T)));
}

BENCHMARK_TEMPLATE(TraceWide, std::uint8_t, true)->Arg(1024)->Arg(16000);
BENCHMARK_TEMPLATE(TraceWide, std::uint16_t, false)->Arg(1024)->Arg(16000);
BENCHMARK_TEMPLATE(TraceWide, std::uint16_t, true)->Arg(1024)->Arg(16000);
BENCHMARK_TEMPLATE(TraceWide, std::uint32_t, false)->Arg(1024)->Arg(16000);
BENCHMARK_TEMPLATE(TraceWide, std::uint32_t, true)->Arg(1024)->Arg(16000);

// A row of a volume's map from two rows of each of two slices, bytes counted
// as the input's one new row of a slice, as for an image's rows above: the
// goal is the 2-D decision's speed.
// The decision over the four rows of a volume's map row, as often as the state asks.
template <class T, bool with_nodata>
void time_volume_rows(benchmark::State& state, const std::vector<T> (&rows)[4]) {
    const std::size_t width = rows[0].size();
    std::vector<std::uint8_t> out(width - 1);
    const veldr::VolumeTracer trace = veldr::volume_tracer_for(sizeof(T), with_nodata);
    const auto at = [&](unsigned r) { return reinterpret_cast<const std::uint8_t*>(rows[r].data()); };
    for (auto _ : state) {
        trace(at(0), at(1), at(2), at(3), out.data(), width - 1, 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * width * sizeof(T)));
}

template <class T, bool with_nodata>
void TraceVolume(benchmark::State& state) {
    const std::size_t width = static_cast<std::size_t>(state.range(0));
    std::vector<T> rows[4];
    for (unsigned r = 0; r < 4; ++r) {
        const std::vector<std::uint8_t> labels = map_row(width, r / 2 + 1);  // a slice's rows alike, as in volumes
        rows[r].resize(width);
        for (std::size_t j = 0; j < width; ++j)
            rows[r][j] = static_cast<T>(labels[j] * 1009u + (r % 2) * (j % 97 == 0));
    }
    time_volume_rows<T, with_nodata>(state, rows);
}

// The same on labels drawn at random from 0, 1 and 2 (0 as nodata where it is
// kept): a border at nearly every voxel, where code that branches per sample
// would guess wrong half the time.
template <class T, bool with_nodata>
void TraceVolumeNoisy(benchmark::State& state) {
    std::mt19937 rng(3);
    std::vector<T> rows[4];
    for (auto& row : rows) {
        row.resize(static_cast<std::size_t>(state.range(0)));
        for (T& x : row) x = static_cast<T>(rng() % 3);
    }
    time_volume_rows<T, with_nodata>(state, rows);
}

BENCHMARK_TEMPLATE(TraceVolumeNoisy, std::uint8_t, true)->Arg(16000);
BENCHMARK_TEMPLATE(TraceVolumeNoisy, std::uint32_t, true)->Arg(16000);
BENCHMARK_TEMPLATE(TraceVolumeNoisy, std::uint64_t, false)->Arg(16000);
BENCHMARK_TEMPLATE(TraceVolumeNoisy, std::uint64_t, true)->Arg(16000);

BENCHMARK_TEMPLATE(TraceVolume, std::uint8_t, false)->Arg(512)->Arg(16000);
BENCHMARK_TEMPLATE(TraceVolume, std::uint8_t, true)->Arg(512)->Arg(16000);
BENCHMARK_TEMPLATE(TraceVolume, std::uint16_t, false)->Arg(512)->Arg(16000);
BENCHMARK_TEMPLATE(TraceVolume, std::uint32_t, false)->Arg(512)->Arg(16000);
BENCHMARK_TEMPLATE(TraceVolume, std::uint32_t, true)->Arg(512)->Arg(16000);
BENCHMARK_TEMPLATE(TraceVolume, std::uint64_t, false)->Arg(512)->Arg(16000);
BENCHMARK_TEMPLATE(TraceVolume, std::uint64_t, true)->Arg(512)->Arg(16000);

}  // namespace

BENCHMARK_MAIN();
