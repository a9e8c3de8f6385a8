// Every byte-rule kernel against the plain rules on every input of
// byte_rule_exhaustive_cases.h, which reach every path the kernels' code can tell apart.
// Each input ends where a page does, before one that cannot be read, and so does each
// output in one of its two calls; in the other, guard bytes surround it.

#include "byte_rule_exhaustive_cases.h"
#include "byte_rules.h"
#include "run_program.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {

using namespace eolconv::internal;
namespace ex = eolconv::internal::exhaustive;

// At least `room` bytes that end where a page does, the next page mapped with no access,
// so that a kernel that reads or writes past them faults.
class bytes_before_a_hole {
public:
  explicit bytes_before_a_hole(std::size_t room) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    accessible_ = (room + page - 1) / page * page;
    length_ = accessible_ + page;
    base_ = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) {
      throw std::system_error(errno, std::generic_category(), "mmap");
    }
    if (::mprotect(end(), page, PROT_NONE) != 0) {
      const int error = errno;
      ::munmap(base_, length_);
      throw std::system_error(error, std::generic_category(), "mprotect");
    }
  }
  ~bytes_before_a_hole() { ::munmap(base_, length_); }
  bytes_before_a_hole(const bytes_before_a_hole&) = delete;
  bytes_before_a_hole& operator=(const bytes_before_a_hole&) = delete;
  bytes_before_a_hole(bytes_before_a_hole&&) = delete;
  bytes_before_a_hole& operator=(bytes_before_a_hole&&) = delete;

  [[nodiscard]] char* end() const { return static_cast<char*>(base_) + accessible_; }

private:
  void* base_;
  std::size_t accessible_;
  std::size_t length_;
};

// The buffers of the checks: inputs, in-place runs and one output of each rule ending at
// a page's end; the other outputs between guard bytes.
class native_arena {
public:
  native_arena()
      : input_(ex::guard + ex::largest),
        in_place_(ex::guard + ex::largest),
        outputs_(ex::guard + 2 * ex::largest),
        guarded_(2 * ex::guard + 2 * ex::largest),
        expected_lf_(ex::largest),
        expected_crlf_(2 * ex::largest),
        pattern_(ex::pattern_size) {
    ex::fill_pattern(pattern_.data());
  }

  [[nodiscard]] ex::arena buffers() {
    return {.input_end = input_.end(),
            .in_place_end = in_place_.end(),
            .ends_are_pages = true,
            .outputs_end = outputs_.end(),
            .guarded = guarded_.data(),
            .expected_lf = expected_lf_.data(),
            .expected_crlf = expected_crlf_.data(),
            .pattern = pattern_.data()};
  }

private:
  bytes_before_a_hole input_;
  bytes_before_a_hole in_place_;
  bytes_before_a_hole outputs_;
  std::vector<char> guarded_;
  std::vector<char> expected_lf_;
  std::vector<char> expected_crlf_;
  std::vector<char> pattern_;
};

// Whether the tests run tens of times slower than natively: under an emulator (qemu-user,
// for the aarch64 build), AddressSanitizer or valgrind.
bool slowed_down() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(RUNNING_ON_VALGRIND)
  return runs_under_emulator() || RUNNING_ON_VALGRIND != 0;
#else
  return runs_under_emulator();
#endif
}

const ex::scope& scope_here() {
  return slowed_down() ? ex::slowed : ex::whole;
}

// Where the CRs and LFs of an input stand.
std::string describe(const char* input, std::size_t size) {
  std::ostringstream out;
  out << size << " bytes, CRs at";
  for (std::size_t i = 0; i < size; ++i) {
    if (input[i] == ex::cr) {
      out << ' ' << i;
    }
  }
  out << ", LFs at";
  for (std::size_t i = 0; i < size; ++i) {
    if (input[i] == ex::lf) {
      out << ' ' << i;
    }
  }
  return out.str();
}

std::string calls_named(unsigned wrong) {
  std::ostringstream names;
  const char* separator = "";
  for (unsigned bit = 1; bit <= ex::to_crlf_split; bit <<= 1U) {
    if ((wrong & bit) != 0) {
      names << separator << ex::call_name(static_cast<ex::call>(bit));
      separator = "; ";
    }
  }
  return names.str();
}

// Counts the inputs checked and the failures, and reports the first few of them.
class failures {
public:
  explicit failures(const char* kernel) : kernel_(kernel) {}

  // `split`: where the input was split in two, if it was.
  void note(unsigned wrong, const ex::checker& check, std::size_t split = SIZE_MAX) {
    ++checks_;
    if (wrong == 0) {
      return;
    }
    if (++count_ <= 5) {
      ADD_FAILURE() << kernel_ << ": " << calls_named(wrong)
                    << (split != SIZE_MAX ? ", split at " + std::to_string(split) : "") << ", on "
                    << describe(check.input(), check.size());
    }
  }

  void expect_none() const {
    EXPECT_EQ(count_, 0U) << kernel_ << " went wrong on " << count_ << " of " << checks_
                          << " inputs";
  }

private:
  const char* kernel_;
  std::size_t checks_ = 0;
  std::size_t count_ = 0;
};

class exhaustive_kernel_check : public testing::TestWithParam<const byte_rule_kernel*> {
protected:
  void SetUp() override {
    if (!kernel().supported()) {
      GTEST_SKIP() << kernel().name << " is not supported by this CPU";
    }
  }

  static const byte_rule_kernel& kernel() { return *GetParam(); }

  // Runs every call of the kernel on each input that `family` gives.
  template <class Family>
  void check_each(Family family) {
    native_arena arena;
    ex::checker check(arena.buffers());
    std::vector<char> input(ex::largest);
    failures found(kernel().name);
    family(input.data(), [&](std::size_t size) {
      check.take(input.data(), size);
      unsigned wrong = check.check(kernel());
      wrong |= check.input_kept(input.data()) ? 0U : ex::input_changed;
      found.note(wrong, check);
    });
    found.expect_none();
  }
};

TEST_P(exhaustive_kernel_check, strings_of_line_ends_alone_and_across_vector_boundaries) {
  check_each([](char* input, auto visit) { ex::strings(scope_here(), input, visit); });
}

TEST_P(exhaustive_kernel_check, blocks_with_up_to_two_crs_and_two_lfs) {
  check_each([](char* input, auto visit) { ex::blocks(scope_here(), input, visit); });
}

TEST_P(exhaustive_kernel_check, two_blocks_with_line_ends_about_their_boundary) {
  check_each([](char* input, auto visit) { ex::block_pairs(scope_here(), input, visit); });
}

TEST_P(exhaustive_kernel_check, runs_of_crs_lfs_and_pairs) {
  check_each([](char* input, auto visit) { ex::runs(scope_here(), input, visit); });
}

TEST_P(exhaustive_kernel_check, every_length_with_line_ends_at_its_ends) {
  check_each([](char* input, auto visit) { ex::lengths(input, visit); });
}

// byte_rules.h's promise that no state crosses a block boundary: an input split at any
// place gives the same bytes in two calls as in one.
TEST_P(exhaustive_kernel_check, split_in_two_calls_at_every_place) {
  native_arena arena;
  ex::checker check(arena.buffers());
  std::vector<char> input(ex::largest);
  failures found(kernel().name);
  ex::split_inputs(scope_here(), input.data(), [&](std::size_t size) {
    check.take(input.data(), size);
    for (std::size_t at = 0; at <= size; ++at) {
      found.note(check.check_split(kernel(), at), check, at);
    }
  });
  found.expect_none();
}

std::vector<const byte_rule_kernel*> every_kernel() {
  std::vector<const byte_rule_kernel*> kernels;
  for (const byte_rule_kernel& kernel : byte_rule_kernels()) {
    kernels.push_back(&kernel);
  }
  return kernels;
}

INSTANTIATE_TEST_SUITE_P(kernels, exhaustive_kernel_check, testing::ValuesIn(every_kernel()),
                         [](const testing::TestParamInfo<const byte_rule_kernel*>& param_info) {
                           return param_info.param->name;
                         });

// The families give as many inputs as they should, counted apart from them: every string,
// every placement of CRs and LFs, every run, each in each of its sizes.
std::size_t power_of_3(std::size_t exponent) {
  std::size_t power = 1;
  for (std::size_t i = 0; i < exponent; ++i) {
    power *= 3;
  }
  return power;
}

// Sets of `crs` places for the CRs and, apart from them, of `lfs` for the LFs, among
// `places`, for each count in the ranges.
struct range {
  std::size_t fewest, most;
};

std::size_t placements(std::size_t places, range crs, range lfs) {
  const auto choose = [](std::size_t n, std::size_t k) {
    return k == 0 ? std::size_t{1} : k == 1 ? n : n * (n - 1) / 2;
  };
  std::size_t count = 0;
  for (std::size_t cr_count = crs.fewest; cr_count <= crs.most; ++cr_count) {
    for (std::size_t lf_count = lfs.fewest; lf_count <= lfs.most; ++lf_count) {
      count += choose(places, cr_count) * choose(places - cr_count, lf_count);
    }
  }
  return count;
}

template <class Family>
std::size_t count_inputs(Family family) {
  std::vector<char> input(ex::largest);
  std::size_t count = 0;
  family(input.data(), [&](std::size_t) { ++count; });
  return count;
}

TEST(exhaustive_cases, are_as_many_as_counted) {
  for (const ex::scope& reach : {ex::whole, ex::slowed, ex::under_bochs}) {
    std::size_t strings = 0;
    for (std::size_t length = 0; length <= reach.ending_length; ++length) {
      strings += power_of_3(length);
    }
    strings += 3 * (power_of_3(reach.string_length) + power_of_3(reach.ending_length));
    EXPECT_EQ(count_inputs([&](char* input, auto visit) { ex::strings(reach, input, visit); }),
              strings);
    const range up_to_most{0, reach.mask_bits};
    const std::size_t one_of_them_once =
        placements(ex::block, up_to_most, {0, 1}) +
        (reach.mask_bits > 1 ? placements(ex::block, {0, 1}, {2, reach.mask_bits}) : 0);
    EXPECT_EQ(count_inputs([&](char* input, auto visit) { ex::blocks(reach, input, visit); }),
              placements(ex::block, up_to_most, up_to_most) + one_of_them_once);
    EXPECT_EQ(count_inputs([&](char* input, auto visit) { ex::block_pairs(reach, input, visit); }),
              3 * placements(2 * reach.straddle, up_to_most, up_to_most));
    EXPECT_EQ(count_inputs([&](char* input, auto visit) { ex::split_inputs(reach, input, visit); }),
              3 * power_of_3(reach.split_length));
    // Of CRs and of LFs, every length at every start; of pairs, all but the lone CRs.
    const std::size_t span = reach.run_span;
    EXPECT_EQ(count_inputs([&](char* input, auto visit) { ex::runs(reach, input, visit); }),
              2 * (3 * span * (span + 1) / 2 - span));
  }
  // Every length with the filler alone; a CR or an LF at its start (from one byte on) and at
  // its end (from two); a CR LF pair at its start (from two) and at its end (from three).
  const std::size_t lengths = ex::every_length + 1;
  EXPECT_EQ(count_inputs([](char* input, auto visit) { ex::lengths(input, visit); }),
            lengths + 2 * (lengths - 1) + 2 * (lengths - 2) + (lengths - 2) + (lengths - 3));
}

// And each input once, with no byte left over from the one before: on a small scope, every
// input of a family with a line end differs from every other (the filler alone comes in
// each place a family puts its strings), and holds only CRs, LFs and the other bytes of
// its places.
template <class Family>
void expect_distinct_inputs(Family family) {
  std::vector<char> input(ex::largest);
  std::set<std::string> seen;
  std::size_t with_line_ends = 0;
  family(input.data(), [&](std::size_t size) {
    bool line_end = false;
    for (std::size_t i = 0; i < size; ++i) {
      line_end = line_end || input[i] == ex::cr || input[i] == ex::lf;
      ASSERT_TRUE(input[i] == ex::cr || input[i] == ex::lf || input[i] == ex::other_at(i))
          << "byte " << i << " of " << describe(input.data(), size);
    }
    if (line_end) {
      ++with_line_ends;
      seen.emplace(input.data(), size);
    }
  });
  EXPECT_EQ(seen.size(), with_line_ends);
}

TEST(exhaustive_cases, are_each_given_once) {
  constexpr ex::scope small{.string_length = 6,
                            .ending_length = 4,
                            .mask_bits = 2,
                            .straddle = 4,
                            .run_span = 2 * ex::block,
                            .split_length = 3};
  expect_distinct_inputs([&](char* input, auto visit) { ex::strings(small, input, visit); });
  expect_distinct_inputs([&](char* input, auto visit) { ex::block_pairs(small, input, visit); });
  constexpr ex::scope single{.string_length = 0,
                             .ending_length = 0,
                             .mask_bits = 1,
                             .straddle = 0,
                             .run_span = 0,
                             .split_length = 0};
  expect_distinct_inputs([&](char* input, auto visit) { ex::blocks(single, input, visit); });
  expect_distinct_inputs([&](char* input, auto visit) { ex::split_inputs(small, input, visit); });
  expect_distinct_inputs([&](char* input, auto visit) { ex::runs(small, input, visit); });
  expect_distinct_inputs([](char* input, auto visit) { ex::lengths(input, visit); });
}

}  // namespace
