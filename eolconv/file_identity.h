#pragma once

// Whether two names, or two open files, are one file: by name before either is opened, by
// what was opened, by a block device's backing file, and by a probe of time stamps where
// one file shows under two identities (an overlay mount and its layers, a FUSE view and the
// folder below it). Also the rule for following a symbolic link in a shared folder, and the
// status look all these checks share.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace eolconv::internal {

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

// What a check found out. `unknown` is no answer: the caller refuses rather than risk
// destroying the input.
enum class sameness { distinct, same, unknown };

// By name, before either is opened, so that a FIFO or a device under both names is caught
// before opening it could block. A name that cannot be examined is not known to be the
// other: opening it then fails, or the check of the open files decides.
sameness same_file_by_name(const char* first, const char* second);

// How the folder's symbolic links may be followed. In a sticky folder that anyone may
// write to, such as /tmp, another user can plant a link where a file is expected, leading
// the caller to read or overwrite a file of its own choosing; there, as the kernel's
// protected_symlinks setting would have it whether it is on or not, only a link owned by
// the caller or by the folder's owner is followed.
enum class link_rule {
  follow,     // the folder is not shared that way, or the name is a link the rule allows
  no_follow,  // the name was no link when looked at: it must not be one when opened
  refuse,     // the name is a link planted by another user
};

// The rule for `name`, in the current directory; std::nullopt with errno set when the
// folder or the name cannot be examined.
std::optional<link_rule> link_rule_for(const char* name);

// Whether a block device and another file are one, so that writing either changes the
// other: the other is a file backing a loop device in the device's stack (the device
// itself, the disk it is a partition of, what a device-mapper or md device is stacked
// over), or a file on a file system that lies on a device overlapping it, or such a device
// itself: one within the other's stack, or both resting on one file. Traced through
// `sysfs`, where the system's /sys is; a layer that cannot be read there is no answer.
sameness same_file_through_block_device(const file_status& device, const file_status& other,
                                        const char* sysfs);

// How the probe looks at and stamps the files, so that a test can play file systems and
// routes it cannot mount. The real one asks the system.
class probe_access {
public:
  probe_access() = default;
  probe_access(const probe_access&) = delete;
  probe_access& operator=(const probe_access&) = delete;
  virtual ~probe_access() = default;

  // The file's status, asked afresh, or std::nullopt.
  virtual std::optional<file_status> status(int fd) = 0;
  // Sets the access and modification times (futimens' convention: nullptr for now), 0 or
  // an errno value.
  virtual int set_times(int fd, const timespec* times) = 0;
  virtual void wait(std::chrono::milliseconds how_long) = 0;
};

// The system's own.
probe_access& system_access();

// The least a probe must move the output's modification time, when it can only set it to
// now, for the move to show through any route to the file: a view may round times to whole
// seconds (a file system over SFTP), and a file system may keep them to two seconds (FAT).
inline constexpr std::chrono::seconds visible_move{2};

// Whether the regular files `in` and `out`, which differ in device or inode, are one file
// all the same: a time stamp set on the output must then show on the input. The owner
// (or root) sets the output's times to values neither file holds and puts them back;
// anyone else, or where the file system keeps no times set that way, can only set them to
// now, which must move the output's by visible_move for an unmoved input to prove that
// they are distinct. A failed look or time set is tried once more at once, a move too small
// to show once more after visible_move; what stays unanswered is no answer.
sameness same_file_by_probe(int in, int out, probe_access& access = system_access());

// Whether the open files `in` and `out` are one file: by identity, by what backs a block
// device (a loop device over the other file, a partition of one, a device-mapper or md
// device stacked over one), and for two regular files of one size, by the probe. Regular
// files of different sizes are distinct: one file seen two ways has one size.
sameness same_file_opened(int in, const file_status& in_status, int out,
                          const file_status& out_status);

}  // namespace eolconv::internal
