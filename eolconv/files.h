#pragma once

// The ground floor: the descriptor owner, the status look that every check shares, and what
// kind of file system a file lies on. Everything above asks the system through these.

#include <sys/types.h>
#include <cstdint>
#include <ctime>
#include <optional>

namespace eolconv::internal {

// Owns an open file descriptor and closes it when it goes out of scope; close() closes it
// earlier and says whether that failed, as it must be asked of an output.
class file_descriptor {
public:
  file_descriptor() = default;
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.release()) {}
  file_descriptor& operator=(file_descriptor&& other) noexcept;
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  ~file_descriptor();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // 0, or the errno value of a failed close.
  int close();

private:
  int release();
  int fd_ = -1;
};

// What the checks compare of a file, asked of the file system itself: a network or FUSE
// file system would otherwise answer from a cache, blind to a change made elsewhere.
struct file_status {
  dev_t device;
  ino_t inode;
  mode_t mode;
  dev_t represented;  // the device a block or character device file stands for
  std::uint64_t size;
  timespec accessed;
  timespec modified;
  timespec changed;
  // The mount it was reached through, as the mount table numbers it, where known.
  std::uint64_t mount = 0;
  bool mount_known = false;

  [[nodiscard]] bool regular() const;
  [[nodiscard]] bool block_device() const;
};

// One file, however it was reached: the same device and inode.
bool same_identity(const file_status& one, const file_status& other);

bool same_time(const timespec& one, const timespec& other);

// The status of the open file `fd`, or std::nullopt with errno set.
std::optional<file_status> status_of(int fd);

// The status of the file `name` leads to, following symbolic links, or std::nullopt with
// errno set.
std::optional<file_status> status_of_name(const char* name);

// What a file system's answers about its files are worth to the checks.
enum class file_system_kind {
  local,    // its own device and inode numbers tell its files apart
  pseudo,   // /proc, /sys and the like: files that report sizes they do not hold
  fuse,     // whatever a FUSE daemon says, sizes, times and inode numbers alike
  network,  // another machine's files, whose numbers that machine gives
};

// The kind of file system `fd` lies on, or std::nullopt with errno set where it cannot be
// asked.
std::optional<file_system_kind> file_system_of(int fd);

}  // namespace eolconv::internal
