#include "byte_rules.h"
#include "byte_rule_cases.h"

#include <gtest/gtest.h>
#include <cstddef>
#include <iostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace eolconv::internal;

// Runs a rule of `kernel` on exactly `input`, in buffers no larger than the rule's
// contract, so that AddressSanitizer sees any byte read or written beyond it.
std::string apply(const byte_rule_kernel& kernel, direction way, const std::string& input) {
  std::vector<char> in(input.begin(), input.end());
  if (way == direction::to_lf) {
    in.resize(kernel.to_lf(in.data(), in.size()));
    return {in.begin(), in.end()};
  }
  std::vector<char> out(2 * in.size());
  out.resize(kernel.to_crlf(in.data(), in.size(), out.data()));
  return {out.begin(), out.end()};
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

// Text in which each byte is a CR, an LF or a letter, CR and LF each with the given
// probability: from none to all line ends.
std::string random_text(std::mt19937& engine, std::size_t size, double line_end_share) {
  std::bernoulli_distribution line_end(line_end_share);
  std::bernoulli_distribution is_cr(0.5);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text(size, '\0');
  for (char& byte : text) {
    byte = line_end(engine) ? (is_cr(engine) ? '\r' : '\n') : static_cast<char>(letter(engine));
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
        ASSERT_EQ(apply(kernel, direction::to_lf, input), plain_to_lf(input))
            << "to_lf, size " << size << ", offset " << offset << ", density " << density;
        ASSERT_EQ(apply(kernel, direction::to_crlf, input), plain_to_crlf(input))
            << "to_crlf, size " << size << ", offset " << offset << ", density " << density;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(kernels, kernel_against_plain_rule, testing::ValuesIn(every_kernel()),
                         kernel_name);

// The choice is made by the kernels' own checks; this says which kernel the conversions
// run on, and fails where a vector unit this CPU has is left unused.
TEST(chosen_byte_rule_kernel, is_the_most_capable_this_cpu_supports) {
  const char* chosen = chosen_byte_rule_kernel().name;
  std::cout << "byte rules run on the " << chosen << " kernel\n";
  RecordProperty("kernel", chosen);
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512bw")) {
    EXPECT_STREQ(chosen, "avx512_vbmi2");
  } else if (__builtin_cpu_supports("avx2")) {
    EXPECT_STREQ(chosen, "avx2");
  } else {
    EXPECT_STREQ(chosen, "portable");
  }
#else
  EXPECT_STREQ(chosen, "portable");
#endif
}

}  // namespace
