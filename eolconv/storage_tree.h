#pragma once

// Whether one of two files is storage that the other lies in: a block device under the
// other's file system, or a file backing a loop device there, at any depth. Traced through
// /sys (partitions, device-mapper and md stacks, loop devices' backing files) and, for file
// systems on no block device of their own, through the mount table (the layers of an
// overlay, the devices of a btrfs).

#include "files.h"

#include <sys/types.h>

namespace eolconv::internal {

// What a check found out. `unknown` is no answer: the caller refuses rather than risk
// destroying the input.
enum class sameness { distinct, same, unknown };

// Where the system shows what lies under its file systems: /sys and the mount table. A test
// gives trees of its own.
struct storage_view {
  const char* sysfs = "/sys";
  const char* mount_table = "/proc/self/mountinfo";
};

// Whether writing either of `one` and `other` (each a regular file or a block device; any
// other kind holds no storage and is distinct) changes the other through the storage under
// them: a block device that the other's file system rests on, is stacked over, or shares a
// backing file with, or a regular file that backs a loop device under the other. Where a
// layer cannot be traced, the answer is `unknown` only where it could matter: one of the
// files is a block device, or backs a loop device.
sameness same_file_by_storage(const file_status& one, const file_status& other,
                              const storage_view& view = {});

}  // namespace eolconv::internal
