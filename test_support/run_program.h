#pragma once

#include <filesystem>
#include <string>
#include <vector>

// What a finished child process left behind.
struct run_result {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;  // everything it wrote to standard output
  std::string err;  // everything it wrote to standard error
};

struct run_options {
  // Where standard output goes instead of being captured (for instance /dev/full).
  std::filesystem::path stdout_path;
  // "NAME=value" entries set for the child on top of this process's environment.
  std::vector<std::string> environment;
};

// Runs `program` with no arguments in `dir`, as a user would from a shell there, and
// captures both output streams.
run_result run_program(const std::filesystem::path& program, const std::filesystem::path& dir,
                       const run_options& options = {});
