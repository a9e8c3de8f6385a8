// Feeds the same bytes to both rules of every kernel this CPU can run and stops at the
// first that differs from the rules read one byte at a time. Built by the fuzz preset.

#include "byte_rule_test_cases.h"
#include "byte_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace eolconv::internal;

[[noreturn]] void report_difference(const char* kernel, const char* rule) {
  std::fprintf(stderr, "%s %s differs from the plain rule\n", kernel, rule);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string without_cr = plain_to_lf(input);
  const std::string with_cr = plain_to_crlf(input);
  for (const byte_rule_kernel& kernel : byte_rule_kernels()) {
    if (!kernel.supported()) {
      continue;
    }
    // Buffers of exactly the contract's size, so that AddressSanitizer sees any overrun:
    // libFuzzer's own input, not a string's, which has a terminator beyond its end.
    std::vector<char> block(input.begin(), input.end());
    block.resize(kernel.to_lf(block.data(), block.size(), block.data()));
    if (std::string(block.begin(), block.end()) != without_cr) {
      report_difference(kernel.name, "to_lf in place");
    }
    std::vector<char> apart(size);
    apart.resize(kernel.to_lf(reinterpret_cast<const char*>(data), size, apart.data()));
    if (std::string(apart.begin(), apart.end()) != without_cr) {
      report_difference(kernel.name, "to_lf");
    }
    std::vector<char> out(2 * size);
    out.resize(kernel.to_crlf(reinterpret_cast<const char*>(data), size, out.data()));
    if (std::string(out.begin(), out.end()) != with_cr) {
      report_difference(kernel.name, "to_crlf");
    }
  }
  return 0;
}
