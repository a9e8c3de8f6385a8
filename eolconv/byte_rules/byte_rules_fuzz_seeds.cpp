// Seeds the fuzzer's corpus folder with the inputs of the rule cases, one file each, named
// by the case; a file already there is left as it is, so the corpus a run grew is kept.
// Built and run with the fuzz target by the fuzz preset.

#include "byte_rule_test_cases.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fputs("byte_rules_fuzz_seeds: takes the corpus folder\n", stderr);
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  std::error_code error;
  std::filesystem::create_directories(corpus, error);
  if (error) {
    std::fprintf(stderr, "byte_rules_fuzz_seeds: %s: %s\n", argv[1], error.message().c_str());
    return 1;
  }
  for (const eolconv::internal::rule_case& c : eolconv::internal::rule_cases()) {
    const std::filesystem::path seed = corpus / (std::string("seed-") + c.name);
    if (std::filesystem::exists(seed, error)) {
      continue;
    }
    std::ofstream file(seed, std::ios::binary);
    file.write(c.input.data(), static_cast<std::streamsize>(c.input.size()));
    if (!file.flush()) {
      std::fprintf(stderr, "byte_rules_fuzz_seeds: %s: cannot write\n", seed.c_str());
      return 1;
    }
  }
  return 0;
}
