// The table of byte-rule implementations and the one-time choice between them; each
// implementation is in its own file, byte_rules_NAME.cpp.

#include "byte_rules.h"

#include "byte_rule_kernel_list.h"
#include "byte_rules_impl.h"

#include <algorithm>
#include <array>

namespace eolconv::internal {

// One list macro is expanded twice, to declare a factory per kernel and to call each for the
// table; the two rules then forward to a single kernel picked on first use.
#define BYTE_RULES_DECLARE_KERNEL(name) byte_rule_kernel name##_byte_rules();
BYTE_RULE_KERNEL_LIST(BYTE_RULES_DECLARE_KERNEL)
#undef BYTE_RULES_DECLARE_KERNEL

std::span<const byte_rule_kernel> byte_rule_kernels() {
#define BYTE_RULES_TABLE_ENTRY(name) name##_byte_rules(),
  // Static, so the returned span and references into it stay valid after the call; each entry's
  // trailing comma is legal in the braces.
  static const std::array kernels{BYTE_RULE_KERNEL_LIST(BYTE_RULES_TABLE_ENTRY)};
#undef BYTE_RULES_TABLE_ENTRY
  return kernels;
}

const byte_rule_kernel& choose_byte_rule_kernel(std::span<const byte_rule_kernel> kernels) {
  // Searching backwards makes list order the preference: with {portable, avx2} and no AVX2, the
  // search passes avx2 and stops at portable.
  return *std::find_if(kernels.rbegin(), kernels.rend(),
                       [](const byte_rule_kernel& kernel) { return kernel.supported(); });
}

const byte_rule_kernel& chosen_byte_rule_kernel() {
  static const byte_rule_kernel& chosen = choose_byte_rule_kernel(byte_rule_kernels());
  return chosen;
}

std::size_t to_crlf(const char* in, std::size_t size, char* out) {
  return chosen_byte_rule_kernel().to_crlf(in, size, out);
}

std::size_t to_lf(const char* in, std::size_t size, char* out) {
  return chosen_byte_rule_kernel().to_lf(in, size, out);
}

}  // namespace eolconv::internal
