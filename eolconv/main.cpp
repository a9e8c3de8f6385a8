#include "eolconv.h"
#include "eolconv_internal.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace {

constexpr std::string_view help_text =
    "Usage: eolconv [OPTION]\n"
    "Turn the CR LF text file sample2.txt in the current directory into the LF file\n"
    "sample.txt, dropping every CR byte and copying every other byte unchanged.\n"
    "An existing sample.txt is overwritten; with an option, no file is touched.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n";

constexpr std::string_view version_text =
    "eolconv (eolconv-maxdemo) " PROGRAM_VERSION
    "\n"
    "Copyright (C) 2026 the eolconv-maxdemo authors.\n"
    "License MIT <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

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

  // Appends `argument` so that it shows as typed and cannot drive the terminal: valid
  // UTF-8 and printable ASCII as they are, and every control byte (C1 controls included),
  // every byte that is not valid UTF-8 and the backslash itself as \xHH or \\. An argument
  // too long for the line is cut at a character, marked by "...", leaving room for the rest.
  message& quoted(std::string_view argument) {
    constexpr std::size_t room_after = 256;
    constexpr std::size_t longest_piece = 4;  // a UTF-8 character, or an escaped byte
    *this << "'";
    while (!argument.empty()) {
      if (size_ + longest_piece > bytes_.size() - room_after) {
        *this << "...";
        break;
      }
      const std::size_t length = printable_length(argument);
      if (length == 0) {
        escape(static_cast<unsigned char>(argument.front()));
        argument.remove_prefix(1);
      } else {
        *this << argument.substr(0, length);
        argument.remove_prefix(length);
      }
    }
    return *this << "'";
  }

  void write_to_stderr() {
    if (size_ == bytes_.size()) {
      bytes_.back() = '\n';
    }
    eolconv::internal::write_all(STDERR_FILENO, bytes_.data(), size_);
  }

private:
  void escape(unsigned char byte) {
    if (byte == '\\') {
      *this << "\\\\";
      return;
    }
    constexpr std::string_view digits = "0123456789abcdef";
    const std::array<char, 4> text{'\\', 'x', digits[byte >> 4U], digits[byte & 0xFU]};
    *this << std::string_view(text.data(), text.size());
  }

  // How many bytes at the front of `text` form one printable character: 1 for printable
  // ASCII, the length of a well-formed UTF-8 sequence for a character beyond the C1
  // controls, 0 for a byte to escape.
  static std::size_t printable_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead >= 0x20 && lead < 0x7F) {
      return lead == '\\' ? 0 : 1;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07U;
    } else {
      return 0;
    }
    if (text.size() < length) {
      return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(i) & 0xC0U) != 0x80U) {
        return 0;
      }
      code = code << 6U | (byte(i) & 0x3FU);
    }
    constexpr std::array<std::uint32_t, 5> least_for_length{0, 0, 0xA0, 0x800, 0x10000};
    const bool overlong_or_c1 = code < least_for_length[length];
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong_or_c1 || surrogate || code > 0x10FFFF ? 0 : length;
  }

  std::array<char, 4096> bytes_{};
  std::size_t size_ = 0;
};

// What the command line asks for. The program takes no operands: --help or --version,
// alone, and "--", which ends the options, are all it answers to.
struct command {
  enum class action { convert, help, version, refuse } what;
  std::string_view problem{};                  // why it is refused
  std::optional<std::string_view> argument{};  // the argument concerned, if any
};

command parse(std::span<char* const> arguments) {
  command chosen{.what = command::action::convert};
  bool options_ended = false;
  for (const std::string_view argument : arguments) {
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (options_ended || argument.size() < 2 || argument.front() != '-') {
      return {
          .what = command::action::refuse, .problem = "unexpected argument ", .argument = argument};
    } else if (argument != "--help" && argument != "--version") {
      return {
          .what = command::action::refuse, .problem = "unrecognized option ", .argument = argument};
    } else if (chosen.what != command::action::convert) {
      return {.what = command::action::refuse, .problem = "too many arguments"};
    } else {
      chosen.what = argument == "--help" ? command::action::help : command::action::version;
    }
  }
  return chosen;
}

int refuse(const command& refused) {
  message line;
  line << "eolconv: " << refused.problem;
  if (refused.argument) {
    line.quoted(*refused.argument);
  }
  line << "\nTry 'eolconv --help' for more information.\n";
  line.write_to_stderr();
  return 2;
}

int print(std::string_view text) {
  if (const int error = eolconv::internal::write_all(STDOUT_FILENO, text.data(), text.size());
      error != 0) {
    message line;
    line << "eolconv: stdout: " << std::strerror(error) << "\n";
    line.write_to_stderr();
    return 1;
  }
  return 0;
}

int convert() {
  // A file size limit then fails the write with EFBIG, reported like any other write
  // error, instead of killing the process with a partial output and no word.
  std::signal(SIGXFSZ, SIG_IGN);
  if (const conversion_result failure = dtou()) {
    message line;
    line << "eolconv: ";
    if (failure->file != nullptr) {
      line << failure->file << ": ";
    }
    line << reason_text(*failure) << "\n";
    line.write_to_stderr();
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const command chosen = parse({argv + 1, static_cast<std::size_t>(argc - 1)});
  switch (chosen.what) {
    case command::action::convert:
      return convert();
    case command::action::help:
      return print(help_text);
    case command::action::version:
      return print(version_text);
    case command::action::refuse:
      break;
  }
  return refuse(chosen);
}
