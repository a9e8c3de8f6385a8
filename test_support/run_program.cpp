#include "run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace {

struct file_closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

unique_file anonymous_file() {
  unique_file file(std::tmpfile());
  if (!file) {
    throw std::runtime_error("tmpfile failed");
  }
  return file;
}

std::string contents(std::FILE* file) {
  std::string text;
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    text.push_back(static_cast<char>(c));
  }
  return text;
}

bool same_name(std::string_view entry, std::string_view other) {
  const std::size_t equals = entry.find('=');
  return equals != std::string_view::npos &&
         other.substr(0, equals + 1) == entry.substr(0, equals + 1);
}

// This process's environment with the entries of `extra` set on top, as execve takes it.
std::vector<char*> child_environment(const std::vector<std::string>& extra) {
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& mine) {
      return same_name(mine, *entry);
    });
    if (!replaced) {
      entries.push_back(*entry);
    }
  }
  for (const std::string& entry : extra) {
    entries.push_back(const_cast<char*>(entry.c_str()));
  }
  entries.push_back(nullptr);
  return entries;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* program, const char* dir, int out_fd, int err_fd,
                             char* const* environment) {
  if (chdir(dir) != 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) {
    _exit(127);
  }
  char* const argv[] = {const_cast<char*>(program), nullptr};
  execve(program, argv, environment);
  _exit(127);
}

}  // namespace

run_result run_program(const std::filesystem::path& program, const std::filesystem::path& dir,
                       const run_options& options) {
  const std::filesystem::path& stdout_path = options.stdout_path;
  const std::vector<char*> environment = child_environment(options.environment);
  const unique_file out = anonymous_file();
  const unique_file err = anonymous_file();
  int out_fd = fileno(out.get());
  if (!stdout_path.empty()) {
    out_fd = open(stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out_fd < 0) {
      throw std::runtime_error("cannot open " + stdout_path.string());
    }
  }

  const pid_t pid = fork();
  if (pid == 0) {
    exec_child(program.c_str(), dir.c_str(), out_fd, fileno(err.get()), environment.data());
  }
  if (!stdout_path.empty()) {
    close(out_fd);
  }
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }

  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) != pid) {
    throw std::runtime_error("waitpid failed");
  }
  run_result result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.out = contents(out.get());
  result.err = contents(err.get());
  return result;
}
