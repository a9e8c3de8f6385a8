/*
 * Measures the throughput of largest() beside that of std::ranges::max on equal pseudo-random
 * arrays. Each benchmark fills its array before the timed loop, so that only the search is timed.
 */
#include "maxdemo.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

std::vector<int> random_ints(std::int64_t count) {
  // The fixed seed gives both benchmarks the same values at a given size.
  std::mt19937 engine(42);
  std::uniform_int_distribution<int> dist;
  std::vector<int> values(static_cast<std::size_t>(count));
  std::generate(values.begin(), values.end(), [&] { return dist(engine); });
  return values;
}

void set_throughput(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0) *
                          static_cast<std::int64_t>(sizeof(int)));
}

void bm_largest(benchmark::State& state) {
  std::vector<int> values = random_ints(state.range(0));
  for (auto _ : state) {
    // Keeps the otherwise unused result from being optimised away.
    benchmark::DoNotOptimize(largest(values.data(), static_cast<int>(values.size())));
  }
  set_throughput(state);
}

void bm_ranges_max(benchmark::State& state) {
  const std::vector<int> values = random_ints(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::ranges::max(values));
  }
  set_throughput(state);
}

}  // namespace

// The range gives 1024 and 1048576 elements; Arg adds 67108864.
BENCHMARK(bm_largest)->RangeMultiplier(1024)->Range(1 << 10, 1 << 20)->Arg(64 << 20);
BENCHMARK(bm_ranges_max)->RangeMultiplier(1024)->Range(1 << 10, 1 << 20)->Arg(64 << 20);
