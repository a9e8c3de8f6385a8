// eolconv's entry: what sets it apart from maxdemo's, then the entry both share.
#include "eolconv.h"

#include <csignal>
#include <string_view>

#define PROGRAM_NAME "eolconv"

namespace {

constexpr std::string_view help_text =
    "Usage: eolconv [OPTION]\n"
    "Turn the CR LF text file sample2.txt in the current directory into the LF file\n"
    "sample.txt, dropping every CR byte and copying every other byte unchanged.\n"
    "An existing sample.txt is overwritten; with an option, no file is touched.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status:\n"
    " 0  if sample.txt was written,\n"
    " 1  if the conversion failed (the reason is on standard error),\n"
    " 2  if the command line was wrong.\n"
    "\n"
    "Full documentation: man eolconv\n";

// What a refusal says after the line of an argument taken for a file.
constexpr std::string_view operand_note =
    "eolconv takes no file names: it converts sample2.txt in the current directory.\n";

// The shared entry's, below.
int report_failure(const char* file, std::string_view reason, std::string_view note);

int run() {
  // A file size limit then fails the write with EFBIG, reported like any other write
  // error, instead of killing the process with a partial output and no word.
  std::signal(SIGXFSZ, SIG_IGN);
  if (const conversion_failure failure = dtou()) {
    return report_failure(failure->file, reason_text(*failure), incomplete_note(*failure));
  }
  return 0;
}

}  // namespace

// --- shared entry: begin ---
// The entry both programs share: from the begin mark to the end mark, eolconv/main.cpp and
// maxdemo/main.cpp hold the same bytes, which CI compares, since the programs share no code
// by design. Above the begin mark each file defines what sets its program apart:
// PROGRAM_NAME, help_text, operand_note, and run(), which does the program's work.

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace {

constexpr std::string_view program_name = PROGRAM_NAME;

constexpr std::string_view version_text =
    PROGRAM_NAME " (eolconv-maxdemo) " PROGRAM_VERSION
                 "\n"
                 "Copyright (C) 2026 the eolconv-maxdemo authors.\n"
                 "License MIT <https://opensource.org/licenses/MIT>.\n"
                 "This is free software: you are free to change and redistribute it.\n"
                 "There is NO WARRANTY, to the extent permitted by law.\n";

// The size of a message line, and how much of it a quoted argument leaves for what follows
// it. The build sets both (CMakeLists.txt), for the tests of a cut line too.
constexpr std::size_t message_size = MESSAGE_LINE_SIZE;
constexpr std::size_t room_after_argument = MESSAGE_TAIL_SIZE;

// Writes all of `text`, carrying on after interrupted and short writes. Returns 0, or the
// errno value of the failed write (EIO for a write that moves nothing).
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno != EINTR) {
      return errno;
    }
    // A write that moves nothing would be retried for ever.
    if (put == 0) {
      return EIO;
    }
    text.remove_prefix(put < 0 ? 0 : static_cast<std::size_t>(put));
  }
  return 0;
}

// One line for standard error, composed in fixed storage and written with one call: the
// messages of processes sharing standard error never interleave, and a message can still
// be had when memory cannot. What does not fit is cut, the line end kept.
class message {
public:
  message& operator<<(std::string_view text) {
    const std::size_t taken = std::min(text.size(), bytes_.size() - size_);
    std::copy_n(text.begin(), taken, bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += taken;
    return *this;
  }

  // Appends `argument` quoted, so that it shows as typed and cannot drive the terminal,
  // whatever its character set: printable ASCII as it is, the backslash and the quote as
  // \\ and \', every other byte as \xHH. An argument too long for the line is cut, marked
  // by "...", leaving room for the rest.
  message& quoted(std::string_view argument) {
    constexpr std::size_t longest_piece = 4;  // an escaped byte
    *this << "'";
    for (const char byte : argument) {
      if (size_ + longest_piece > bytes_.size() - room_after_argument) {
        *this << "...";
        break;
      }
      escape(static_cast<unsigned char>(byte));
    }
    return *this << "'";
  }

  void write_to_stderr() {
    if (size_ == bytes_.size()) {
      bytes_.back() = '\n';
    }
    // Nothing is left to tell of a message that cannot be written.
    static_cast<void>(write_all(STDERR_FILENO, {bytes_.data(), size_}));
  }

private:
  void escape(unsigned char byte) {
    if (byte == '\\' || byte == '\'') {
      const std::array<char, 2> text{'\\', static_cast<char>(byte)};
      *this << std::string_view(text.data(), text.size());
    } else if (byte >= 0x20 && byte < 0x7F) {
      const char text = static_cast<char>(byte);
      *this << std::string_view(&text, 1);
    } else {
      constexpr std::string_view digits = "0123456789abcdef";
      const std::array<char, 4> text{'\\', 'x', digits[byte >> 4U], digits[byte & 0xFU]};
      *this << std::string_view(text.data(), text.size());
    }
  }

  std::array<char, message_size> bytes_{};
  std::size_t size_ = 0;
};

// What the command line asks for. The program takes no operands: --help or --version,
// alone, and "--", which ends the options, are all it answers to.
struct command {
  enum class action { run, help, version, refuse } what;
  std::string_view problem{};                  // why it is refused
  std::optional<std::string_view> argument{};  // the argument concerned, if any
  bool operand = false;                        // whether that argument was taken for a file
};

command parse(std::span<char* const> arguments) {
  command chosen{.what = command::action::run};
  bool options_ended = false;
  for (const std::string_view argument : arguments) {
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (options_ended || argument.size() < 2 || argument.front() != '-') {
      return {.what = command::action::refuse,
              .problem = "unexpected argument ",
              .argument = argument,
              .operand = true};
    } else if (argument != "--help" && argument != "--version") {
      return {
          .what = command::action::refuse, .problem = "unrecognized option ", .argument = argument};
    } else if (chosen.what != command::action::run) {
      return {.what = command::action::refuse, .problem = "too many arguments"};
    } else {
      chosen.what = argument == "--help" ? command::action::help : command::action::version;
    }
  }
  return chosen;
}

int refuse(const command& refused) {
  message line;
  line << program_name << ": " << refused.problem;
  if (refused.argument) {
    line.quoted(*refused.argument);
  }
  line << "\n";
  if (refused.operand) {
    line << operand_note;
  }
  line << "Try '" << program_name << " --help' for more information.\n";
  line.write_to_stderr();
  return 2;
}

// Reports a failure in one line, "NAME: FILE: REASON" (no FILE for nullptr), the reason
// followed by `note` where there is one, and returns the exit status that says so.
int report_failure(const char* file, std::string_view reason, std::string_view note) {
  message line;
  line << program_name << ": ";
  if (file != nullptr) {
    line << file << ": ";
  }
  line << reason << note << "\n";
  line.write_to_stderr();
  return 1;
}

int print(std::string_view text) {
  if (const int error = write_all(STDOUT_FILENO, text); error != 0) {
    return report_failure("stdout", std::strerror(error), "");
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // An empty argument vector, which execve allows on older kernels, holds no arguments.
  const std::span<char* const> words(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
  const command chosen = parse(words.subspan(words.empty() ? 0 : 1));
  switch (chosen.what) {
    case command::action::run:
      return run();
    case command::action::help:
      return print(help_text);
    case command::action::version:
      return print(version_text);
    case command::action::refuse:
      break;
  }
  return refuse(chosen);
}
// --- shared entry: end ---
