#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What a finished child process left behind.
struct run_result {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;  // everything it wrote to standard output
  std::string err;  // everything it wrote to standard error
  // What each of its writes to standard error held, in order: a message written in pieces
  // shows as several.
  std::vector<std::string> err_writes;
};

struct run_options {
  // The arguments after the program's name.
  std::vector<std::string> arguments{};
  // Where standard output goes instead of being captured (for instance /dev/full).
  std::filesystem::path stdout_path{};
  // "NAME=value" entries set for the child on top of this process's environment.
  std::vector<std::string> environment{};
  // The most address space the child may have, in bytes (RLIMIT_AS); 0 for no limit.
  std::size_t address_space_limit = 0;
  // The largest file the child may write, in bytes (RLIMIT_FSIZE); 0 for no limit.
  std::size_t file_size_limit = 0;
  // Descriptors the child starts with closed, such as 0 or 1 (`program <&-`, `>&-`).
  std::vector<int> closed_descriptors{};
  // The user and group the child runs as, when not 0: root can make it a user without
  // privileges. It then runs a copy of the program (and of the library of faults) in a
  // folder of its own that any user may enter, since the build's folder may be closed to
  // others; the folder the child runs in must be open to it (see others_can_enter).
  unsigned int user = 0;
  // With `user`: the group it runs as, where that is not the number of the user.
  std::optional<unsigned int> group{};
  // With `user`: its real user, where that is not `user`, which is then its effective user
  // only, as for a set-user-ID program that `real_user` started.
  std::optional<unsigned int> real_user{};
  // How long the child may run before it is killed and the test fails: a hang then ends
  // the test soon, with its name, instead of at ctest's limit.
  std::chrono::seconds time_limit{30};
};

// The library of faults is preloaded through io_faults_environment() (io_faults.h).

// Whether programs are run under an emulator, as in a cross-build. There a library
// preloaded for the program, a limit on its address space or its view of /proc would
// apply to the emulator as well, so tests that rely on them cannot run.
bool runs_under_emulator();

// Why a run with `options` cannot test the program under an emulator (it preloads a
// library, or limits the address space), or nullptr where it can.
const char* why_not_under_an_emulator(const run_options& options);

// Why a run with `options` cannot work where the program is built with AddressSanitizer, as
// this process is, or nullptr where it can: the leak check at the program's exit cannot
// trace a process whose effective user is not its real one, nor read the options that would
// turn it off (the process's /proc/self/environ is closed to it).
const char* why_not_under_the_sanitizer(const run_options& options);

// Whether a user other than the owner may reach `dir`: every folder on its path lets
// others search it. Where it does not, a test that runs the program as another user
// there cannot work.
bool others_can_enter(const std::filesystem::path& dir);

// The lowest descriptor that a program run by run_program gets from its first open: it
// starts with standard input, output and error only, less those closed by the options.
int first_descriptor_opened(const run_options& options = {});

// Runs `program` in `dir`, as a user would from a shell there (under the emulator where
// there is one), and captures both output streams. The child's writes to standard error should stay
// small (a few KiB), since they are collected only once it has ended.
run_result run_program(const std::filesystem::path& program, const std::filesystem::path& dir,
                       const run_options& options = {});
