#include "case_name.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

struct program_case {
  const char* name;
  std::function<void(const scratch_dir&)> setup;
  int status;
  std::string err;
  // Expected contents afterwards, or std::nullopt where there is no regular file to
  // compare (absent, a directory, a link to a device).
  std::optional<std::string> lf_file;
  std::optional<std::string> crlf_file;
};

void link(const scratch_dir& dir, const fs::path& target, const char* name) {
  fs::create_symlink(target, dir.path() / name);
}

const std::string old_output = "old contents of sample.txt\n";
const std::string crlf_input = "a\r\nb\r\n";

class eolconv_program : public testing::TestWithParam<program_case> {};

TEST_P(eolconv_program, leaves_the_expected_files_and_messages) {
  const program_case& c = GetParam();
  const scratch_dir dir;
  c.setup(dir);
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path());
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, "");
  if (c.lf_file) {
    EXPECT_EQ(dir.read("sample.txt"), *c.lf_file);
  }
  if (c.crlf_file) {
    EXPECT_EQ(dir.read("sample2.txt"), *c.crlf_file);
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, eolconv_program,
    testing::Values(
        program_case{"converts_silently",
                     [](const scratch_dir& dir) { dir.write("sample2.txt", crlf_input); }, 0, "",
                     "a\nb\n", crlf_input},
        program_case{"truncates_existing_output",
                     [](const scratch_dir& dir) {
                       dir.write("sample.txt", old_output);
                       dir.write("sample2.txt", crlf_input);
                     },
                     0, "", "a\nb\n", crlf_input},
        program_case{"missing_input_keeps_output",
                     [](const scratch_dir& dir) { dir.write("sample.txt", old_output); }, 1,
                     "eolconv: sample2.txt: No such file or directory\n", old_output, std::nullopt},
        program_case{"dangling_link_input_keeps_output",
                     [](const scratch_dir& dir) {
                       dir.write("sample.txt", old_output);
                       link(dir, "nowhere", "sample2.txt");
                     },
                     1, "eolconv: sample2.txt: No such file or directory\n", old_output,
                     std::nullopt},
        program_case{"directory_input_keeps_output",
                     [](const scratch_dir& dir) {
                       dir.write("sample.txt", old_output);
                       fs::create_directory(dir.path() / "sample2.txt");
                     },
                     1, "eolconv: sample2.txt: Is a directory\n", old_output, std::nullopt},
        // Opens, but the very first read fails: the reading process has nothing mapped at 0.
        program_case{"unreadable_input_keeps_output",
                     [](const scratch_dir& dir) {
                       dir.write("sample.txt", old_output);
                       link(dir, "/proc/self/mem", "sample2.txt");
                     },
                     1, "eolconv: sample2.txt: Input/output error\n", old_output, std::nullopt},
        program_case{"output_linked_to_input_is_refused",
                     [](const scratch_dir& dir) {
                       dir.write("sample2.txt", crlf_input);
                       link(dir, "sample2.txt", "sample.txt");
                     },
                     1, "eolconv: sample2.txt: input and output are the same file\n", crlf_input,
                     crlf_input},
        program_case{"output_hard_linked_to_input_is_refused",
                     [](const scratch_dir& dir) {
                       dir.write("sample2.txt", crlf_input);
                       fs::create_hard_link(dir.path() / "sample2.txt", dir.path() / "sample.txt");
                     },
                     1, "eolconv: sample2.txt: input and output are the same file\n", crlf_input,
                     crlf_input},
        program_case{"output_that_cannot_be_created",
                     [](const scratch_dir& dir) {
                       dir.write("sample2.txt", crlf_input);
                       fs::create_directory(dir.path() / "sample.txt");
                     },
                     1, "eolconv: sample.txt: Is a directory\n", std::nullopt, crlf_input},
        // A small output only reaches the device when it is flushed at the end.
        program_case{"full_device_at_final_flush",
                     [](const scratch_dir& dir) {
                       dir.write("sample2.txt", crlf_input);
                       link(dir, "/dev/full", "sample.txt");
                     },
                     1, "eolconv: sample.txt: No space left on device\n", std::nullopt, crlf_input},
        program_case{"full_device_in_mid_copy",
                     [](const scratch_dir& dir) {
                       dir.write("sample2.txt", std::string(std::size_t{4} << 20, 'x'));
                       link(dir, "/dev/full", "sample.txt");
                     },
                     1, "eolconv: sample.txt: No space left on device\n", std::nullopt,
                     std::nullopt}),
    case_name{});

// The preloaded library fails every read once 1 MiB has been read; the sanitizer runtime,
// where there is one, must then accept not being loaded first.
run_options reads_failing_after_one_mib() {
  std::string asan_options = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
    asan_options += std::string(":") + inherited;
  }
  return {.stdout_path = {},
          .environment = {std::string("LD_PRELOAD=") + FAILING_READ_LIBRARY,
                          "FAILING_READ_AFTER=1048576", asan_options}};
}

TEST(eolconv_program, reports_a_read_error_in_mid_copy) {
  const scratch_dir dir;
  const std::string input(std::size_t{4} << 20, 'x');
  dir.write("sample2.txt", input);
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path(), reads_failing_after_one_mib());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "eolconv: sample2.txt: Input/output error\n");
  EXPECT_EQ(result.out, "");
  EXPECT_LT(dir.read("sample.txt").size(), input.size());
  EXPECT_EQ(dir.read("sample2.txt"), input);
}

}  // namespace
