#include "maxdemo.h"
#include "case_name.h"

#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <vector>

namespace {

constexpr int int_min = std::numeric_limits<int>::min();
constexpr int int_max = std::numeric_limits<int>::max();

struct largest_case {
  const char* name;
  std::vector<int> values;
  int expected;
};

void PrintTo(const largest_case& c, std::ostream* os) {
  *os << c.name;
}

class largest_test : public testing::TestWithParam<largest_case> {};

TEST_P(largest_test, finds_the_maximum) {
  std::vector<int> values = GetParam().values;
  EXPECT_EQ(largest(values.data(), static_cast<int>(values.size())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, largest_test,
    testing::Values(
        largest_case{.name = "fixed_data", .values = {1, 2, 5, 4, 8}, .expected = 8},
        largest_case{.name = "single", .values = {-7}, .expected = -7},
        largest_case{.name = "all_equal", .values = {3, 3, 3, 3}, .expected = 3},
        largest_case{.name = "all_negative", .values = {-5, -3, -9}, .expected = -3},
        largest_case{.name = "maximum_first", .values = {9, 1, 2, 3}, .expected = 9},
        largest_case{.name = "maximum_last", .values = {1, 2, 3, 9}, .expected = 9},
        largest_case{
            .name = "int_extremes", .values = {0, int_min, int_max, -1}, .expected = int_max},
        largest_case{.name = "only_int_min", .values = {int_min, int_min}, .expected = int_min},
        // Long enough to go through the vectorised body and its tail.
        largest_case{.name = "long_with_tail", .values = std::vector<int>(1027, 4), .expected = 4}),
    case_name{});

TEST(largest, reads_only_the_first_count_elements) {
  std::vector<int> values{2, 1, 100};
  EXPECT_EQ(largest(values.data(), 1), 2);
  EXPECT_EQ(largest(values.data(), 2), 2);
}

TEST(largest, empty_array_reads_nothing_and_gives_int_min) {
  EXPECT_EQ(largest(nullptr, 0), int_min);
  EXPECT_EQ(largest(nullptr, -3), int_min);
}

}  // namespace
