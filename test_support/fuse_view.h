#pragma once

#include <filesystem>
#include <string>

// How a FUSE view (test_support/fuse_view.cpp) shows the files of its folder.
enum class fuse_view_mode {
  honest,       // every look asks the real file afresh
  fixed_times,  // a file's times stay those of the first look at it
  cached,       // the first look at a name is the answer for 300 s
  size_zero,    // regular files show size 0, and reads still get their contents
};

// Mounts a view of `source` at `mount_point` (both existing folders, the mount point not
// within the source), open to every user under the real files' permissions. Empty on
// success; otherwise why it cannot be had here (not root, no /dev/fuse, the daemon not
// built, the mount failed), which the caller gives to GTEST_SKIP.
std::string mount_fuse_view(fuse_view_mode mode, const std::filesystem::path& source,
                            const std::filesystem::path& mount_point);

// Unmounts the view at `mount_point` (lazily) and waits for its daemon to end; safe to call
// when nothing is mounted there. A daemon still running 30 s later fails the test.
void unmount_fuse_view(const std::filesystem::path& mount_point);
