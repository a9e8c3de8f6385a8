// The byte-rule kernels against the rules read one byte at a time, on an emulated CPU that
// has every vector unit the kernels use (AVX-512 VBMI2 included), so that the kernels the
// build machine's own CPU lacks are run too. The kernels it runs natively are named on the
// boot command line and left to the native tests, unless the command line is empty; the
// portable kernel always runs, as the control of this harness. Freestanding: static
// buffers, no library. Built by the bochs preset and run by
// test_support/bare_metal/run_under_bochs.sh.

#include "byte_rule_exhaustive_cases.h"
#include "byte_rules.h"
#include "runtime.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace eolconv::internal;

constexpr std::size_t vector = 64;
constexpr std::size_t large = std::size_t{64} << 10;

// The input, and room for each rule's output and for the plain rule's. The output starts
// at any offset within a vector, after a guard byte, and a guard byte follows the size
// bytes to_lf may write and the 2 * size bytes to_crlf may write.
alignas(64) char text[vector + large + vector];
alignas(64) char converted[1 + vector + 2 * (large + vector) + 1];
alignas(64) char plain[2 * (large + vector)];

std::uint64_t random_state = 88172645463325252ULL;

std::uint64_t random_bits() {  // xorshift64
  random_state ^= random_state << 13U;
  random_state ^= random_state >> 7U;
  random_state ^= random_state << 17U;
  return random_state;
}

// Bytes of every value, with CR and LF each making up at least line_ends / 512 of them.
void fill(char* bytes, std::size_t size, unsigned line_ends) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t bits = random_bits();
    if ((bits & 255U) < line_ends / 2) {
      bytes[i] = (bits & 256U) != 0 ? '\r' : '\n';
    } else {
      bytes[i] = static_cast<char>(bits >> 16U);
    }
  }
}

struct tally {
  std::uint64_t checks = 0;
  std::uint64_t failures = 0;
};

void report(tally& counts, const char* kernel, const char* rule, std::size_t size, bool same) {
  ++counts.checks;
  if (!same && counts.failures++ < 5) {
    bare_metal::print(kernel);
    bare_metal::print(" ");
    bare_metal::print(rule);
    bare_metal::print(" differs from the plain rule, or writes past its output, at size ");
    bare_metal::print(size);
    bare_metal::print("\n");
  }
}

// Runs both rules of `kernel` on the `size` bytes at `in`, each writing from `out_offset`
// bytes past a vector boundary (to_lf in place there), between guard bytes of a new value
// each time, so that a stray write of any one value before or after the output is seen.
void check(tally& counts, const byte_rule_kernel& kernel, const char* in, std::size_t size,
           std::size_t out_offset) {
  char* const out = converted + 1 + out_offset;
  std::size_t expected = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (in[i] != '\r') {
      plain[expected++] = in[i];
    }
  }
  const char before = static_cast<char>(random_bits());
  const char lf_guard = static_cast<char>(random_bits());
  out[-1] = before;
  std::memcpy(out, in, size);
  out[size] = lf_guard;
  std::size_t got = kernel.to_lf(out, size, out);
  report(counts, kernel.name, "to_lf", size,
         got == expected && std::memcmp(out, plain, got) == 0 && out[-1] == before &&
             out[size] == lf_guard);

  expected = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (in[i] == '\n') {
      plain[expected++] = '\r';
    }
    plain[expected++] = in[i];
  }
  const char crlf_guard = static_cast<char>(random_bits());
  out[2 * size] = crlf_guard;
  got = kernel.to_crlf(in, size, out);
  report(counts, kernel.name, "to_crlf", size,
         got == expected && std::memcmp(out, plain, got) == 0 && out[-1] == before &&
             out[2 * size] == crlf_guard);
}

// Every size up to five vectors at every offset of the input within a vector, the output
// at a random offset, at five densities of line ends, then large blocks at random
// densities and offsets.
tally check_kernel(const byte_rule_kernel& kernel) {
  tally counts;
  for (const unsigned line_ends : {0U, 10U, 50U, 256U, 512U}) {
    for (std::size_t size = 0; size < 5 * vector; ++size) {
      fill(text, vector + size, line_ends);
      for (std::size_t offset = 0; offset < vector; ++offset) {
        check(counts, kernel, text + offset, size, random_bits() % vector);
      }
    }
  }
  for (int round = 0; round < 40; ++round) {
    fill(text, vector + large + vector, static_cast<unsigned>(random_bits() % 128));
    check(counts, kernel, text + random_bits() % vector, large + random_bits() % vector,
          random_bits() % vector);
  }
  return counts;
}

// The exhaustive check of byte_rule_exhaustive_cases.h, on a part of its inputs sized for
// the emulator. With guard bytes about every input and output but not the native test's
// unmapped pages after them: there is no memory mapping here.
namespace ex = eolconv::internal::exhaustive;

alignas(64) char case_text[ex::largest];
alignas(64) char case_input[ex::largest + ex::guard];
alignas(64) char case_in_place[ex::guard + ex::largest + ex::guard];
alignas(64) char case_guarded[2 * ex::guard + 2 * ex::largest];
alignas(64) char case_expected_lf[ex::largest];
alignas(64) char case_expected_crlf[2 * ex::largest];
char case_pattern[ex::pattern_size];

void report_case(tally& counts, const char* kernel, unsigned wrong, std::size_t size) {
  ++counts.checks;
  if (wrong == 0 || counts.failures++ >= 5) {
    return;
  }
  bare_metal::print(kernel);
  bare_metal::print(" goes wrong on an exhaustive case of ");
  bare_metal::print(size);
  bare_metal::print(" bytes:");
  for (unsigned bit = 1; bit <= ex::to_crlf_split; bit <<= 1U) {
    if ((wrong & bit) != 0) {
      bare_metal::print(" ");
      bare_metal::print(ex::call_name(static_cast<ex::call>(bit)));
      bare_metal::print(";");
    }
  }
  bare_metal::print("\n");
}

tally check_exhaustively(const byte_rule_kernel& kernel) {
  ex::fill_pattern(case_pattern);
  ex::checker check({.input_end = case_input + ex::largest,
                     .in_place_end = case_in_place + ex::guard + ex::largest,
                     .ends_are_pages = false,
                     .outputs_end = nullptr,
                     .guarded = case_guarded,
                     .expected_lf = case_expected_lf,
                     .expected_crlf = case_expected_crlf,
                     .pattern = case_pattern});
  tally counts;
  const auto one = [&](std::size_t size) {
    check.take(case_text, size);
    const unsigned wrong =
        check.check(kernel) | (check.input_kept(case_text) ? 0U : ex::input_changed);
    report_case(counts, kernel.name, wrong, size);
  };
  ex::strings(ex::under_bochs, case_text, one);
  ex::blocks(ex::under_bochs, case_text, one);
  ex::block_pairs(ex::under_bochs, case_text, one);
  ex::runs(ex::under_bochs, case_text, one);
  ex::lengths(case_text, one);
  ex::split_inputs(ex::under_bochs, case_text, [&](std::size_t size) {
    check.take(case_text, size);
    for (std::size_t at = 0; at <= size; ++at) {
      report_case(counts, kernel.name, check.check_split(kernel, at), size);
    }
  });
  return counts;
}

// Whether `name` is one of the words, separated by spaces, of `words`.
bool is_named(const char* words, const char* name) {
  while (*words != '\0') {
    const char* rest = name;
    while (*rest != '\0' && *words == *rest) {
      ++rest;
      ++words;
    }
    if (*rest == '\0' && (*words == ' ' || *words == '\0')) {
      return true;
    }
    while (*words != '\0' && *words != ' ') {  // the rest of this word
      ++words;
    }
    while (*words == ' ') {
      ++words;
    }
  }
  return false;
}

}  // namespace

// `arguments`: the kernels the build machine runs natively, which this run leaves out.
extern "C" void test_main(const char* arguments) {
  bool passed = true;
  bool first = true;
  for (const byte_rule_kernel& kernel : byte_rule_kernels()) {
    const bool control = first;  // the portable kernel comes first
    first = false;
    if (!control && is_named(arguments, kernel.name)) {
      bare_metal::print(kernel.name);
      bare_metal::print(": run natively on the build machine, not here\n");
      continue;
    }
    if (!kernel.supported()) {
      // The emulated CPU is chosen to have them all: a kernel missing here goes untested.
      bare_metal::print(kernel.name);
      bare_metal::print(": not supported by the emulated CPU\n");
      passed = false;
      continue;
    }
    const tally counts = check_kernel(kernel);  // prints the first few failures
    bare_metal::print(kernel.name);
    bare_metal::print(": ");
    bare_metal::print(counts.checks);
    bare_metal::print(" checks, ");
    bare_metal::print(counts.failures);
    bare_metal::print(" failures\n");
    const tally cases = check_exhaustively(kernel);
    bare_metal::print(kernel.name);
    bare_metal::print(": ");
    bare_metal::print(cases.checks);
    bare_metal::print(" exhaustive cases, ");
    bare_metal::print(cases.failures);
    bare_metal::print(" failures\n");
    passed = passed && counts.failures == 0 && cases.failures == 0;
  }
  bare_metal::finish(passed);
}
