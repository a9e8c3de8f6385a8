#include "command_line_cases.h"

#include "run_program.h"

#include <gtest/gtest.h>
#include <cstddef>

namespace {

std::string try_help(std::string_view program) {
  return "Try '" + std::string(program) + " --help' for more information.\n";
}

}  // namespace

std::string unrecognized_option_message(std::string_view program, std::string_view option) {
  return std::string(program) + ": unrecognized option '" + std::string(option) + "'\n" +
         try_help(program);
}

std::vector<refused_command_line> refused_command_lines(std::string_view program,
                                                        std::string_view after_operand) {
  const std::string prefix = std::string(program) + ": ";
  const auto unexpected = [&](std::string_view shown) {
    return prefix + "unexpected argument '" + std::string(shown) + "'\n" +
           std::string(after_operand) + try_help(program);
  };
  const auto unrecognized = [&](std::string_view shown) {
    return unrecognized_option_message(program, shown);
  };
  const std::string too_many = prefix + "too many arguments\n" + try_help(program);
  return {
      {.name = "operand_is_refused", .arguments = {"notes.txt"}, .err = unexpected("notes.txt")},
      // The first is named.
      {.name = "operands_are_refused", .arguments = {"1", "99"}, .err = unexpected("1")},
      {.name = "unknown_option_is_refused", .arguments = {"--max"}, .err = unrecognized("--max")},
      // Only the whole word: one longer or shorter is another option.
      {.name = "option_with_more_letters_is_refused",
       .arguments = {"--helpx"},
       .err = unrecognized("--helpx")},
      {.name = "option_with_fewer_letters_is_refused",
       .arguments = {"--versio"},
       .err = unrecognized("--versio")},
      {.name = "help_with_more_is_refused",
       .arguments = {"--help", "sample.txt"},
       .err = unexpected("sample.txt")},
      {.name = "help_with_an_unknown_option_is_refused",
       .arguments = {"--help", "-x"},
       .err = unrecognized("-x")},
      // Each option once, alone, in either order.
      {.name = "help_and_version_are_refused",
       .arguments = {"--help", "--version"},
       .err = too_many},
      {.name = "version_and_help_are_refused",
       .arguments = {"--version", "--help"},
       .err = too_many},
      {.name = "help_twice_is_refused", .arguments = {"--help", "--help"}, .err = too_many},
      {.name = "version_twice_is_refused",
       .arguments = {"--version", "--version"},
       .err = too_many},
      {.name = "option_after_double_dash_is_an_operand",
       .arguments = {"--", "--help"},
       .err = unexpected("--help")},
      // Nothing in an argument reaches the terminal as a control sequence, whatever its
      // character set, nor fakes the quoting: only printable ASCII shows as it is.
      {.name = "argument_is_shown_escaped",
       .arguments = {"\x1b]0;title\x07 caf\xc3\xa9 \xff\xc2\x9b\\ "
                     "a\xe2\x80\xa8\xe2\x80\xae\x1f~\x7f foo' and 'bar"},
       .err = unexpected("\\x1b]0;title\\x07 caf\\xc3\\xa9 \\xff\\xc2\\x9b\\\\ "
                         "a\\xe2\\x80\\xa8\\xe2\\x80\\xae\\x1f~\\x7f foo\\' and \\'bar")},
      {.name = "empty_argument_is_shown_quoted", .arguments = {""}, .err = unexpected("")},
      // Each argument alone: "-" and "---" are no "--", and a second "--" is an operand.
      {.name = "dash_alone_is_an_operand", .arguments = {"-"}, .err = unexpected("-")},
      {.name = "three_dashes_are_an_unknown_option",
       .arguments = {"---"},
       .err = unrecognized("---")},
      {.name = "second_double_dash_is_an_operand",
       .arguments = {"--", "--"},
       .err = unexpected("--")},
  };
}

void expect_long_argument_cut_at_an_escape(const std::filesystem::path& program,
                                           std::string_view name, std::string_view after_operand,
                                           const std::filesystem::path& dir) {
  // A message line has MESSAGE_LINE_SIZE bytes, of which the last MESSAGE_TAIL_SIZE are
  // kept for what follows the argument: an escape is shown only if it ends before them.
  // After "NAME: unexpected argument '" (30 bytes for both programs), that leaves `room`
  // bytes for the argument: its plain bytes, then as many four-byte escapes as fit.
  constexpr std::size_t start_size = 30;
  constexpr std::size_t room = MESSAGE_LINE_SIZE - MESSAGE_TAIL_SIZE - start_size;
  for (std::size_t plain = 0; plain < 4; ++plain) {
    SCOPED_TRACE(std::to_string(plain) + " plain bytes first");
    const std::string bytes = std::string(plain, 'a') + std::string(5000, '\xe9');
    std::string escaped(plain, 'a');
    for (std::size_t i = plain; i < bytes.size(); ++i) {
      escaped += "\\xe9";
    }
    const run_result result = run_program(program, dir, {.arguments = {bytes}});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err_writes.size(), 1U);
    const std::string start = std::string(name) + ": unexpected argument '";
    const std::string end = "...'\n" + std::string(after_operand) + try_help(name);
    ASSERT_EQ(start.size(), start_size);
    ASSERT_TRUE(result.err.starts_with(start) && result.err.ends_with(end) &&
                result.err.size() >= start.size() + end.size())
        << result.err.substr(0, 40) << " ... "
        << result.err.substr(result.err.size() - std::min<std::size_t>(result.err.size(), 60));
    const std::string shown =
        result.err.substr(start.size(), result.err.size() - start.size() - end.size());
    EXPECT_EQ(shown.size(), room - (room - plain) % 4);
    EXPECT_TRUE(shown == escaped.substr(0, shown.size())) << shown.size() << " bytes shown";
  }
}
