#include "byte_rules.h"
#include "byte_rule_test_cases.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstddef>
#include <iostream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using namespace eolconv::internal;

// Runs a rule of `kernel` on `input` placed `offset` bytes into its buffer, and writes the
// output `offset` bytes into its own (or, dropping CRs in place, over the input), so that
// the kernel meets every alignment; each buffer ends where the rule's contract ends, so
// that AddressSanitizer sees any byte read or written beyond it.
enum class placement { apart, in_place };

std::string apply(const byte_rule_kernel& kernel, direction way, const std::string& input,
                  std::size_t offset = 0, placement where = placement::apart) {
  std::vector<char> in(offset + input.size());
  char* const data = in.data() + offset;
  std::copy(input.begin(), input.end(), data);
  if (way == direction::to_lf && where == placement::in_place) {
    return {data, kernel.to_lf(data, input.size(), data)};
  }
  const bool adds_crs = way == direction::to_crlf;
  std::vector<char> out(offset + (adds_crs ? 2 : 1) * input.size());
  char* const converted = out.data() + offset;
  return {converted, adds_crs ? kernel.to_crlf(data, input.size(), converted)
                              : kernel.to_lf(data, input.size(), converted)};
}

std::string kernel_name(const testing::TestParamInfo<const byte_rule_kernel*>& param_info) {
  return param_info.param->name;
}

std::vector<const byte_rule_kernel*> every_kernel() {
  std::vector<const byte_rule_kernel*> kernels;
  for (const byte_rule_kernel& kernel : byte_rule_kernels()) {
    kernels.push_back(&kernel);
  }
  return kernels;
}

using kernel_and_case = std::tuple<const byte_rule_kernel*, rule_case>;

class kernel_rules : public testing::TestWithParam<kernel_and_case> {};

TEST_P(kernel_rules, write_exactly_the_expected_bytes) {
  const auto& [kernel, c] = GetParam();
  if (!kernel->supported()) {
    GTEST_SKIP() << kernel->name << " is not supported by this CPU";
  }
  EXPECT_EQ(apply(*kernel, c.way, c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, kernel_rules,
                         testing::Combine(testing::ValuesIn(every_kernel()),
                                          testing::ValuesIn(rule_cases())),
                         [](const testing::TestParamInfo<kernel_and_case>& param_info) {
                           return std::string(std::get<0>(param_info.param)->name) + "_" +
                                  std::get<1>(param_info.param).name;
                         });

// Text in which each byte is a CR or an LF with the given probability (from none to all line
// ends), else a byte of any other value: 0x8D and 0x8A too, which differ from CR and LF in the
// high bit alone.
std::string random_text(std::mt19937& engine, std::size_t size, double line_end_share) {
  std::bernoulli_distribution line_end(line_end_share);
  std::bernoulli_distribution is_cr(0.5);
  std::uniform_int_distribution<int> other(0, 253);  // 254 values, mapped past LF and CR
  std::string text(size, '\0');
  for (char& byte : text) {
    if (line_end(engine)) {
      byte = is_cr(engine) ? '\r' : '\n';
      continue;
    }
    int value = other(engine);
    value += value >= '\n' ? 1 : 0;
    value += value >= '\r' ? 1 : 0;
    byte = static_cast<char>(value);
  }
  return text;
}

class kernel_against_plain_rule : public testing::TestWithParam<const byte_rule_kernel*> {};

// Every length up to four 64-byte vectors and a tail, at every offset of the input within
// a vector, at line-end densities from none to all.
TEST_P(kernel_against_plain_rule, agrees_at_every_length_offset_and_density) {
  const byte_rule_kernel& kernel = *GetParam();
  if (!kernel.supported()) {
    GTEST_SKIP() << kernel.name << " is not supported by this CPU";
  }
  constexpr std::size_t vector = 64;
  std::mt19937 engine(20261220);
  for (const double density : {0.0, 0.02, 0.1, 0.5, 1.0}) {
    for (std::size_t size = 0; size <= 4 * vector + vector - 1; ++size) {
      const std::string text = random_text(engine, vector + size, density);
      for (std::size_t offset = 0; offset < vector; ++offset) {
        const std::string input = text.substr(offset, size);
        ASSERT_EQ(apply(kernel, direction::to_lf, input, offset), plain_to_lf(input))
            << "to_lf, size " << size << ", offset " << offset << ", density " << density;
        ASSERT_EQ(apply(kernel, direction::to_lf, input, offset, placement::in_place),
                  plain_to_lf(input))
            << "to_lf in place, size " << size << ", offset " << offset << ", density " << density;
        ASSERT_EQ(apply(kernel, direction::to_crlf, input, offset), plain_to_crlf(input))
            << "to_crlf, size " << size << ", offset " << offset << ", density " << density;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(kernels, kernel_against_plain_rule, testing::ValuesIn(every_kernel()),
                         kernel_name);

// The chooser takes the last kernel of the table that the CPU supports, so the table must
// run from the least to the most capable; this order is the build's list of kernels, kept
// apart from the table, so that two kernels swapped or one left out there shows.
TEST(byte_rule_kernels, run_from_the_least_to_the_most_capable) {
  std::vector<std::string> least_to_most;
  std::string_view listed = BYTE_RULE_KERNEL_NAMES;
  for (std::size_t comma = 0; comma != std::string_view::npos; listed.remove_prefix(comma + 1)) {
    comma = listed.find(',');
    least_to_most.emplace_back(listed.substr(0, comma));
  }
  std::vector<std::string> names;
  for (const byte_rule_kernel& kernel : byte_rule_kernels()) {
    names.emplace_back(kernel.name);
  }
  EXPECT_EQ(names, least_to_most);
}

// The choice on tables of stand-in kernels that this CPU does or does not support, so that
// it is checked on every machine, whichever real kernels it runs.
TEST(choose_byte_rule_kernel, takes_the_last_kernel_the_cpu_supports) {
  const auto kernel = [](const char* name, bool (*supported)()) {
    return byte_rule_kernel{.name = name,
                            .supported = supported,
                            .to_crlf = nullptr,
                            .to_lf = nullptr,
                            .cpu_needs = ""};
  };
  const auto runs = [] { return true; };
  const auto lacks = [] { return false; };
  const std::array kernels{kernel("first", runs), kernel("second", lacks), kernel("third", runs),
                           kernel("fourth", lacks)};
  EXPECT_STREQ(choose_byte_rule_kernel(kernels).name, "third");
  EXPECT_STREQ(choose_byte_rule_kernel(std::span(kernels).first(2)).name, "first");
  EXPECT_STREQ(choose_byte_rule_kernel(std::span(kernels).first(1)).name, "first");
  EXPECT_EQ(&chosen_byte_rule_kernel(), &choose_byte_rule_kernel(byte_rule_kernels()));
}

// Whether this CPU has `feature`, named as in a target attribute; empty for a name not
// listed here, which a kernel's needs must not hold (__builtin_cpu_supports takes only
// literals, so each name is written out).
std::optional<bool> cpu_has([[maybe_unused]] std::string_view feature) {
#if defined(__x86_64__)
  for (const auto& [name, present] : {
           std::pair{"avx2", __builtin_cpu_supports("avx2")},
           std::pair{"bmi", __builtin_cpu_supports("bmi")},
           std::pair{"bmi2", __builtin_cpu_supports("bmi2")},
           std::pair{"popcnt", __builtin_cpu_supports("popcnt")},
           std::pair{"avx512f", __builtin_cpu_supports("avx512f")},
           std::pair{"avx512bw", __builtin_cpu_supports("avx512bw")},
           std::pair{"avx512vbmi", __builtin_cpu_supports("avx512vbmi")},
           std::pair{"avx512vbmi2", __builtin_cpu_supports("avx512vbmi2")},
       }) {
    if (feature == name) {
      return present;
    }
  }
#endif
  return std::nullopt;
}

// Whether this CPU has every feature of a kernel's comma-separated cpu_needs.
bool cpu_has_all(std::string_view needs) {
  bool all = true;
  while (!needs.empty()) {
    const std::size_t comma = std::min(needs.find(','), needs.size());
    const std::string_view feature = needs.substr(0, comma);
    const std::optional<bool> present = cpu_has(feature);
    EXPECT_TRUE(present.has_value()) << "unknown CPU feature " << feature;
    all = all && present.value_or(false);
    needs.remove_prefix(std::min(comma + 1, needs.size()));
  }
  return all;
}

// The expectation comes from the CPU needs each kernel is compiled for: its supported()
// must say exactly whether this CPU has them, and the conversions must run on the last
// kernel of the table whose needs it has, so a vector unit this CPU has is never left
// unused and one it lacks never used. That the needs cover every instruction a kernel
// uses is the compiler's to enforce (it refuses an intrinsic outside the target), and CI
// runs this test on emulated CPU models without AVX-512 and without AVX2.
TEST(chosen_byte_rule_kernel, is_the_most_capable_this_cpu_supports) {
  const char* expected = nullptr;
  for (const byte_rule_kernel& kernel : byte_rule_kernels()) {
    const bool runs_here = cpu_has_all(kernel.cpu_needs);
    EXPECT_EQ(kernel.supported(), runs_here) << kernel.name << " needs " << kernel.cpu_needs;
    if (runs_here) {
      expected = kernel.name;
    }
  }
  const char* chosen = chosen_byte_rule_kernel().name;
  std::cout << "byte rules run on the " << chosen << " kernel\n";
  RecordProperty("kernel", chosen);
  EXPECT_STREQ(chosen, expected);
}

// to_crlf and to_lf must run on the chosen kernel, not on another that gives the same
// output: the kernels differ in what their wide stores leave past the end of the output, so
// a call through each rule must leave the whole buffer as the chosen kernel's own call does.
// A length of whole blocks of every kernel, so that no tail left to the portable rules
// makes the last of those stores; a line end in every other byte or so, so that they
// overshoot the output.
TEST(chosen_byte_rule_kernel, runs_both_rules) {
  const byte_rule_kernel& chosen = chosen_byte_rule_kernel();
  std::mt19937 engine(20261221);
  const std::string input = random_text(engine, 1024, 0.5);
  std::string by_rule = input;
  std::string by_kernel = input;
  EXPECT_EQ(to_lf(by_rule.data(), input.size(), by_rule.data()),
            chosen.to_lf(by_kernel.data(), input.size(), by_kernel.data()));
  EXPECT_EQ(by_rule, by_kernel) << "to_lf in place";
  by_rule.assign(2 * input.size(), '\0');
  by_kernel.assign(2 * input.size(), '\0');
  EXPECT_EQ(to_crlf(input.data(), input.size(), by_rule.data()),
            chosen.to_crlf(input.data(), input.size(), by_kernel.data()));
  EXPECT_EQ(by_rule, by_kernel) << "to_crlf";
}

}  // namespace
