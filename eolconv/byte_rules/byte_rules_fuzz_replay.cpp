// Runs the fuzz target's check on every file of the folders or files it is given, the
// fuzzer's corpus above all, without libFuzzer: so that the kernels of a build that cannot
// fuzz, as the aarch64 one under qemu-user, meet the inputs the fuzzer found on another.
// A kernel that differs from the plain rules stops it, as in the fuzzer. Not installed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Runs the check on the file at `path`; false, with a message, where it cannot be read.
bool replay(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  if (file.bad() || !file.is_open()) {
    std::fprintf(stderr, "byte_rules_fuzz_replay: %s: cannot read\n", path.c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fputs("Usage: byte_rules_fuzz_replay CORPUS_DIR_OR_FILE...\n", stderr);
    return 2;
  }
  std::size_t inputs = 0;
  for (int arg = 1; arg < argc; ++arg) {
    const std::filesystem::path given = argv[arg];
    std::error_code error;
    if (!std::filesystem::is_directory(given, error)) {
      if (!replay(given)) {
        return 1;
      }
      ++inputs;
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(given, error)) {
      if (entry.is_regular_file(error)) {
        if (!replay(entry.path())) {
          return 1;
        }
        ++inputs;
      }
    }
    if (error) {
      std::fprintf(stderr, "byte_rules_fuzz_replay: %s: %s\n", argv[arg], error.message().c_str());
      return 1;
    }
  }
  std::printf(
      "byte_rules_fuzz_replay: %zu inputs, every kernel this CPU runs agrees with the plain "
      "rules\n",
      inputs);
  return 0;
}
