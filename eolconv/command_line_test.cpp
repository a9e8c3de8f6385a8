// eolconv's command line: none of its arguments is an operand, whatever is passed touches
// no file, and what it refuses is refused with one line and exit status 2.

#include "case_name.h"
#include "command_line_cases.h"
#include "program_test_harness.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace eolconv_program_test;

// What eolconv says after the line of an argument taken for a file.
const std::string operand_note =
    "eolconv takes no file names: it converts sample2.txt in the current directory.\n";

// Each entry sets the arguments against the exit status, the messages and the contents of both
// files afterwards. Where output_after is old_output, the run must end without converting; a lone
// "--" leaves no operand behind it, so that run has to convert and end with the_conversion.
const std::vector<program_case>& argument_cases() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const std::vector<program_case> cases{
      program_case{.name = "help",
                   .options = with_arguments({"--help"}),
                   .status = 0,
                   .out = "Usage: eolconv [OPTION]\n",
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "version",
                   .options = with_arguments({"--version"}),
                   .status = 0,
                   .out = "eolconv (eolconv-maxdemo) " PROGRAM_VERSION "\n",
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "double_dash_ends_the_options",
                   .options = with_arguments({"--"}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "utod_refuses_an_argument",
                   .way = ways::utod,
                   .options = with_arguments({"x"}),
                   .status = 2,
                   .err = "eolconv_utod: takes no arguments; converts sample.txt into "
                          "sample2.txt\n",
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "help_on_a_full_device",
                   .options = {.arguments = {"--help"}, .stdout_path = "/dev/full"},
                   .status = 1,
                   .err = on_stream("stdout", ENOSPC),
                   .output_after = old_output,
                   .input_after = the_input},
  };
  return cases;
}

class eolconv_arguments : public testing::TestWithParam<program_run> {};

TEST_P(eolconv_arguments, leaves_the_expected_files_and_messages) {
  expect_the_run(GetParam());
}

// The name of a case becomes part of its test's name, which GoogleTest needs to be unique in the
// suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, eolconv_arguments,
                         testing::ValuesIn(program_runs(argument_cases())), case_name{});

class eolconv_command_line : public testing::TestWithParam<refused_command_line> {};

TEST_P(eolconv_command_line, is_refused_leaving_both_files) {
  const refused_command_line& c = GetParam();
  const scratch_dir dir;
  // Both files must exist before the run: the checks at the end compare them with these same
  // starting contents.
  old_output_and_input(dir, dtou_side);
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path(), with_arguments(c.arguments));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, c.err);
  // Comparing the text alone would accept a message sent in pieces; a single write keeps other
  // processes' output from landing in the middle of it.
  EXPECT_EQ(result.err_writes.size(), 1U);
  EXPECT_EQ(result.out, "");
  // A changed sample.txt would mean that the conversion had begun before the arguments were
  // refused.
  EXPECT_EQ(dir.read("sample.txt"), old_output);
  EXPECT_EQ(dir.read("sample2.txt"), crlf_input);
}

INSTANTIATE_TEST_SUITE_P(refused, eolconv_command_line,
                         testing::ValuesIn(refused_command_lines("eolconv", operand_note)),
                         case_name{});

// An argument too long for the line is cut at a whole escape, so that the line keeps its
// end and its hints, wherever its pieces of one and four bytes leave the cut.
TEST(eolconv_command_line, long_argument_is_cut_at_an_escape) {
  const scratch_dir dir;
  expect_long_argument_cut_at_an_escape(EOLCONV_PROGRAM, "eolconv", operand_note, dir.path());
}

// The help entry of argument_cases names only the usage line, so the later parts of the text are
// pinned here. The newlines around the searched text make the exit statuses a paragraph of their
// own.
TEST(eolconv_command_line, help_gives_the_exit_statuses_and_the_manual) {
  // No sample files are put in the directory, so help has to succeed without them.
  const scratch_dir dir;
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path(), with_arguments({"--help"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("\nExit status:\n"
                            " 0  if sample.txt was written,\n"
                            " 1  if the conversion failed (the reason is on standard error),\n"
                            " 2  if the command line was wrong.\n\n"),
            std::string::npos)
      << result.out;
  // The manual line must come last: text added after it fails here.
  EXPECT_TRUE(result.out.ends_with("\nFull documentation: man eolconv\n")) << result.out;
}

}  // namespace
