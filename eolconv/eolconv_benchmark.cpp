/*
 * Times the two byte rules alone, in memory, on one block of generated text per iteration, so that
 * no file access enters the figures.
 */
#include "byte_rules.h"
#include "eolconv_internal.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace eolconv::internal;

// Text of 72-character lines, each ended as `ending` says.
std::string text(std::size_t size, const std::string& ending) {
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string bytes;
  while (bytes.size() < size) {
    for (int i = 0; i < 72; ++i) {
      bytes += static_cast<char>(letter(engine));
    }
    bytes += ending;
  }
  // Whole lines overshoot: at 1 MiB with CR LF, 14170 lines make 1048580 bytes, so the last loses
  // its ending and two letters.
  bytes.resize(size);
  return bytes;
}

void bm_add_cr_before_lf(benchmark::State& state) {
  const std::string in = text(copy_block_size, "\n");
  // Room for the worst case, where every byte is an LF and doubles.
  std::vector<char> out(2 * in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(add_cr_before_lf(in.data(), in.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void bm_drop_cr(benchmark::State& state) {
  const std::string in = text(copy_block_size, "\r\n");
  std::string block;
  for (auto _ : state) {
    // The rule works in place, so without a fresh copy, kept off the clock, later iterations would
    // find no CR left.
    state.PauseTiming();
    block = in;
    state.ResumeTiming();
    benchmark::DoNotOptimize(drop_cr(block.data(), block.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

}  // namespace

BENCHMARK(bm_add_cr_before_lf);
BENCHMARK(bm_drop_cr);
