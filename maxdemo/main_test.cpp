/*
 * Runs the built maxdemo program with chosen arguments, environment and output target, then
 * compares its exit status and both output streams. Table rows pass through run_program into a
 * run_result that one shared body checks, while command lines to be refused have a stricter body
 * of their own. Write failures are set up through environment entries made by
 * io_faults_environment, so the program under test needs no hook for them. Each test makes its own
 * scratch directory, so none depends on what another left behind.
 */
#include "case_name.h"
#include "command_line_cases.h"
#include "io_faults.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct program_case {
  const char* name;
  // Rows use designated initializers, which must follow the order of these fields. Left out, the
  // options ask for a plain run.
  run_options options{};
  int status;
  // An output left out of a row is expected to be empty, not ignored: a case that names only err
  // also checks that nothing reached standard output.
  std::string out{};
  std::string err{};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// program_case. Without it a failing case would be shown as raw bytes.
void PrintTo(const program_case& c, std::ostream* os) {
  *os << c.name;
}

class maxdemo_program : public testing::TestWithParam<program_case> {};

TEST_P(maxdemo_program, prints_the_expected_output_and_messages) {
  const program_case& c = GetParam();
  // The emulator is asked about only when the case has a reason not to run there; other cases run
  // everywhere.
  if (const char* why = why_not_under_an_emulator(c.options);
      why != nullptr && runs_under_emulator()) {
    GTEST_SKIP() << why;
  }
  const scratch_dir dir;
  const run_result result = run_program(MAXDEMO_PROGRAM, dir.path(), c.options);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  // A message is written whole, in one call, so messages of processes sharing standard
  // error cannot interleave.
  EXPECT_EQ(result.err_writes.size(), c.err.empty() ? 0U : 1U);
}

// The preload's writes failing on standard output or error with `error`: the first `times`.
std::vector<std::string> failing_writes(io_faults::target on, int error, int times) {
  // Only the first `times` writes fail, so a retry can get through: with EINTR and 2, the third
  // attempt at the message succeeds, and the case still expects a single entry in err_writes.
  return io_faults_environment({.calls = "write", .error = error, .on = on, .times = times});
}

// The expected 8 is the largest of the program's fixed values 1, 2, 5, 4 and 8. GoogleTest needs
// the names that case_name gives to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, maxdemo_program,
    testing::Values(
        program_case{.name = "prints_eight_and_a_newline", .status = 0, .out = "8\n"},
        program_case{.name = "reports_a_full_output_device",
                     .options = {.stdout_path = "/dev/full"},
                     .status = 1,
                     .err = "maxdemo: stdout: No space left on device\n"},
        program_case{.name = "version",
                     .options = {.arguments = {"--version"}},
                     .status = 0,
                     .out = "maxdemo (eolconv-maxdemo) " PROGRAM_VERSION "\n"
                            "Copyright (C) 2026 the eolconv-maxdemo authors.\n"
                            "License MIT <https://opensource.org/licenses/MIT>.\n"
                            "This is free software: you are free to change and "
                            "redistribute it.\n"
                            "There is NO WARRANTY, to the extent permitted by law.\n"},
        program_case{.name = "double_dash_ends_the_options",
                     .options = {.arguments = {"--"}},
                     .status = 0,
                     .out = "8\n"},
        // Retried, a write that moves nothing would spin for ever.
        program_case{
            .name = "write_moving_nothing_is_reported",
            .options = {.environment = io_faults_environment({.writes_moving_nothing = 100})},
            .status = 1,
            .err = "maxdemo: stdout: Input/output error\n"},
        // A failed write is reported with its own reason.
        program_case{.name = "failing_write_is_reported",
                     .options = {.environment = failing_writes(io_faults::target::standard_output,
                                                               EPIPE, 1)},
                     .status = 1,
                     .err = "maxdemo: stdout: " + std::string(std::strerror(EPIPE)) + "\n"},
        // Short and interrupted writes are carried on with.
        program_case{.name = "short_writes_are_finished",
                     .options = {.environment = io_faults_environment({.writes_cut_to = 1})},
                     .status = 0,
                     .out = "8\n"},
        program_case{.name = "interrupted_write_is_retried",
                     .options = {.environment = failing_writes(io_faults::target::standard_output,
                                                               EINTR, 1)},
                     .status = 0,
                     .out = "8\n"},
        program_case{
            .name = "interrupted_message_is_retried",
            .options = {.arguments = {"--max"},
                        .environment = failing_writes(io_faults::target::standard_error, EINTR, 2)},
            .status = 2,
            .err = unrecognized_option_message("maxdemo", "--max")}),
    case_name{});

class maxdemo_command_line : public testing::TestWithParam<refused_command_line> {};

TEST_P(maxdemo_command_line, is_refused_printing_nothing) {
  const refused_command_line& c = GetParam();
  const scratch_dir dir;
  const run_result result = run_program(MAXDEMO_PROGRAM, dir.path(), {.arguments = c.arguments});
  // Status 2 tells a wrong command line from a failed write, which gives 1.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, c.err);
  // Unlike the table's check, this one has no empty case: a refusal must always say something, in
  // one write.
  EXPECT_EQ(result.err_writes.size(), 1U);
  // Fails if the number is printed before the arguments have been checked.
  EXPECT_EQ(result.out, "");
}

// ValuesIn copies the list, so passing a temporary is fine.
INSTANTIATE_TEST_SUITE_P(refused, maxdemo_command_line,
                         testing::ValuesIn(refused_command_lines("maxdemo", "")), case_name{});

// An argument too long for the line is cut at a whole escape, so that the line keeps its
// end and its hint.
TEST(maxdemo_program, long_argument_is_cut_at_an_escape) {
  const scratch_dir dir;
  expect_long_argument_cut_at_an_escape(MAXDEMO_PROGRAM, "maxdemo", "", dir.path());
}

TEST(maxdemo_program, help_says_what_it_does) {
  const scratch_dir dir;
  const run_result result = run_program(MAXDEMO_PROGRAM, dir.path(), {.arguments = {"--help"}});
  EXPECT_EQ(result.status, 0);
  // With the check of the last line below, this pins both ends of the help, so a text cut short
  // fails while the wording between can mostly change.
  EXPECT_TRUE(result.out.starts_with("Usage: maxdemo [OPTION]\n")) << result.out;
  EXPECT_NE(result.out.find("--version"), std::string::npos) << result.out;
  // The block is matched from its heading to the blank line after it, so adding a fourth status or
  // rewording one means changing this test too.
  EXPECT_NE(result.out.find("\nExit status:\n"
                            " 0  if the number was printed,\n"
                            " 1  if standard output could not be written (the reason is on "
                            "standard error),\n"
                            " 2  if the command line was wrong.\n\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("\nFull documentation: man maxdemo\n")) << result.out;
  EXPECT_EQ(result.err, "");
}

}  // namespace
