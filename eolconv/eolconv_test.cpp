#include "eolconv.h"
#include "byte_rule_test_cases.h"
#include "case_name.h"
#include "eolconv_internal.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ios>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace {

using namespace std::string_literals;
using namespace eolconv::internal;

class conversion_rules : public testing::TestWithParam<rule_case> {
protected:
  scratch_dir dir;
  current_dir_guard in_dir{dir.path()};
};

// Runs the case through the real file operation, so file handling and block splitting
// are exercised along with the byte rule.
TEST_P(conversion_rules, write_exactly_the_expected_bytes) {
  const rule_case& c = GetParam();
  const bool adds_cr = c.way == direction::to_crlf;
  dir.write(adds_cr ? "sample.txt" : "sample2.txt", c.input);
  const conversion_result result = adds_cr ? utod() : dtou();
  ASSERT_FALSE(result) << result->file << ": " << result->reason;
  EXPECT_EQ(dir.read(adds_cr ? "sample2.txt" : "sample.txt"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, conversion_rules, testing::ValuesIn(rule_cases()), case_name{});

// `marker` at the last byte of one block and at the first of the next, inside filler
// that no rule changes: a rule turns straddling(m) into straddling(rule(m)), which the
// cases use so as not to build their large expectations byte by byte.
std::string straddling(const std::string& marker) {
  return std::string(copy_block_size - 1, 'a') + marker + std::string(copy_block_size, 'b') +
         marker;
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string all;
  all.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

// Cases of a block or more (up to 2 MiB each), whose bytes only the test that runs one
// builds: as rule cases they would be built by every test process at its start.
struct block_case {
  const char* name;
  direction way;
  std::string (*input)();
  std::string (*expected)();
};

void PrintTo(const block_case& c, std::ostream* os) {
  *os << c.name;
}

class conversion_across_blocks : public testing::TestWithParam<block_case> {
protected:
  scratch_dir dir;
  current_dir_guard in_dir{dir.path()};
};

TEST_P(conversion_across_blocks, write_exactly_the_expected_bytes) {
  const block_case& c = GetParam();
  const bool adds_cr = c.way == direction::to_crlf;
  dir.write(adds_cr ? "sample.txt" : "sample2.txt", c.input());
  const conversion_result result = adds_cr ? utod() : dtou();
  ASSERT_FALSE(result) << result->file << ": " << result->reason;
  EXPECT_EQ(dir.read(adds_cr ? "sample2.txt" : "sample.txt"), c.expected());
}

INSTANTIATE_TEST_SUITE_P(
    cases, conversion_across_blocks,
    testing::Values(block_case{.name = "dtou_crlf_across_blocks",
                               .way = direction::to_lf,
                               .input = [] { return straddling("\r\n"); },
                               .expected = [] { return straddling("\n"); }},
                    block_case{.name = "dtou_cr_across_blocks",
                               .way = direction::to_lf,
                               .input = [] { return straddling("\r"); },
                               .expected = [] { return straddling(""); }},
                    block_case{.name = "dtou_exactly_one_block",
                               .way = direction::to_lf,
                               .input = [] { return std::string(copy_block_size, '\r'); },
                               .expected = [] { return std::string(); }},
                    block_case{.name = "utod_lf_across_blocks",
                               .way = direction::to_crlf,
                               .input = [] { return straddling("\n"); },
                               .expected = [] { return straddling("\r\n"); }},
                    block_case{.name = "utod_all_newlines_over_blocks",
                               .way = direction::to_crlf,
                               .input = [] { return std::string(copy_block_size + 3, '\n'); },
                               .expected = [] { return repeated("\r\n", copy_block_size + 3); }}),
    case_name{});

class conversion_files : public testing::Test {
protected:
  scratch_dir dir;
  current_dir_guard in_dir{dir.path()};
};

TEST_F(conversion_files, round_trip_restores_a_file_without_cr) {
  const std::string original = "plain\ttext\0with nul\n\nlast"s + every_byte_value();
  const std::string without_cr = plain_to_lf(original);
  dir.write("sample.txt", without_cr);
  ASSERT_FALSE(utod());
  ASSERT_FALSE(dtou());
  EXPECT_EQ(dir.read("sample.txt"), without_cr);

  dir.write("sample.txt", "a\rb\r\n");
  ASSERT_FALSE(utod());
  ASSERT_FALSE(dtou());
  EXPECT_EQ(dir.read("sample.txt"), "ab\n");
}

TEST_F(conversion_files, truncates_a_longer_existing_output) {
  dir.write("sample.txt", std::string(1000, 'o'));
  dir.write("sample2.txt", "new\r\n");
  ASSERT_FALSE(dtou());
  EXPECT_EQ(dir.read("sample.txt"), "new\n");
}

TEST_F(conversion_files, utod_leaves_the_output_alone_when_input_is_missing) {
  dir.write("sample2.txt", "keep\r\n");
  const conversion_result result = utod();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->file, "sample.txt");
  EXPECT_EQ(result->reason, std::strerror(ENOENT));
  EXPECT_EQ(dir.read("sample2.txt"), "keep\r\n");
}

TEST_F(conversion_files, utod_refuses_when_output_is_the_input) {
  dir.write("sample.txt", "one\n");
  std::filesystem::create_hard_link(dir.path() / "sample.txt", dir.path() / "sample2.txt");
  const conversion_result result = utod();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->file, "sample.txt");
  EXPECT_EQ(result->reason, "input and output are the same file");
  EXPECT_EQ(dir.read("sample.txt"), "one\n");
}

// Hands out `good` bytes, then fails the way a file stream does on a device error.
class failing_input : public std::streambuf {
public:
  explicit failing_input(std::string good) : good_(std::move(good)) {
    setg(good_.data(), good_.data(), good_.data() + good_.size());
  }

protected:
  int_type underflow() override {
    errno = EIO;
    throw std::ios_base::failure("read error");
  }

private:
  std::string good_;
};

TEST(copy_converted, reports_a_read_error_in_mid_copy_rather_than_end_of_input) {
  for (const direction way : {direction::to_lf, direction::to_crlf}) {
    failing_input source(std::string(copy_block_size + 10, 'x'));
    std::istream in(&source);
    const copy_buffers buffers = allocate_copy_buffers(way);
    const std::optional<std::size_t> first = read_block(in, buffers.block.get());
    ASSERT_EQ(first, copy_block_size);
    std::ostringstream out;
    const auto failure = copy_converted(in, out, way, buffers, *first);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->where, copy_error::stream::input);
    EXPECT_EQ(failure->error, EIO);
    EXPECT_EQ(out.str(), std::string(copy_block_size, 'x'));
  }
}

TEST(read_block, reports_a_read_error_in_the_first_block) {
  failing_input source(std::string(10, 'x'));
  std::istream in(&source);
  const copy_buffers buffers = allocate_copy_buffers(direction::to_lf);
  EXPECT_EQ(read_block(in, buffers.block.get()), std::nullopt);
}

}  // namespace
