#include "byte_rules.h"

#include <cstdio>
#include <string_view>

// Lists the byte-rule kernels this build holds, one a line from the least to the most
// capable: the name, the CPU features it needs as its target attribute names them (- for
// none), and whether this CPU runs it: "chosen" for the one the conversions use, "runs"
// for another it can run, "lacks" where it lacks a need. The scripts ask it rather than
// keep the kernels' needs apart from them. Not installed.
int main(int argc, char* argv[]) {
  using namespace eolconv::internal;
  constexpr const char* usage =
      "Usage: eolconv_kernels\n"
      "List the byte-rule kernels built in: name, CPU needs (- for none), and whether this\n"
      "CPU runs it (chosen, runs or lacks).\n";
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc > 1) {
    std::fputs("eolconv_kernels: takes no arguments but --help\n", stderr);
    return 2;
  }
  const byte_rule_kernel& chosen = chosen_byte_rule_kernel();
  for (const byte_rule_kernel& kernel : byte_rule_kernels()) {
    const std::string_view needs = kernel.cpu_needs;
    const char* state = &kernel == &chosen ? "chosen" : kernel.supported() ? "runs" : "lacks";
    std::printf("%s %s %s\n", kernel.name, needs.empty() ? "-" : kernel.cpu_needs, state);
  }
  return 0;
}
