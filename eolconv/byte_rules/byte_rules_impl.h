#pragma once

// What the files of the byte-rule implementations share: each one's descriptor for the
// table in byte_rules.cpp, the portable rules the vector kernels finish a block with, and
// the way a kernel's CPU needs become both its target attribute and its run-time check.

#include "byte_rules.h"

#include <cstddef>

namespace eolconv::internal {

// Each kernel's file, byte_rules_NAME.cpp, built where the build's list of kernels names it
// (BYTE_RULE_KERNELS), defines its descriptor `byte_rule_kernel NAME_byte_rules()`, which
// the table in byte_rules.cpp declares from that list.

// The portable rules, which the vector kernels run on what is left after their last
// whole vector.
std::size_t to_crlf_portable(const char* in, std::size_t size, char* out);

// Drops the CRs of [from, end) and writes the other bytes from `out` on, which is `from`
// itself, lies before it in the same buffer, or lies apart with room for end - from bytes.
// Returns the end of what was written.
char* to_lf_into(const char* from, const char* end, char* out);

}  // namespace eolconv::internal

// A kernel's CPU needs are written once, as a list NEEDS(first, then) that applies `first`
// to the first feature and `then` to each further one, by the names GCC and Clang give
// them in a target attribute and in __builtin_cpu_supports (which wants string literals,
// so the list is a macro). The attribute, the run-time check and the descriptor's
// cpu_needs are all made from that one list, so a kernel can never be run on a CPU that
// lacks an instruction it was compiled to use.
#define BYTE_RULES_FEATURE_NAME(feature) #feature
#define BYTE_RULES_COMMA_FEATURE_NAME(feature) "," #feature
#define BYTE_RULES_CPU_HAS(feature) __builtin_cpu_supports(#feature)
#define BYTE_RULES_AND_CPU_HAS(feature) &&__builtin_cpu_supports(#feature)

// "avx2,bmi,popcnt" from NEEDS: the string for the target attribute and for cpu_needs.
#define BYTE_RULES_FEATURES(NEEDS) NEEDS(BYTE_RULES_FEATURE_NAME, BYTE_RULES_COMMA_FEATURE_NAME)

// The attribute that compiles a function for NEEDS.
#define BYTE_RULES_TARGET(NEEDS) gnu::target(BYTE_RULES_FEATURES(NEEDS))

// Whether the running CPU has every feature of NEEDS.
#define BYTE_RULES_CPU_HAS_ALL(NEEDS) (NEEDS(BYTE_RULES_CPU_HAS, BYTE_RULES_AND_CPU_HAS))
