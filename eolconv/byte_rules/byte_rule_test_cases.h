#pragma once

// Test cases only: the table of byte-rule cases that both the file conversions and every
// implementation of the rules must pass, and the rules read one byte at a time, which all
// of them must agree with. The cases that need a file's blocks are the file layer's own.

#include "byte_rules.h"

#include <ostream>
#include <string>
#include <vector>

namespace eolconv::internal {

// The byte rules, one byte at a time: the plain reading every implementation must agree with.
inline std::string plain_to_crlf(const std::string& in) {
  std::string out;
  for (const char c : in) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

inline std::string plain_to_lf(const std::string& in) {
  std::string out;
  for (const char c : in) {
    if (c != '\r') {
      out += c;
    }
  }
  return out;
}

inline std::string every_byte_value() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) {
    bytes += static_cast<char>(value);
  }
  return bytes;
}

struct rule_case {
  const char* name;
  direction way;
  std::string input;
  std::string expected;
};

inline void PrintTo(const rule_case& c, std::ostream* os) {
  *os << c.name;
}

inline std::vector<rule_case> rule_cases() {
  return {
      rule_case{.name = "dtou_crlf_lines",
                .way = direction::to_lf,
                .input = "one\r\ntwo\r\n",
                .expected = "one\ntwo\n"},
      rule_case{.name = "dtou_lone_cr_dropped",
                .way = direction::to_lf,
                .input = "a\rb",
                .expected = "ab"},
      rule_case{
          .name = "dtou_cr_cr_lf", .way = direction::to_lf, .input = "\r\r\n", .expected = "\n"},
      rule_case{.name = "dtou_lone_lf_kept",
                .way = direction::to_lf,
                .input = "a\nb\n",
                .expected = "a\nb\n"},
      rule_case{
          .name = "dtou_only_crs", .way = direction::to_lf, .input = "\r\r\r", .expected = ""},
      rule_case{.name = "dtou_empty", .way = direction::to_lf, .input = "", .expected = ""},
      rule_case{.name = "dtou_every_byte_value",
                .way = direction::to_lf,
                .input = every_byte_value(),
                .expected = plain_to_lf(every_byte_value())},
      rule_case{.name = "utod_no_final_newline",
                .way = direction::to_crlf,
                .input = "one\ntwo",
                .expected = "one\r\ntwo"},
      rule_case{.name = "utod_existing_crlf_gets_another_cr",
                .way = direction::to_crlf,
                .input = "x\r\n",
                .expected = "x\r\r\n"},
      rule_case{.name = "utod_empty_lines",
                .way = direction::to_crlf,
                .input = "\n\n",
                .expected = "\r\n\r\n"},
      // Whole vectors of nothing but LFs, whose output is twice their size.
      rule_case{.name = "utod_a_run_of_lfs",
                .way = direction::to_crlf,
                .input = std::string(300, '\n'),
                .expected =
                    [] {
                      std::string pairs;
                      for (int line = 0; line < 300; ++line) {
                        pairs += "\r\n";
                      }
                      return pairs;
                    }()},
      rule_case{.name = "utod_lone_cr_kept",
                .way = direction::to_crlf,
                .input = "a\rb",
                .expected = "a\rb"},
      rule_case{.name = "utod_empty", .way = direction::to_crlf, .input = "", .expected = ""},
      rule_case{.name = "utod_every_byte_value",
                .way = direction::to_crlf,
                .input = every_byte_value(),
                .expected = plain_to_crlf(every_byte_value())}};
}

}  // namespace eolconv::internal
