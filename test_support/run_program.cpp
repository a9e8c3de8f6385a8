/*
 * Runs a program as a child process and collects how it ended, its standard output, and its
 * standard error both whole and write by write. Arguments, environment and any copies for another
 * user are prepared before the fork, because the child may allocate nothing; it only sets up its
 * descriptors, limits and identity, then calls exec. The parent waits up to a time limit and reads
 * the output once the child has ended. The remaining functions tell a test beforehand whether a
 * run can work in its surroundings, and which descriptor number to expect.
 */
#include "run_program.h"

#include "io_faults.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

struct file_closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// A file rather than a pipe: nothing reads until the child has ended, and a full pipe would block
// it.
unique_file anonymous_file() {
  unique_file file(std::tmpfile());
  // The child has it as standard output only, and no other descriptor beyond 0 to 2.
  if (!file || fcntl(fileno(file.get()), F_SETFD, FD_CLOEXEC) != 0) {
    throw std::runtime_error("tmpfile failed");
  }
  return file;
}

std::string contents(std::FILE* file) {
  std::string text;
  // The child writes through the same open file, offset included, so the position stands at the
  // end of its output.
  std::rewind(file);
  // `c` stays an int so that a byte 0xFF, read as 255, is not taken for EOF.
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    text.push_back(static_cast<char>(c));
  }
  return text;
}

bool same_name(std::string_view entry, std::string_view other) {
  const std::size_t equals = entry.find('=');
  // The comparison takes in the equals sign: for PATH=/bin it covers the five characters "PATH=",
  // which PATHS=/bin does not match. An entry without the sign matches nothing.
  return equals != std::string_view::npos &&
         other.substr(0, equals + 1) == entry.substr(0, equals + 1);
}

// This process's environment with the entries of `extra` set on top, as execve takes it.
std::vector<char*> child_environment(const std::vector<std::string>& extra) {
  // The pointers are borrowed from environ and from `extra`, so neither may change before the
  // child has called exec. An inherited entry is dropped, not merely followed by the new one,
  // since a lookup commonly stops at the first match.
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

// The program's name and arguments, as execve takes them, behind the emulator if any.
std::vector<char*> child_arguments(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
#if defined(PROGRAM_EMULATOR)
  // exec_child() executes argv[0], so the emulator is what starts, with the program as its first
  // argument.
  argv.push_back(const_cast<char*>(PROGRAM_EMULATOR));
#endif
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// Closes the descriptor it holds when it goes out of scope.
struct descriptor_closer {
  explicit descriptor_closer(int descriptor) : fd(descriptor) {}
  descriptor_closer(const descriptor_closer&) = delete;
  descriptor_closer& operator=(const descriptor_closer&) = delete;
  descriptor_closer(descriptor_closer&&) = delete;
  descriptor_closer& operator=(descriptor_closer&&) = delete;
  ~descriptor_closer() { close(fd); }
  int fd;
};

// A packet socket keeps the boundaries of the child's writes, so each one can be seen.
std::array<int, 2> packet_socket_pair() {
  std::array<int, 2> ends{};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return ends;
}

std::vector<std::string> received_packets(int fd) {
  std::vector<std::string> packets;
  std::array<char, 65536> buffer{};
  while (true) {
    // Must not wait: run_program() still holds the writing end open, so a blocking call would
    // never see the end of the stream. Writes of "a" and "bc" come back as two strings.
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) {
      return packets;
    }
    packets.emplace_back(buffer.data(), static_cast<std::size_t>(got));
  }
}

bool set_limit(int resource, std::size_t bytes) {
  const rlimit limit{.rlim_cur = bytes, .rlim_max = bytes};
  // A limit of 0 stands for none and counts as success. Soft and hard limit are set alike, so an
  // unprivileged program cannot raise it again.
  return bytes == 0 || setrlimit(resource, &limit) == 0;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(char* const* argv, const char* dir, int out_fd, int err_fd,
                             char* const* environment, const run_options& options) {
  // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 survive exec while the
  // originals are closed by it. A failed step ends in 127, the status a shell gives for a command
  // not found, and through _exit, which skips the exit handlers and stdio buffers inherited from
  // the parent.
  if (chdir(dir) != 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) {
    _exit(127);
  }
  // The program starts with standard input, output and error only, as from a shell, so
  // that the descriptors it opens are numbered from 3; whatever else this process holds
  // is closed at exec.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // Comes after the dup2 calls, which would otherwise open a closed 1 or 2 again.
  for (const int fd : options.closed_descriptors) {
    close(fd);
  }
  if (!set_limit(RLIMIT_AS, options.address_space_limit) ||
      !set_limit(RLIMIT_FSIZE, options.file_size_limit)) {
    _exit(127);
  }
  // User 0 means no change. The groups go first, because the right to change them is lost with the
  // user. With user 1000 and real_user 1001, the group becomes 1000, the real user 1001, and the
  // effective and saved user 1000, as in a set-user-ID program.
  if (options.user != 0) {
    const unsigned int group = options.group.value_or(options.user);
    const unsigned int real_user = options.real_user.value_or(options.user);
    if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
        setresuid(real_user, options.user, options.user) != 0) {
      _exit(127);
    }
  }
  execve(argv[0], argv, environment);
  _exit(127);
}

// A folder that any user may enter, holding copies of a program and of the library of
// faults, for a child run as another user; removed with them when it goes out of scope.
class copies_for_another_user {
public:
  // Changes `environment` in place, so it has to run before child_environment() takes pointers
  // into those strings.
  copies_for_another_user(const std::filesystem::path& program,
                          std::vector<std::string>& environment) {
    const std::string preload_of_faults = io_faults_preload();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "eolconv-maxdemo-program-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    folder_ = pattern;
    // mkdtemp makes the folder accessible to its owner alone.
    std::filesystem::permissions(
        folder_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                     std::filesystem::perms::others_exec);
    program_ = copy(program);
    for (std::string& entry : environment) {
      // Only the exact entry of io_faults_preload() is redirected to a copy; a preload of anything
      // else stays as it is.
      if (entry == preload_of_faults) {
        entry = "LD_PRELOAD=" + copy(IO_FAULTS_LIBRARY).string();
      }
    }
  }
  ~copies_for_another_user() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder_, ignored);
  }
  copies_for_another_user(const copies_for_another_user&) = delete;
  copies_for_another_user& operator=(const copies_for_another_user&) = delete;
  copies_for_another_user(copies_for_another_user&&) = delete;
  copies_for_another_user& operator=(copies_for_another_user&&) = delete;

  [[nodiscard]] const std::filesystem::path& program() const { return program_; }

private:
  [[nodiscard]] std::filesystem::path copy(const std::filesystem::path& file) const {
    std::filesystem::path copied = folder_ / file.filename();
    std::filesystem::copy_file(file, copied);
    std::filesystem::permissions(
        copied, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                    std::filesystem::perms::others_exec);
    return copied;
  }

  std::filesystem::path folder_;
  std::filesystem::path program_;
};

// Waits for the child to end, for at most `limit`; kills it, and fails the test, when it
// does not.
int wait_for(pid_t pid, std::chrono::seconds limit, const std::filesystem::path& program) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  const auto pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int wait_status = 0;
  while (true) {
    // Asked before the clock is looked at, so a child that has already ended is not reported as
    // too slow, even if the limit has passed.
    const pid_t ended = waitpid(pid, &wait_status, WNOHANG);
    if (ended == pid) {
      break;
    }
    if (ended < 0 && errno != EINTR) {
      throw std::runtime_error("waitpid failed");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << program << " did not end within " << limit.count() << " s: killed";
      // Reaps the killed child, so that no zombie remains and wait_status holds how it ended.
      waitpid(pid, &wait_status, 0);
      break;
    }
    // A descriptor for the process becomes readable when it ends; without one (an older
    // kernel, an emulator), the wait is a poll every millisecond.
    if (pidfd >= 0) {
      pollfd ends{.fd = pidfd, .events = POLLIN, .revents = 0};
      // The result does not matter: whether the child ended, the time ran out or a signal came in,
      // the next round finds out.
      poll(&ends, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (pidfd >= 0) {
    close(pidfd);
  }
  return wait_status;
}

}  // namespace

bool runs_under_emulator() {
#if defined(PROGRAM_EMULATOR)
  return true;
#else
  return false;
#endif
}

// Gives the reason to skip, or nullptr where there is none. It does not check whether an emulator
// is in use; runs_under_emulator() tells that.
const char* why_not_under_an_emulator(const run_options& options) {
  if (std::any_of(options.environment.begin(), options.environment.end(),
                  [](const std::string& entry) { return entry.starts_with("LD_PRELOAD="); })) {
    return "a library preloaded for the target would be loaded into the emulator";
  }
  if (options.address_space_limit != 0) {
    return "the limit on the address space would apply to the emulator, which reserves far more";
  }
  return nullptr;
}

const char* why_not_under_the_sanitizer(const run_options& options) {
#if defined(__SANITIZE_ADDRESS__)
  // Without a real_user, exec_child() uses `user` for both, so the process does not count as
  // set-user-ID.
  if (options.real_user && *options.real_user != options.user) {
    return "AddressSanitizer's leak check cannot trace a set-user-ID process";
  }
#else
  static_cast<void>(options);
#endif
  return nullptr;
}

bool others_can_enter(const std::filesystem::path& dir) {
  std::error_code error;
  // Links are resolved first, so that the walk upwards meets the real parents. For /tmp/a it
  // checks /tmp/a, /tmp and /, and a single folder without search permission for others gives
  // false.
  std::filesystem::path folder = std::filesystem::canonical(dir, error);
  if (error) {
    return false;
  }
  while (true) {
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
      return false;
    }
    if (folder == folder.root_path()) {
      return true;
    }
    folder = folder.parent_path();
  }
}

int first_descriptor_opened(const run_options& options) {
  // The system hands out the lowest free number, and exec_child() leaves 0 to 2 open unless told
  // otherwise. Closing 2 and 0 gives 0; closing only 5 still gives 3; negative numbers are
  // ignored.
  int lowest = 3;
  for (const int fd : options.closed_descriptors) {
    lowest = fd >= 0 ? std::min(lowest, fd) : lowest;
  }
  return lowest;
}

run_result run_program(const std::filesystem::path& program, const std::filesystem::path& dir,
                       const run_options& options) {
  const std::filesystem::path& stdout_path = options.stdout_path;
  std::vector<std::string> environment_entries = options.environment;
  // Declared out here so that the copies outlive the child and are removed when this function
  // returns.
  std::optional<copies_for_another_user> copies;
  if (options.user != 0) {
    copies.emplace(program, environment_entries);
  }
  const std::vector<char*> argv =
      child_arguments(copies ? copies->program() : program, options.arguments);
  const std::vector<char*> environment = child_environment(environment_entries);
  const unique_file out = anonymous_file();
  const std::array<int, 2> err_ends = packet_socket_pair();
  const descriptor_closer err_reader{err_ends[0]};
  const descriptor_closer err_writer{err_ends[1]};
  int out_fd = fileno(out.get());
  if (!stdout_path.empty()) {
    // Opened without O_CREAT or O_TRUNC: the path must exist, and its contents are not cut. The
    // anonymous file then stays empty, and so does result.out.
    out_fd = open(stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out_fd < 0) {
      throw std::runtime_error("cannot open " + stdout_path.string());
    }
  }

  const pid_t pid = fork();
  if (pid == 0) {
    exec_child(argv.data(), dir.c_str(), out_fd, err_writer.fd, environment.data(), options);
  }
  // Only a descriptor opened above is closed here; the anonymous file's own belongs to `out`,
  // which is still to be read.
  if (!stdout_path.empty()) {
    close(out_fd);
  }
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }

  const int wait_status = wait_for(pid, options.time_limit, program);
  run_result result;
  // An exit with 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and signal 9.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  result.out = contents(out.get());
  result.err_writes = received_packets(err_reader.fd);
  for (const std::string& write : result.err_writes) {
    result.err += write;
  }
  return result;
}
