#include "maxdemo.h"
#include "case_name.h"

#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

constexpr int int_min = std::numeric_limits<int>::min();
constexpr int int_max = std::numeric_limits<int>::max();

struct largest_case {
  const char* name;
  std::vector<int> values;
  int expected;
};

class largest_test : public testing::TestWithParam<largest_case> {};

TEST_P(largest_test, finds_the_maximum) {
  std::vector<int> values = GetParam().values;
  EXPECT_EQ(largest(values.data(), static_cast<int>(values.size())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, largest_test,
    testing::Values(largest_case{"fixed_data", {1, 2, 5, 4, 8}, 8},
                    largest_case{"single", {-7}, -7}, largest_case{"all_equal", {3, 3, 3, 3}, 3},
                    largest_case{"all_negative", {-5, -3, -9}, -3},
                    largest_case{"maximum_first", {9, 1, 2, 3}, 9},
                    largest_case{"maximum_last", {1, 2, 3, 9}, 9},
                    largest_case{"int_extremes", {0, int_min, int_max, -1}, int_max},
                    largest_case{"only_int_min", {int_min, int_min}, int_min},
                    // Long enough to go through the vectorised body and its tail.
                    largest_case{"long_with_tail", std::vector<int>(1027, 4), 4}),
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
