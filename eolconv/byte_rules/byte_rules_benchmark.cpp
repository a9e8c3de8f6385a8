#include "byte_rules.h"

#include <benchmark/benchmark.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace eolconv::internal;

// Blocks of the size the copy loop converts at a time.
constexpr std::size_t block_size = COPY_BLOCK_SIZE;

// The kinds of text each kernel is measured on.
enum class text_kind { short_lines, word_lines, long_lines, no_line_ends, all_line_ends };

const char* kind_name(text_kind kind) {
  constexpr std::array names{"short lines", "word lines", "long lines", "no line ends",
                             "all line ends"};
  return names.at(static_cast<std::size_t>(kind));
}

// Lines of 0 to 12 words of 1 to 11 letters, one space between words: about 43 bytes a
// line with its ending, like ordinary prose or code. Each seed gives other text.
std::string word_lines(const std::string& ending, unsigned seed = 7) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> words(0, 12);
  std::uniform_int_distribution<int> letters(1, 11);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string bytes;
  while (bytes.size() < block_size) {
    for (int word = words(engine); word > 0; --word) {
      bytes.append(static_cast<std::size_t>(letters(engine)), static_cast<char>(letter(engine)));
      bytes += word > 1 ? " " : "";
    }
    bytes += ending;
  }
  bytes.resize(block_size);
  return bytes;
}

// One block of text of the given kind, each line ended by `ending`: for short and long
// lines, letters and spaces in lines of random length (0 to 80 bytes for short lines, 1 to
// 4 KiB for long ones).
std::string text(text_kind kind, const std::string& ending) {
  if (kind == text_kind::word_lines) {
    return word_lines(ending);
  }
  if (kind == text_kind::all_line_ends) {
    std::string bytes;
    while (bytes.size() < block_size) {
      bytes += ending;
    }
    bytes.resize(block_size);
    return bytes;
  }
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> letter('a', 'z' + 5);  // about one in six a space
  std::uniform_int_distribution<std::size_t> length =
      kind == text_kind::short_lines ? std::uniform_int_distribution<std::size_t>(0, 80)
                                     : std::uniform_int_distribution<std::size_t>(1024, 4096);
  std::string bytes;
  while (bytes.size() < block_size) {
    const std::size_t line = kind == text_kind::no_line_ends ? block_size : length(engine);
    for (std::size_t i = 0; i < line; ++i) {
      const int value = letter(engine);
      bytes += value > 'z' ? ' ' : static_cast<char>(value);
    }
    bytes += ending;
  }
  bytes.resize(block_size);
  return bytes;
}

// The kernel of the benchmark's first argument, its row labelled with its name and `text`;
// only kernels this CPU runs are registered.
const byte_rule_kernel& prepare(benchmark::State& state, const char* text) {
  const byte_rule_kernel& kernel = byte_rule_kernels()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(kernel.name) + ", " + text);
  return kernel;
}

// The kernel and the kind of text from the benchmark's arguments.
const byte_rule_kernel& prepare(benchmark::State& state) {
  return prepare(state, kind_name(static_cast<text_kind>(state.range(1))));
}

void bm_to_crlf(benchmark::State& state) {
  const byte_rule_kernel& kernel = prepare(state);
  const std::string in = text(static_cast<text_kind>(state.range(1)), "\n");
  std::vector<char> out(2 * in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel.to_crlf(in.data(), in.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void bm_to_lf(benchmark::State& state) {
  const byte_rule_kernel& kernel = prepare(state);
  const std::string in = text(static_cast<text_kind>(state.range(1)), "\r\n");
  // In place, as the copy loop runs it, so each round starts from a fresh copy.
  std::string block;
  for (auto _ : state) {
    state.PauseTiming();
    block = in;
    state.ResumeTiming();
    benchmark::DoNotOptimize(kernel.to_lf(block.data(), block.size(), block.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

// Word lines as a file brings them: a different block each round, from a pool of blocks
// that stays in the L3 cache but that no branch predictor learns by heart. The rows above
// convert one block again and again, which flatters a kernel's branches: a kernel that
// branches on where line ends fall runs slower here, as it does on a file.
constexpr std::size_t fresh_blocks = 16;

std::vector<std::string> fresh_word_lines(const std::string& ending) {
  std::vector<std::string> blocks;
  for (unsigned seed = 0; seed < fresh_blocks; ++seed) {
    blocks.push_back(word_lines(ending, 1000 + seed));
  }
  return blocks;
}

// Each round converts a copy of the next block of the pool, made outside the timing into
// one buffer, as a read leaves the block it brings: in the cache. bm_to_crlf converts its
// block where it lies: a copy there would cost the AVX2 kernel a few percent, and its rows
// keep the figures they have always given, to compare one change with the next.
void bm_to_crlf_fresh(benchmark::State& state) {
  const byte_rule_kernel& kernel = prepare(state, "word lines, fresh");
  const std::vector<std::string> blocks = fresh_word_lines("\n");
  std::vector<char> out(2 * block_size);
  std::string block;
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    block = blocks[next];
    next = (next + 1) % blocks.size();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kernel.to_crlf(block.data(), block.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block_size));
}

// In place, as bm_to_lf, on a copy of the next block of the pool, made outside the timing.
void bm_to_lf_fresh(benchmark::State& state) {
  const byte_rule_kernel& kernel = prepare(state, "word lines, fresh");
  const std::vector<std::string> blocks = fresh_word_lines("\r\n");
  std::size_t next = 0;
  std::string block;
  for (auto _ : state) {
    state.PauseTiming();
    block = blocks[next];
    next = (next + 1) % blocks.size();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kernel.to_lf(block.data(), block.size(), block.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block_size));
}

// Names the kernels this CPU cannot run, once, in the header printed before the results
// (and in the JSON output's context), rather than as rows that read as failures.
bool note_unsupported_kernels() {
  std::string names;
  for (const byte_rule_kernel& kernel : byte_rule_kernels()) {
    if (!kernel.supported()) {
      names += (names.empty() ? "" : ", ") + std::string(kernel.name);
    }
  }
  if (!names.empty()) {
    benchmark::AddCustomContext("skipped", names + ": not supported by this CPU");
  }
  return true;
}

// Says, in the header, what holds each kernel this CPU runs below the speed set for it
// where it falls short, as measured on a Zen 5 with AVX-512 VBMI2: the figures below are
// then read with the reason beside them.
bool note_what_limits_the_kernels() {
  struct limit {
    const char* kernel;
    const char* what;
  };
  constexpr std::array limits{
      limit{"portable",
            "a branch for the words that hold two line ends or more, some 2000 per MiB of word "
            "lines, mispredicted on text not seen before (without it, to_crlf would run about "
            "1.25 times as fast on fresh text); handling two line ends without the branch "
            "takes 29 operations a word instead of 16, which is slower"},
      limit{"avx2",
            "dropping CRs, its vector work per 32-byte group (two blends and their masks; a "
            "third blend, which would take away most branches for groups of three CRs or more, "
            "measured a quarter slower) and those branches, mispredicted on text not seen "
            "before; adding CRs, its stores, about a cycle for each 32 bytes, five for 64 bytes "
            "of up to three LFs"},
  };
  for (const byte_rule_kernel& kernel : byte_rule_kernels()) {
    for (const limit& entry : limits) {
      if (kernel.supported() && std::string_view(kernel.name) == entry.kernel) {
        benchmark::AddCustomContext(std::string("what limits ") + kernel.name + " on a Zen 5",
                                    entry.what);
      }
    }
  }
  return true;
}

// The index in byte_rule_kernels() of each kernel this CPU runs.
std::vector<std::int64_t> supported_kernels() {
  std::vector<std::int64_t> indexes;
  const std::span<const byte_rule_kernel> kernels = byte_rule_kernels();
  for (std::size_t kernel = 0; kernel < kernels.size(); ++kernel) {
    if (kernels[kernel].supported()) {
      indexes.push_back(static_cast<std::int64_t>(kernel));
    }
  }
  return indexes;
}

// Every kernel this CPU runs, by its index in byte_rule_kernels(), on every kind of text.
void every_kernel_and_text(benchmark::internal::Benchmark* benchmark) {
  [[maybe_unused]] static const bool noted = note_unsupported_kernels();
  [[maybe_unused]] static const bool limits_noted = note_what_limits_the_kernels();
  benchmark->ArgNames({"kernel", "text"});
  for (const std::int64_t kernel : supported_kernels()) {
    for (std::int64_t kind = 0; kind <= static_cast<std::int64_t>(text_kind::all_line_ends);
         ++kind) {
      benchmark->Args({kernel, kind});
    }
  }
}

// Every kernel this CPU runs, by its index in byte_rule_kernels(), on fresh word lines.
void every_kernel(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"kernel"});
  for (const std::int64_t kernel : supported_kernels()) {
    benchmark->Arg(kernel);
  }
}

}  // namespace

BENCHMARK(bm_to_lf)->Apply(every_kernel_and_text);
BENCHMARK(bm_to_crlf)->Apply(every_kernel_and_text);
BENCHMARK(bm_to_lf_fresh)->Apply(every_kernel);
BENCHMARK(bm_to_crlf_fresh)->Apply(every_kernel);
