/*
 * Makes and undoes mounts through the kernel's mount calls, loop device ioctls and outside
 * commands. The functions that mount or attach check for root first and report a refusal as text,
 * an empty string meaning success. An image passes through most of the others: it is written,
 * formatted by a command, attached to a loop device and mounted, and it is undone in the reverse
 * order.
 */
#include "mounts.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called straight after the mount that failed.
std::string refused(const std::string& what) {
  return "no " + what + " mount here: " + std::strerror(errno);
}

}  // namespace

bool command_succeeds(const std::vector<std::string>& words) {
  // One element more than there are words, left null to end the list. `words` must hold at least
  // the command, since argv[0] is what gets spawned.
  std::vector<char*> argv(words.size() + 1, nullptr);
  std::transform(words.begin(), words.end(), argv.begin(),
                 [](const std::string& word) { return const_cast<char*>(word.c_str()); });
  posix_spawn_file_actions_t quiet{};
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawnp returns its error instead of setting errno; there is then no child to wait for.
  if (spawned != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string mount_overlay(const fs::path& lower, const fs::path& upper, const fs::path& work,
                          const fs::path& merged) {
  if (geteuid() != 0) {
    return "mounting an overlay needs root";
  }
  // The paths go in as they are, and the kernel splits this text at commas, and lowerdir at colons
  // too, so they must hold neither.
  const std::string layers =
      "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
  if (mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) != 0) {
    return refused("overlay");
  }
  return {};
}

std::string mount_tmpfs(const fs::path& point, const std::string& options) {
  if (geteuid() != 0) {
    return "mounting a tmpfs needs root";
  }
  if (mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return refused("tmpfs");
  }
  return {};
}

std::string mount_bindfs(const fs::path& source, const fs::path& point) {
  if (geteuid() != 0) {
    return "mounting a FUSE file system here needs root";
  }
  if (!command_succeeds({"bindfs", source.string(), point.string()})) {
    return "no bindfs mount here (is bindfs installed, and /dev/fuse there?)";
  }
  return {};
}

void unmount(const fs::path& point) {
  umount2(point.c_str(), MNT_DETACH);
}

std::string attach_loop_device(const fs::path& file, std::string& device) {
  if (geteuid() != 0) {
    return "attaching a loop device needs root";
  }
  const unique_fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  // Another run may take the free device first.
  for (int attempt = 0; control.get() >= 0 && attempt < 20; ++attempt) {
    // This only names a free device and does not reserve it. If another process attaches it first,
    // LOOP_SET_FD fails with EBUSY and the next round asks for a new number; any other error ends
    // the loop.
    const int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
    device = "/dev/loop" + std::to_string(number);
    const unique_fd loop(number >= 0 ? open(device.c_str(), O_RDWR | O_CLOEXEC) : -1);
    const unique_fd backing(open(file.c_str(), O_RDWR | O_CLOEXEC));
    // Once attached, the device keeps its own hold on the file, so the attachment outlasts both
    // descriptors.
    if (loop.get() >= 0 && backing.get() >= 0 &&
        ioctl(loop.get(), LOOP_SET_FD, backing.get()) == 0) {
      return {};
    }
    if (errno != EBUSY) {
      break;
    }
  }
  // With the name emptied, a later detach_loop_device() does nothing, rather than detaching a
  // device that someone else took.
  device.clear();
  return std::string("no loop device here: ") + std::strerror(errno);
}

void detach_loop_device(const std::string& device) {
  const unique_fd loop(device.empty() ? -1 : open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (loop.get() >= 0) {
    ioctl(loop.get(), LOOP_CLR_FD);
  }
}

std::string mount_image(const fs::path& image, std::size_t size,
                        const std::vector<std::string>& mkfs, const char* type,
                        const fs::path& point, std::string& device) {
  if (geteuid() != 0) {
    return "mounting an image needs root";
  }
  {
    std::ofstream file(image, std::ios::binary | std::ios::trunc);
    const std::string zeros(size, '\0');
    // The flush brings out a write error, such as a full disk, while it can still be reported. The
    // block then closes the file before mkfs opens it.
    if (!file.write(zeros.data(), static_cast<std::streamsize>(zeros.size())).flush()) {
      return "cannot write the image " + image.string();
    }
  }
  std::vector<std::string> words = mkfs;
  words.push_back(image.string());
  if (!command_succeeds(words)) {
    return words.front() + " cannot make an image here";
  }
  if (std::string why = attach_loop_device(image, device); !why.empty()) {
    return why;
  }
  fs::create_directory(point);
  if (mount(device.c_str(), point.c_str(), type, 0, nullptr) != 0) {
    return refused(type);
  }
  return {};
}

// The result of the unmount is ignored, so this also cleans up after a mount_image() whose last
// step was refused: nothing is unmounted, but the device named in `device` is still detached.
void unmount_image(const fs::path& point, const std::string& device) {
  umount2(point.c_str(), 0);
  detach_loop_device(device);
}
