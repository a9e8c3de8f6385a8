#include "fuse_view.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The daemon this build made, or nullptr where it made none.
const char* fuse_view_program() {
#if defined(FUSE_VIEW_PROGRAM)
  return FUSE_VIEW_PROGRAM;
#else
  return nullptr;
#endif
}

const char* mode_argument(fuse_view_mode mode) {
  switch (mode) {
    case fuse_view_mode::honest:
      return "honest";
    case fuse_view_mode::fixed_times:
      return "fixed-times";
    case fuse_view_mode::cached:
      return "cached";
    case fuse_view_mode::size_zero:
      return "size-zero";
  }
  return "";
}

// posix_spawn's list of what to do to the child's descriptors, destroyed with it.
class spawn_actions {
public:
  spawn_actions() { posix_spawn_file_actions_init(&actions_); }
  ~spawn_actions() { posix_spawn_file_actions_destroy(&actions_); }
  spawn_actions(const spawn_actions&) = delete;
  spawn_actions& operator=(const spawn_actions&) = delete;
  spawn_actions(spawn_actions&&) = delete;
  spawn_actions& operator=(spawn_actions&&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
};

std::string read_to_end(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  while (true) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Runs the daemon and waits for the command to return, which it does once the view is
// mounted or has failed to be; what it said on standard error, and its wait status.
std::pair<std::string, int> run_daemon(std::vector<char*>& argv) {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    return {std::string("pipe2: ") + std::strerror(errno), -1};
  }
  unique_fd message_reader(ends[0]);
  unique_fd message_writer(ends[1]);
  spawn_actions actions;
  // Standard error alone is kept, to say why a mount failed. No other descriptor of the
  // test goes along: one open within another view would keep that view from ending.
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), message_writer.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  pid_t pid = 0;
  if (const int error = posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
      error != 0) {
    return {std::string("posix_spawn: ") + std::strerror(error), -1};
  }
  message_writer.reset();
  // The pipe ends when the command has returned and the daemon in the background has
  // given standard error up for /dev/null.
  std::string messages = read_to_end(message_reader.get());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {std::move(messages), status};
}

}  // namespace

std::string mount_fuse_view(fuse_view_mode mode, const fs::path& source,
                            const fs::path& mount_point) {
  const char* program = fuse_view_program();
  if (program == nullptr) {
    return "the FUSE view daemon was not built (it needs libfuse3-dev, and a native build)";
  }
  if (geteuid() != 0) {
    return "mounting a FUSE view needs root";
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::string("no FUSE here: /dev/fuse: ") + std::strerror(errno);
  }
  std::string source_argument = source.string();
  std::string mount_point_argument = mount_point.string();
  std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>(mode_argument(mode)),
                          source_argument.data(), mount_point_argument.data(), nullptr};
  auto [messages, status] = run_daemon(argv);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  while (!messages.empty() && messages.back() == '\n') {
    messages.pop_back();
  }
  return "no FUSE view of " + source.string() + " could be mounted at " + mount_point.string() +
         ": " + (messages.empty() ? "the daemon failed, saying nothing" : messages);
}

void unmount_fuse_view(const fs::path& mount_point) {
  // Fails where nothing is mounted, which is no concern here.
  umount2(mount_point.c_str(), MNT_DETACH);
  // The daemon holds a lock on the folder beneath the mount until it ends.
  const unique_fd beneath(open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (beneath.get() < 0) {
    return;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (flock(beneath.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ADD_FAILURE() << "flock " << mount_point << ": " << std::strerror(errno);
      return;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the FUSE view daemon of " << mount_point
                    << " has not ended 30 s after the unmount (is a file in the view still open?)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
