#pragma once

// Whether two names, or two open files, are one file: by name before either is opened, by
// what was opened, by the storage under them, and by a probe of time stamps where one file
// shows under two identities (an overlay mount and its layers).

#include "files.h"
#include "storage_tree.h"

#include <chrono>
#include <ctime>
#include <optional>

namespace eolconv::internal {

// By name, before either is opened, so that a FIFO or a device under both names is caught
// before opening it could block. A name that cannot be examined is not known to be the
// other: opening it then fails, or the check of the open files decides.
sameness same_file_by_name(const char* first, const char* second);

// How the probe looks at and stamps the files, so that a test can play file systems and
// routes it cannot mount. The real one asks the system.
class probe_access {
public:
  probe_access() = default;
  probe_access(const probe_access&) = delete;
  probe_access& operator=(const probe_access&) = delete;
  virtual ~probe_access() = default;

  // The file's status, asked afresh.
  virtual or_error<file_status> status(int fd) = 0;
  // Sets the access and modification times (futimens' convention: nullptr for now).
  virtual os_error set_times(int fd, const timespec* times) = 0;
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

// An open file as the checks see it: its descriptor, its status, and the kind of file
// system it lies on (asked only of regular files and block devices; `local` for the rest).
struct opened_file {
  int fd;
  file_status status;
  file_system_kind file_system;
};

// Whether the open files `in` and `out` are one file: by identity; for two regular files on
// one file system, by inode where its numbers can be trusted (a local file system), else
// by size and the probe; across file systems, by the storage under them (storage_tree.h),
// and for two regular files of one size, by the probe. A FUSE daemon's sizes, times and
// numbers prove nothing: across file systems, a file on FUSE is no answer, and within one
// FUSE mount, only a difference in size is. Regular files of different sizes are otherwise
// distinct: one file seen two ways has one size.
sameness same_file_opened(const opened_file& in, const opened_file& out);

}  // namespace eolconv::internal
