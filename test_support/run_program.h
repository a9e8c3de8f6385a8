#pragma once

#include <filesystem>
#include <string>

// What a finished child process left behind.
struct run_result {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;  // everything it wrote to standard output
  std::string err;  // everything it wrote to standard error
};

// Runs `program` with no arguments in `dir`, as a user would from a shell there, and
// captures both output streams. When `stdout_path` is given, standard output goes to
// that file instead of being captured (for instance /dev/full).
run_result run_program(const std::filesystem::path& program, const std::filesystem::path& dir,
                       const std::filesystem::path& stdout_path = {});
