#include "case_name.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

struct program_case {
  const char* name;
  run_options options{};
  int status;
  std::string out{};
  std::string err{};
  // Whether it preloads a library, which under an emulator would be loaded into that.
  bool native_only = false;
};

void PrintTo(const program_case& c, std::ostream* os) {
  *os << c.name;
}

class maxdemo_program : public testing::TestWithParam<program_case> {};

TEST_P(maxdemo_program, prints_the_expected_output_and_messages) {
  const program_case& c = GetParam();
  if (c.native_only && runs_under_emulator()) {
    GTEST_SKIP() << "a library preloaded for the target would be loaded into the emulator";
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

const std::string try_help = "Try 'maxdemo --help' for more information.\n";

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
        program_case{.name = "option_after_double_dash_is_an_operand",
                     .options = {.arguments = {"--", "--version"}},
                     .status = 2,
                     .err = "maxdemo: unexpected argument '--version'\n" + try_help},
        // Only printable ASCII shows as it is, whatever the terminal's
        // character set, and a quote cannot fake the quoting.
        program_case{.name = "argument_is_shown_escaped",
                     .options = {.arguments = {"\x1b[2J\xe2\x82\xac\xc0\xaf\\ it's\x1f~\x7f"}},
                     .status = 2,
                     .err = "maxdemo: unexpected argument "
                            "'\\x1b[2J\\xe2\\x82\\xac\\xc0\\xaf\\\\ it\\'s\\x1f~\\x7f'\n" +
                            try_help},
        program_case{.name = "operand_is_refused",
                     .options = {.arguments = {"1"}},
                     .status = 2,
                     .err = "maxdemo: unexpected argument '1'\n" + try_help},
        program_case{.name = "operands_are_refused",
                     .options = {.arguments = {"1", "99"}},
                     .status = 2,
                     .err = "maxdemo: unexpected argument '1'\n" + try_help},
        program_case{.name = "unknown_option_is_refused",
                     .options = {.arguments = {"--max"}},
                     .status = 2,
                     .err = "maxdemo: unrecognized option '--max'\n" + try_help},
        // Retried, a write that moves nothing would spin for ever.
        program_case{
            .name = "write_moving_nothing_is_reported",
            .options = {.environment = io_faults_environment({"WRITES_MOVING_NOTHING=100"})},
            .status = 1,
            .err = "maxdemo: stdout: Input/output error\n",
            .native_only = true},
        // Each argument alone: "-" and "---" are no "--", and a second "--" is
        // an operand.
        program_case{.name = "dash_alone_is_an_operand",
                     .options = {.arguments = {"-"}},
                     .status = 2,
                     .err = "maxdemo: unexpected argument '-'\n" + try_help},
        program_case{.name = "three_dashes_are_an_unknown_option",
                     .options = {.arguments = {"---"}},
                     .status = 2,
                     .err = "maxdemo: unrecognized option '---'\n" + try_help},
        program_case{.name = "second_double_dash_is_an_operand",
                     .options = {.arguments = {"--", "--"}},
                     .status = 2,
                     .err = "maxdemo: unexpected argument '--'\n" + try_help},
        // Short and interrupted writes are carried on with.
        program_case{.name = "short_writes_are_finished",
                     .options = {.environment = io_faults_environment({"WRITES_CUT_TO=1"})},
                     .status = 0,
                     .out = "8\n",
                     .native_only = true},
        program_case{.name = "interrupted_write_is_retried",
                     .options = {.environment = io_faults_environment({"WRITES_INTERRUPTED=1"})},
                     .status = 0,
                     .out = "8\n",
                     .native_only = true},
        program_case{.name = "interrupted_message_is_retried",
                     .options = {.arguments = {"--max"},
                                 .environment = io_faults_environment({"WRITES_INTERRUPTED=2"})},
                     .status = 2,
                     .err = "maxdemo: unrecognized option '--max'\n" + try_help,
                     .native_only = true},
        program_case{.name = "help_with_an_unknown_option_is_refused",
                     .options = {.arguments = {"--help", "-x"}},
                     .status = 2,
                     .err = "maxdemo: unrecognized option '-x'\n" + try_help},
        program_case{.name = "version_with_more_is_refused",
                     .options = {.arguments = {"--version", "--help"}},
                     .status = 2,
                     .err = "maxdemo: too many arguments\n" + try_help}),
    case_name{});

// An argument too long for the line is cut at a whole escape, so that the line keeps its
// end and its hint.
TEST(maxdemo_program, long_argument_is_cut_at_an_escape) {
  const scratch_dir dir;
  const std::string bytes(5000, '\x01');
  const run_result result = run_program(MAXDEMO_PROGRAM, dir.path(), {.arguments = {bytes}});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err_writes.size(), 1U);
  const std::string start = "maxdemo: unexpected argument '";
  const std::string end = "...'\n" + try_help;
  ASSERT_TRUE(result.err.starts_with(start) && result.err.ends_with(end))
      << result.err.substr(0, 40) << " ... " << result.err.substr(result.err.size() - 60);
  const std::string shown =
      result.err.substr(start.size(), result.err.size() - start.size() - end.size());
  std::string escaped;
  for (std::size_t i = 0; i < shown.size() / 4; ++i) {
    escaped += "\\x01";
  }
  EXPECT_GT(shown.size(), 1000U);
  EXPECT_TRUE(shown.size() % 4 == 0 && shown == escaped) << shown.size() << " bytes shown";
}

TEST(maxdemo_program, help_says_what_it_does) {
  const scratch_dir dir;
  const run_result result = run_program(MAXDEMO_PROGRAM, dir.path(), {.arguments = {"--help"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("Usage: maxdemo [OPTION]\n")) << result.out;
  EXPECT_NE(result.out.find("--version"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" 2  if the command line was wrong.\n"), std::string::npos);
  EXPECT_TRUE(result.out.ends_with("\nFull documentation: man maxdemo\n")) << result.out;
  EXPECT_EQ(result.err, "");
}

}  // namespace
