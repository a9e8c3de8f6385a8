#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// A command line that a program of this project refuses with exit status 2, touching
// nothing, and the one message, on standard error, that it must write.
struct refused_command_line {
  std::string name;
  std::vector<std::string> arguments;
  std::string err;
};

inline void PrintTo(const refused_command_line& c, std::ostream* os) {
  *os << c.name;
}

// What a program of this project says of an option it does not know, with its hint.
std::string unrecognized_option_message(std::string_view program, std::string_view option);

// The command lines both programs refuse: each takes --help or --version, alone, and
// "--", which ends the options, and nothing else. `program` names the program in its
// messages; `after_operand` is what it says after the line of an argument taken for a file.
std::vector<refused_command_line> refused_command_lines(std::string_view program,
                                                        std::string_view after_operand);

// Runs `program` in `dir` with an argument too long for a message line, after every number
// of plain bytes that leaves the cut at each alignment of the four-byte escapes, and
// expects the line to end and hint as it must, the argument shown to the exact length
// that fits.
void expect_long_argument_cut_at_an_escape(const std::filesystem::path& program,
                                           std::string_view name, std::string_view after_operand,
                                           const std::filesystem::path& dir);
