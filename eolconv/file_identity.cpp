#include "file_identity.h"
#include "eolconv_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

namespace eolconv::internal {

bool file_status::regular() const {
  return S_ISREG(mode);
}

bool file_status::block_device() const {
  return S_ISBLK(mode);
}

bool same_identity(const file_status& one, const file_status& other) {
  return one.device == other.device && one.inode == other.inode;
}

bool same_time(const timespec& one, const timespec& other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

namespace {

timespec time_of(const statx_timestamp& stamp) {
  return {.tv_sec = stamp.tv_sec, .tv_nsec = stamp.tv_nsec};
}

std::optional<file_status> status_at(int folder, const char* name, int flags) {
  struct statx status {};
  if (::statx(folder, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &status) != 0) {
    return std::nullopt;
  }
  return file_status{.device = makedev(status.stx_dev_major, status.stx_dev_minor),
                     .inode = status.stx_ino,
                     .mode = status.stx_mode,
                     .represented = makedev(status.stx_rdev_major, status.stx_rdev_minor),
                     .size = status.stx_size,
                     .accessed = time_of(status.stx_atime),
                     .modified = time_of(status.stx_mtime),
                     .changed = time_of(status.stx_ctime)};
}

}  // namespace

std::optional<file_status> status_of(int fd) {
  return status_at(fd, "", AT_EMPTY_PATH);
}

std::optional<file_status> status_of_name(const char* name) {
  return status_at(AT_FDCWD, name, 0);
}

sameness same_file_by_name(const char* first, const char* second) {
  const std::optional<file_status> one = status_of_name(first);
  const std::optional<file_status> other = status_of_name(second);
  return one && other && same_identity(*one, *other) ? sameness::same : sameness::distinct;
}

std::optional<link_rule> link_rule_for(const char* name) {
  struct stat folder {};
  if (::stat(".", &folder) != 0) {
    return std::nullopt;
  }
  if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & S_IWOTH) == 0) {
    return link_rule::follow;
  }
  struct stat link {};
  if (::lstat(name, &link) != 0) {
    return errno == ENOENT ? std::optional(link_rule::no_follow) : std::nullopt;
  }
  if (!S_ISLNK(link.st_mode)) {
    return link_rule::no_follow;
  }
  return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid ? link_rule::follow
                                                                    : link_rule::refuse;
}

namespace {

// --- Block devices ---------------------------------------------------------------------

// A path under /sys, composed without the heap.
class sysfs_path {
public:
  template <class... Pieces>
  explicit sysfs_path(const char* format, Pieces... pieces) {
    const int length = std::snprintf(text_.data(), text_.size(), format, pieces...);
    fits_ = length >= 0 && static_cast<std::size_t>(length) < text_.size();
  }
  [[nodiscard]] const char* c_str() const { return text_.data(); }
  // A path cut short names another file, which must not be taken for an answer.
  [[nodiscard]] bool fits() const { return fits_; }

private:
  std::array<char, 512> text_{};
  bool fits_ = false;
};

// A small file of /sys, read whole and without its line end: 0, or the errno value
// (ENOENT where there is no such file).
int read_sysfs(const sysfs_path& path, std::array<char, 4096>& text, std::string_view& read) {
  if (!path.fits()) {
    return ENAMETOOLONG;
  }
  const file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) {
    return errno;
  }
  // One byte kept for the terminating NUL that a name read here is given.
  const ssize_t got = ::read(file.get(), text.data(), text.size() - 1);
  if (got < 0) {
    return errno;
  }
  read = std::string_view(text.data(), static_cast<std::size_t>(got));
  while (!read.empty() && read.back() == '\n') {
    read.remove_suffix(1);
  }
  return 0;
}

// A device number as /sys writes it, "MAJOR:MINOR".
std::optional<dev_t> device_number(std::string_view text) {
  const std::size_t colon = text.find(':');
  unsigned int major = 0;
  unsigned int minor = 0;
  if (colon == std::string_view::npos ||
      std::from_chars(text.data(), text.data() + colon, major).ec != std::errc{} ||
      std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor).ec !=
          std::errc{}) {
    return std::nullopt;
  }
  return makedev(major, minor);
}

struct close_folder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

// What a block device rests on: the devices below it and the files that back loop devices
// among them. Bounded, so that no device stack, however deep, needs the heap, and each
// device gathered once, so that no loop in /sys can make it run on.
class block_stack {
public:
  // `sysfs`: where the system's /sys is mounted.
  explicit block_stack(const char* sysfs) : sysfs_(sysfs) {}

  // False where some layer cannot be read, so that what it rests on is not known.
  bool gather(dev_t device) {
    if (std::find(devices_.begin(), devices_.begin() + device_count_, device) !=
        devices_.begin() + device_count_) {
      return true;
    }
    if (device_count_ == devices_.size()) {
      return false;
    }
    devices_[device_count_++] = device;
    const unsigned int major = ::major(device);
    const unsigned int minor = ::minor(device);
    std::array<char, 4096> text{};
    std::string_view read;
    // A device that /sys does not show (not mounted there, say) rests on what is not known.
    if (read_sysfs(sysfs_path("%s/dev/block/%u:%u/dev", sysfs_, major, minor), text, read) != 0) {
      return false;
    }
    // A partition rests on its disk.
    if (const int error = read_sysfs(
            sysfs_path("%s/dev/block/%u:%u/partition", sysfs_, major, minor), text, read);
        error == 0) {
      if (read_sysfs(sysfs_path("%s/dev/block/%u:%u/../dev", sysfs_, major, minor), text, read) !=
          0) {
        return false;
      }
      const std::optional<dev_t> disk = device_number(read);
      if (!disk || !gather(*disk)) {
        return false;
      }
    } else if (error != ENOENT) {
      return false;
    }
    return gather_backing_file(major, minor) && gather_slaves(major, minor);
  }

  [[nodiscard]] bool holds_device(dev_t device) const {
    return std::find(devices_.begin(), devices_.begin() + device_count_, device) !=
           devices_.begin() + device_count_;
  }

  [[nodiscard]] bool backed_by(const file_status& file) const {
    return std::any_of(files_.begin(), files_.begin() + file_count_,
                       [&](const file_status& backing) { return same_identity(backing, file); });
  }

  [[nodiscard]] bool shares_backing_with(const block_stack& other) const {
    return std::any_of(files_.begin(), files_.begin() + file_count_,
                       [&](const file_status& backing) { return other.backed_by(backing); });
  }

private:
  // A loop device rests on its backing file. Its name is where the file was when the
  // device was set up, or where it has since been renamed to; " (deleted)" marks one whose
  // name is gone, which another link may still reach.
  bool gather_backing_file(unsigned int major, unsigned int minor) {
    std::array<char, 4096> text{};
    std::string_view read;
    const int error = read_sysfs(
        sysfs_path("%s/dev/block/%u:%u/loop/backing_file", sysfs_, major, minor), text, read);
    if (error == ENOENT) {
      return true;
    }
    constexpr std::string_view deleted = " (deleted)";
    if (error != 0 || read.empty() || read.ends_with(deleted) || file_count_ == files_.size()) {
      return false;
    }
    text[read.size()] = '\0';
    const std::optional<file_status> backing = status_of_name(text.data());
    if (!backing) {
      return false;
    }
    files_[file_count_++] = *backing;
    return true;
  }

  // A device-mapper or md device rests on the devices its folder "slaves" lists.
  bool gather_slaves(unsigned int major, unsigned int minor) {
    const sysfs_path folder_path("%s/dev/block/%u:%u/slaves", sysfs_, major, minor);
    if (!folder_path.fits()) {
      return false;
    }
    const std::unique_ptr<DIR, close_folder> folder(::opendir(folder_path.c_str()));
    if (!folder) {
      return errno == ENOENT;
    }
    while (const dirent* entry = ::readdir(folder.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      std::array<char, 4096> text{};
      std::string_view read;
      if (read_sysfs(sysfs_path("%s/%s/dev", folder_path.c_str(), entry->d_name), text, read) !=
          0) {
        return false;
      }
      const std::optional<dev_t> below = device_number(read);
      if (!below || !gather(*below)) {
        return false;
      }
    }
    return true;
  }

  const char* sysfs_;
  std::array<dev_t, 32> devices_{};
  std::size_t device_count_ = 0;
  std::array<file_status, 8> files_{};
  std::size_t file_count_ = 0;
};

// --- The probe -------------------------------------------------------------------------

class system_probe_access final : public probe_access {
public:
  std::optional<file_status> status(int fd) override { return status_of(fd); }
  int set_times(int fd, const timespec* times) override {
    return ::futimens(fd, times) == 0 ? 0 : errno;
  }
  void wait(std::chrono::milliseconds how_long) override { std::this_thread::sleep_for(how_long); }
};

// A time that neither file shows: whole even seconds, at least four away from each of
// their access and modification times, so that a route that keeps or rounds times to two
// seconds still shows it exactly, and tells it from theirs.
timespec probe_mark(const file_status& in, const file_status& out) {
  const std::array<std::int64_t, 4> seconds{in.accessed.tv_sec, in.modified.tv_sec,
                                            out.accessed.tv_sec, out.modified.tv_sec};
  const auto [lowest, highest] = std::minmax_element(seconds.begin(), seconds.end());
  constexpr std::int64_t apart = 4;
  // Below them all where that stays after 1970, which every file system can keep.
  const std::int64_t mark =
      *lowest >= 2 * apart ? (*lowest - apart) / 2 * 2 : (*highest + apart + 1) / 2 * 2;
  return {.tv_sec = mark, .tv_nsec = 0};
}

bool shows_mark(const file_status& status, const timespec& mark) {
  return same_time(status.accessed, mark) && same_time(status.modified, mark);
}

// What one probe found: an answer, or why it has none. A look or a time set that failed,
// or an input that moved otherwise, may do better at once; a clock that has not yet moved
// far enough, only once it has.
enum class probe_answer { distinct, same, failed, too_soon };

// After the output's times were set to `mark` and it showed them: the input is the output
// if it shows them too, and another file if it kept its own.
probe_answer verdict_after_mark(const file_status& before, const file_status& after,
                                const timespec& mark) {
  if (same_time(after.accessed, mark) || same_time(after.modified, mark)) {
    return probe_answer::same;
  }
  return same_time(after.accessed, before.accessed) && same_time(after.modified, before.modified)
             ? probe_answer::distinct
             : probe_answer::failed;
}

std::chrono::nanoseconds time_between(const timespec& earlier, const timespec& later) {
  return std::chrono::seconds(later.tv_sec - earlier.tv_sec) +
         std::chrono::nanoseconds(later.tv_nsec - earlier.tv_nsec);
}

// After the output's times were set to now: the input is the output if its modification
// or change time moved; it is another file if it kept its times while the output's
// modification time moved far enough to show through any route.
probe_answer verdict_after_touch(const file_status& in_before, const file_status& in_after,
                                 const file_status& out_before, const file_status& out_after) {
  if (!same_time(in_after.modified, in_before.modified) ||
      !same_time(in_after.changed, in_before.changed)) {
    return probe_answer::same;
  }
  if (time_between(out_before.modified, out_after.modified) < visible_move) {
    return probe_answer::too_soon;
  }
  return same_time(in_after.accessed, in_before.accessed) ? probe_answer::distinct
                                                          : probe_answer::failed;
}

probe_answer probe_once(int in, int out, probe_access& access) {
  const std::optional<file_status> in_before = access.status(in);
  const std::optional<file_status> out_before = access.status(out);
  if (!in_before || !out_before) {
    return probe_answer::failed;
  }
  const timespec mark = probe_mark(*in_before, *out_before);
  const std::array<timespec, 2> marked{mark, mark};
  if (access.set_times(out, marked.data()) == 0) {
    const std::optional<file_status> out_marked = access.status(out);
    const std::optional<file_status> in_after =
        out_marked && shows_mark(*out_marked, mark) ? access.status(in) : std::nullopt;
    const std::array<timespec, 2> restored{out_before->accessed, out_before->modified};
    access.set_times(out, restored.data());
    if (in_after) {
      return verdict_after_mark(*in_before, *in_after, mark);
    }
    if (out_marked && shows_mark(*out_marked, mark)) {
      return probe_answer::failed;  // the input could not be looked at
    }
    // The file system keeps no times set this way (some FUSE ones): only now is left.
  }
  // Only now can be set by a user who may write the output but does not own it.
  if (access.set_times(out, nullptr) != 0) {
    return probe_answer::failed;
  }
  const std::optional<file_status> out_after = access.status(out);
  const std::optional<file_status> in_after = access.status(in);
  if (!out_after || !in_after) {
    return probe_answer::failed;
  }
  return verdict_after_touch(*in_before, *in_after, *out_before, *out_after);
}

}  // namespace

namespace {

// Whether writing either of two block devices changes the other: one lies within the other
// (is it, a partition of it, or stacked over it), or both rest on one file.
sameness overlapping(const block_stack& stack, dev_t device, dev_t other, const char* sysfs) {
  block_stack other_stack(sysfs);
  if (!other_stack.gather(other)) {
    return sameness::unknown;
  }
  return stack.holds_device(other) || other_stack.holds_device(device) ||
                 stack.shares_backing_with(other_stack)
             ? sameness::same
             : sameness::distinct;
}

}  // namespace

sameness same_file_through_block_device(const file_status& device, const file_status& other,
                                        const char* sysfs) {
  if (!other.regular() && !other.block_device()) {
    return sameness::distinct;
  }
  block_stack stack(sysfs);
  if (!stack.gather(device.represented)) {
    return sameness::unknown;
  }
  if (other.block_device()) {
    return overlapping(stack, device.represented, other.represented, sysfs);
  }
  if (stack.backed_by(other)) {
    return sameness::same;
  }
  // A file lies on its file system's device, which the device's writes overwrite where the
  // two overlap. Device number 0 is the kernel's own for file systems on no block device
  // (tmpfs, FUSE, NFS, overlay).
  if (::major(other.device) == 0) {
    return sameness::distinct;
  }
  return overlapping(stack, device.represented, other.device, sysfs);
}

probe_access& system_access() {
  static system_probe_access access;
  return access;
}

sameness same_file_by_probe(int in, int out, probe_access& access) {
  bool tried_again = false;
  bool waited = false;
  while (true) {
    switch (probe_once(in, out, access)) {
      case probe_answer::distinct:
        return sameness::distinct;
      case probe_answer::same:
        return sameness::same;
      case probe_answer::failed:
        // A look or a time set that failed for a moment: once more, at once.
        if (tried_again) {
          return sameness::unknown;
        }
        tried_again = true;
        break;
      case probe_answer::too_soon:
        // Times set within a tick of the file system's clock: once the clock has moved on
        // by more than any route rounds to, a second probe shows what the first could not.
        if (waited) {
          return sameness::unknown;
        }
        waited = true;
        access.wait(visible_move + std::chrono::milliseconds(100));
        break;
    }
  }
}

namespace {

// Two regular files have different sizes at one moment: the input looked at on both sides
// of the output, so that a writer growing it meanwhile is not taken for a difference.
bool sizes_differ(int in, int out) {
  const std::optional<file_status> in_before = status_of(in);
  const std::optional<file_status> out_now = status_of(out);
  const std::optional<file_status> in_after = status_of(in);
  return in_before && out_now && in_after && in_before->size == in_after->size &&
         in_before->size != out_now->size;
}

}  // namespace

sameness same_file_opened(int in, const file_status& in_status, int out,
                          const file_status& out_status) {
  if (same_identity(in_status, out_status)) {
    return sameness::same;
  }
  if (in_status.block_device()) {
    return same_file_through_block_device(in_status, out_status, "/sys");
  }
  if (out_status.block_device()) {
    return same_file_through_block_device(out_status, in_status, "/sys");
  }
  if (!in_status.regular() || !out_status.regular() || sizes_differ(in, out)) {
    return sameness::distinct;
  }
  return same_file_by_probe(in, out);
}

}  // namespace eolconv::internal
