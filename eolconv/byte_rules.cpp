// The table of byte-rule implementations and the one-time choice between them; each
// implementation is in its own file, byte_rules_NAME.cpp.

#include "byte_rules.h"

#include "byte_rules_impl.h"

#include <algorithm>
#include <array>

namespace eolconv::internal {

// Both conversions reach their kernel the same way: the first call builds the table, searches it
// and keeps the result, and later calls only go through its function pointers. Table order is the
// preference order, so a new kernel's position decides when it wins.
std::span<const byte_rule_kernel> byte_rule_kernels() {
  // Static because the returned span and the cached choice refer to these elements after the
  // return; the array's length follows from the kernels compiled in.
  static const std::array kernels {
    portable_byte_rules(),
#if defined(BYTE_RULES_WITH_AVX2)
        avx2_byte_rules(),
#endif
#if defined(BYTE_RULES_WITH_AVX512_VBMI2)
        avx512_vbmi2_byte_rules(),
#endif
#if defined(BYTE_RULES_WITH_NEON)
        neon_byte_rules(),
#endif
  };
  return kernels;
}

const byte_rule_kernel& choose_byte_rule_kernel(std::span<const byte_rule_kernel> kernels) {
  // Searching backwards finds the most demanding match first: with portable, avx2 and avx512_vbmi2
  // listed and only the last unsupported, avx2 is returned. The unchecked dereference relies on
  // the first entry being supported.
  return *std::find_if(kernels.rbegin(), kernels.rend(),
                       [](const byte_rule_kernel& kernel) { return kernel.supported(); });
}

const byte_rule_kernel& chosen_byte_rule_kernel() {
  // Initialised once even when threads race here; it binds to the table's own element, not a copy.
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
