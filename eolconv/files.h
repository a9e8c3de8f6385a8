#pragma once

// The ground floor: the one error convention, the descriptor owner, opening, reading,
// writing and cutting with their retries, the status look that every check shares, and
// what kind of file system a file lies on. Everything above asks the system through these.

#include <sys/types.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

namespace eolconv::internal {

// Why a system call failed: its errno value, or none. What an action that can fail
// returns; true where it failed, so that `if (const os_error error = act())` reads as it
// means.
class [[nodiscard]] os_error {
public:
  constexpr os_error() = default;
  constexpr explicit os_error(int number) : number_(number) {}
  // The errno value the last failed call left.
  static os_error last() { return os_error(errno); }

  constexpr explicit operator bool() const { return number_ != 0; }
  [[nodiscard]] constexpr int number() const { return number_; }
  friend constexpr bool operator==(os_error, os_error) = default;

private:
  int number_ = 0;
};

// What a fallible look returns: its value, or the error that left it none. Nothing is
// allocated, so that a failure can be reported when memory cannot be had.
template <class T>
class [[nodiscard]] or_error {
public:
  or_error(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  or_error(os_error error) : error_(error) {}      // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  // Why there is no value; none where there is one.
  [[nodiscard]] os_error error() const { return error_; }

private:
  std::optional<T> value_;
  os_error error_{};
};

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
  os_error close();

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
  // A regular file or a block device: what holds bytes another name can overwrite, as a
  // FIFO, a socket or a character device does not.
  [[nodiscard]] bool holds_storage() const;
};

// One file, however it was reached: the same device and inode.
bool same_identity(const file_status& one, const file_status& other);

bool same_time(const timespec& one, const timespec& other);

// The status of the open file `fd`.
or_error<file_status> status_of(int fd);

// The status of the file `name` leads to, following symbolic links.
or_error<file_status> status_of_name(const char* name);

// What a file system's answers about its files are worth to the checks.
enum class file_system_kind {
  local,    // its own device and inode numbers tell its files apart
  pseudo,   // /proc, /sys and the like: files that report sizes they do not hold
  fuse,     // whatever a FUSE daemon says, sizes, times and inode numbers alike
  network,  // another machine's files, whose numbers that machine gives
};

// The kind of file system `fd` lies on.
or_error<file_system_kind> file_system_of(int fd);

// Opens `name` (creating it with the default permissions where `flags` say so), close on
// exec, retried when a signal interrupts it. With `follow_links` false, a symbolic link
// is not followed but refused.
or_error<file_descriptor> open_retrying(const char* name, int flags, bool follow_links);

// Cuts the regular file `fd` to length zero, retried when a signal interrupts it.
os_error truncate_to_zero(int fd);

// Writes all `size` bytes to `fd`, carrying on after interrupted and short writes; a write
// that moves nothing, which would otherwise be retried for ever, fails with EIO.
os_error write_all(int fd, const char* bytes, std::size_t size);

// Reserves blocks for `size` bytes of the regular file `fd` from its start, keeping its
// size, where the file system otherwise reserves them write by write (ext4, xfs), which
// measured a fifth of a large copy's time. Whether it did: elsewhere, or where the file
// system refuses (no room), nothing is reserved, which is no error.
bool reserve_blocks(int fd, std::uint64_t size);

// Gives back the blocks reserve_blocks reserved up to `to` beyond the file's end, whatever
// was written (a write cut short by an error counts too). The file keeps its size and
// bytes; where its end cannot be looked at, nothing is given back.
void release_blocks(int fd, std::uint64_t to);

// How a block is read: a regular file in whole blocks, anything else (a FIFO, a terminal,
// a device) as its bytes arrive, so that a slowly fed input is converted as it comes.
enum class reading { whole_blocks, as_available };

// Which reading suits a file of this mode.
reading reading_for(unsigned int mode);

// What a read of a block gave: its bytes, whether the input ended, and the error that
// stopped it, if any, after the bytes read before it, which are kept all the same.
struct read_result {
  std::size_t size;
  bool at_end;
  os_error error;
};

// Reads up to `capacity` bytes of `fd` into `block`: with whole_blocks, fewer only at the
// end of the input or at a read error, carrying on after interrupted and short reads; with
// as_available, what the first read that moves anything gives. A read error is never taken
// for the end of the input.
read_result read_block(int fd, char* block, std::size_t capacity,
                       reading how = reading::whole_blocks);

}  // namespace eolconv::internal
