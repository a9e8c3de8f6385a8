#pragma once

// Whether one of two files is storage that the other lies in: a block device under the
// other's file system, or a file backing a loop device there, at any depth. Traced through
// /sys (partitions, device-mapper and md stacks, loop devices' backing files) and, for file
// systems on no block device of their own, through the mount table (the layers of an
// overlay, the devices of a btrfs).

#include "files.h"

#include <sys/types.h>
#include <optional>

namespace eolconv::internal {

// What a check found out. `unknown` is no answer: the caller refuses rather than risk
// destroying the input.
enum class sameness { distinct, same, unknown };

// Where the system shows what lies under its file systems: /sys, the mount table, and the
// files that names there lead to (backing files, an overlay's layers, a btrfs's devices). A
// test gives a world of its own.
class storage_view {
public:
  storage_view() = default;
  storage_view(const char* sysfs, const char* mount_table)
      : sysfs_(sysfs), mount_table_(mount_table) {}
  storage_view(const storage_view&) = delete;
  storage_view& operator=(const storage_view&) = delete;
  virtual ~storage_view() = default;

  [[nodiscard]] const char* sysfs() const { return sysfs_; }
  [[nodiscard]] const char* mount_table() const { return mount_table_; }
  // The status of the file `name` leads to.
  [[nodiscard]] virtual or_error<file_status> status_of_name(const char* name) const;

private:
  const char* sysfs_ = "/sys";
  const char* mount_table_ = "/proc/self/mountinfo";
};

// The system's own.
const storage_view& system_storage();

// Whether writing either of `one` and `other` (each a regular file or a block device; any
// other kind holds no storage and is distinct) changes the other through the storage under
// them: a block device that the other's file system rests on, is stacked over, or shares a
// backing file with, or a regular file that backs a loop device under the other. Where a
// layer cannot be traced, the answer is `unknown` only where it could matter: one of the
// files is a block device, or backs a loop device.
sameness same_file_by_storage(const file_status& one, const file_status& other,
                              const storage_view& view = system_storage());

}  // namespace eolconv::internal
