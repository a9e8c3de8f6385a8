#pragma once

// File systems a test mounts in its scratch folder, and undoes before the folder goes: an
// overlay, a tmpfs, a FUSE view through bindfs, loop devices, and images made by mkfs and
// mounted through one. Each call that makes one gives "" where it was made, else why it
// cannot be had here (not root, a tool missing, the kernel refusing), which the caller gives
// to GTEST_SKIP. The FUSE views of fuse_view.cpp are mounted through fuse_view.h.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// Runs a command to its end, as a shell would, its chatter thrown away; whether it
// succeeded.
bool command_succeeds(const std::vector<std::string>& words);

// An overlay of `lower` and `upper` (with `work`, on the file system of `upper`) at
// `merged`; all four existing folders.
std::string mount_overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
                          const std::filesystem::path& work, const std::filesystem::path& merged);

// A tmpfs at `point`, with mount options such as "size=1m".
std::string mount_tmpfs(const std::filesystem::path& point, const std::string& options);

// bindfs's FUSE view of the folder `source` at `point`: it answers from its caches, and
// keeps no access time set alone.
std::string mount_bindfs(const std::filesystem::path& source, const std::filesystem::path& point);

// Unmounts what is mounted at `point`, lazily; nothing where nothing is.
void unmount(const std::filesystem::path& point);

// Attaches a free loop device to `file` and names it in `device`.
std::string attach_loop_device(const std::filesystem::path& file, std::string& device);

// Lets the loop device go of its file, once no mount holds it any more; nothing where the
// name is empty or no loop device.
void detach_loop_device(const std::string& device);

// A file system made by `mkfs` (its words, the image's name last) in the new file `image`,
// of `size` bytes, mounted as `type` at the new folder `point` through a loop device, named
// in `device`.
std::string mount_image(const std::filesystem::path& image, std::size_t size,
                        const std::vector<std::string>& mkfs, const char* type,
                        const std::filesystem::path& point, std::string& device);

// Unmounts the image at `point` (at once, so that its device is free) and detaches `device`.
void unmount_image(const std::filesystem::path& point, const std::string& device);
