#include "eolconv.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view help_text =
    "Usage: eolconv\n"
    "Turn the CR LF text file sample2.txt in the current directory into the LF file\n"
    "sample.txt, dropping every CR byte and copying every other byte unchanged.\n"
    "\n"
    "      --help     show this help and exit\n"
    "      --version  show the version and exit\n";

// Each message is composed first and written with one call, so that messages of processes
// sharing standard error never interleave.
void report(const std::string& message) {
  std::cerr << message;
}

int print(std::string_view text) {
  errno = 0;
  if (!(std::cout << text << std::flush)) {
    report(std::string("eolconv: stdout: ") + std::strerror(errno != 0 ? errno : EIO) + '\n');
    return 1;
  }
  return 0;
}

std::string usage_error(std::string_view argument) {
  const bool option = argument.size() > 1 && argument.front() == '-';
  return std::string("eolconv: ") + (option ? "unrecognized option '" : "unexpected argument '") +
         std::string(argument) + "'\nTry 'eolconv --help'.\n";
}

// The program takes no operands: --help and --version, alone, are all it answers to.
int answer(std::span<char* const> arguments) {
  const std::string_view first = arguments.front();
  const bool known = first == "--help" || first == "--version";
  if (known && arguments.size() == 1) {
    return print(first == "--help" ? help_text : "eolconv " PROGRAM_VERSION "\n");
  }
  report(usage_error(known ? arguments[1] : first));
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::span<char* const> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
  if (!arguments.empty()) {
    return answer(arguments);
  }
  if (const conversion_result failure = dtou()) {
    const std::string file = failure->file.empty() ? "" : failure->file + ": ";
    report("eolconv: " + file + failure->reason + '\n');
    return 1;
  }
  return 0;
}
