/*
 * Calls largest() directly and checks what it returns. A table of named arrays, short ones written
 * out and long ones generated with a movable peak, goes through one parameterised test. Two plain
 * tests cover the count: elements beyond it must not matter, and a count below 1 must work with a
 * null pointer.
 */
#include "maxdemo.h"
#include "case_name.h"

#include <gtest/gtest.h>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int int_min = std::numeric_limits<int>::min();
constexpr int int_max = std::numeric_limits<int>::max();

struct largest_case {
  std::string name;
  std::vector<int> values;
  int expected;
};

void PrintTo(const largest_case& c, std::ostream* os) {
  *os << c.name;
}

class largest_test : public testing::TestWithParam<largest_case> {};

TEST_P(largest_test, finds_the_maximum) {
  // Copied because the parameter is const and largest() takes a pointer to modifiable int.
  std::vector<int> values = GetParam().values;
  EXPECT_EQ(largest(values.data(), static_cast<int>(values.size())), GetParam().expected);
}

// Long enough to go through the vectorised body and its remainder: distinct values below
// `peak`, with `peak` once at `position`, so a loop that skips or rereads part of the
// array misses it.
largest_case long_with_peak_at(std::string name, int position) {
  // 1027 is 64 * 16 + 3, so blocks of 4, 8 or 16 ints all leave a remainder of 3.
  constexpr int size = 1027;
  constexpr int peak = 1000;
  std::vector<int> values(size);
  for (int i = 0; i < size; ++i) {
    // Stays within -256 to 255: for i = 14, 518 % 512 - 256 is -250.
    values[static_cast<std::size_t>(i)] = (i * 37) % 512 - 256;
  }
  values[static_cast<std::size_t>(position)] = peak;
  return {.name = std::move(name), .values = std::move(values), .expected = peak};
}

std::vector<largest_case> largest_cases() {
  std::vector<largest_case> cases{
      {.name = "fixed_data", .values = {1, 2, 5, 4, 8}, .expected = 8},
      {.name = "single", .values = {-7}, .expected = -7},
      {.name = "all_equal", .values = {3, 3, 3, 3}, .expected = 3},
      {.name = "all_negative", .values = {-5, -3, -9}, .expected = -3},
      {.name = "maximum_first", .values = {9, 1, 2, 3}, .expected = 9},
      {.name = "maximum_last", .values = {1, 2, 3, 9}, .expected = 9},
      {.name = "int_extremes", .values = {0, int_min, int_max, -1}, .expected = int_max},
      {.name = "only_int_min", .values = {int_min, int_min}, .expected = int_min},
      long_with_peak_at("long_maximum_first", 0),
      long_with_peak_at("long_maximum_mid_body", 515),
  };
  // Each of the last 16 positions: whatever width the remainder loop handles.
  for (int from_end = 1; from_end <= 16; ++from_end) {
    // Covers indexes 1026 down to 1011; 1027 must equal `size` in long_with_peak_at().
    cases.push_back(long_with_peak_at("long_maximum_" + std::to_string(from_end) + "_from_end",
                                      1027 - from_end));
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(cases, largest_test, testing::ValuesIn(largest_cases()), case_name{});

TEST(largest, reads_only_the_first_count_elements) {
  // With a count of 2, reading one element too many would return 100.
  std::vector<int> values{2, 1, 100};
  EXPECT_EQ(largest(values.data(), 1), 2);
  EXPECT_EQ(largest(values.data(), 2), 2);
}

TEST(largest, empty_array_reads_nothing_and_gives_int_min) {
  EXPECT_EQ(largest(nullptr, 0), int_min);
  // A negative count must be caught too, not just zero.
  EXPECT_EQ(largest(nullptr, -3), int_min);
}

}  // namespace
