// Run on the build machine when the bare-metal test's image is made: prints the names of
// the kernels this CPU runs, by the kernels' own checks, so that the test, which gets them
// on its boot command line, leaves them to the native tests and runs under the emulator
// only the kernels this machine lacks.

#include "byte_rules.h"

#include <cstdio>

int main() {
  const char* separator = "";
  for (const eolconv::internal::byte_rule_kernel& kernel : eolconv::internal::byte_rule_kernels()) {
    if (kernel.supported()) {
      std::printf("%s%s", separator, kernel.name);
      separator = " ";
    }
  }
  std::printf("\n");
  return 0;
}
