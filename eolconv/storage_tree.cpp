#include "storage_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace eolconv::internal {

namespace {

// --- Reading /sys ----------------------------------------------------------------------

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

// Room for a small file of /sys, or a path: one byte is kept for a terminating NUL.
using sysfs_text = std::array<char, 4096>;

// A small file of /sys, read whole and without its line end; ENOENT where there is no
// such file.
os_error read_sysfs(const sysfs_path& path, sysfs_text& text, std::string_view& read) {
  if (!path.fits()) {
    return os_error(ENAMETOOLONG);
  }
  const file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) {
    return os_error::last();
  }
  const ssize_t got = ::read(file.get(), text.data(), text.size() - 1);
  if (got < 0) {
    return os_error::last();
  }
  read = std::string_view(text.data(), static_cast<std::size_t>(got));
  while (!read.empty() && read.back() == '\n') {
    read.remove_suffix(1);
  }
  text[read.size()] = '\0';
  return {};
}

// A device number as /sys and the mount table write it, "MAJOR:MINOR".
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

// The device numbered in the file `dev` of a folder of /sys.
std::optional<dev_t> device_in(const sysfs_path& path) {
  sysfs_text text{};
  std::string_view read;
  return read_sysfs(path, text, read) ? std::nullopt : device_number(read);
}

struct close_folder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};
using open_folder = std::unique_ptr<DIR, close_folder>;

// The entries of a folder but "." and "..".
const dirent* next_entry(DIR* folder) {
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      return entry;
    }
  }
  return nullptr;
}

// The file a loop device's "backing_file" names, where it can be found. Its name is where
// the file was when the device was set up, or where it has since been renamed to;
// " (deleted)" marks one whose name is gone, which another link may still reach.
enum class backing { none, found, unknown };

backing backing_file_of(const storage_view& view, const char* device_folder, file_status& file) {
  sysfs_text text{};
  std::string_view read;
  const os_error error =
      read_sysfs(sysfs_path("%s/%s/loop/backing_file", view.sysfs(), device_folder), text, read);
  if (error.number() == ENOENT) {
    return backing::none;
  }
  constexpr std::string_view deleted = " (deleted)";
  if (error || read.empty() || read.ends_with(deleted)) {
    return backing::unknown;
  }
  const or_error<file_status> status = view.status_of_name(text.data());
  if (!status) {
    return backing::unknown;
  }
  file = *status;
  return backing::found;
}

// --- Reading the mount table -----------------------------------------------------------

// What the mount table says of a file system on no block device of its own: its type, and
// the devices its storage lies on (a btrfs's devices, the file systems of an overlay's
// layers), each one a file system or a block device in its own right.
struct mounted_file_system {
  static constexpr std::size_t most_layers = 16;
  bool found = false;
  bool complete = true;  // false where a layer or device named could not be looked at
  std::array<char, 32> type{};
  // A layer's folder, or a device (only its number set).
  std::array<file_status, most_layers> under{};
  std::array<bool, most_layers> under_is_block_device{};
  std::size_t under_count = 0;

  void add(const file_status& layer, bool block_device) {
    if (under_count == under.size()) {
      complete = false;
      return;
    }
    under_is_block_device.at(under_count) = block_device;
    under.at(under_count++) = layer;
  }
  void add_device(dev_t device) {
    file_status numbered{};
    numbered.device = device;
    add(numbered, true);
  }
};

bool is_octal(char digit) {
  return digit >= '0' && digit <= '7';
}

// Undoes the mount table's octal escapes (\040 for a space) in place.
std::string_view unescaped(char* text, std::size_t size) {
  std::size_t out = 0;
  for (std::size_t in = 0; in < size; ++out) {
    if (text[in] == '\\' && in + 3 < size && is_octal(text[in + 1]) && is_octal(text[in + 2]) &&
        is_octal(text[in + 3])) {
      text[out] = static_cast<char>(((text[in + 1] - '0') << 6) | ((text[in + 2] - '0') << 3) |
                                    (text[in + 3] - '0'));
      in += 4;
    } else {
      text[out] = text[in++];
    }
  }
  return {text, out};
}

// The layers of an overlay's "lowerdir" (separated by colons, "\:" for a colon in a name),
// "upperdir" or "workdir" value: the file system each lies on.
void add_layers(const storage_view& view, std::string_view value, mounted_file_system& mounted) {
  std::array<char, 4096> path{};
  std::size_t length = 0;
  const auto add_path = [&] {
    if (length == 0) {
      return;  // "::" before the data-only layers
    }
    path.at(length) = '\0';
    const or_error<file_status> layer = view.status_of_name(path.data());
    // A relative name was the mounter's, not this process's; one that is not found is a
    // layer this mount namespace does not show (a container's root).
    if (path.front() != '/' || !layer) {
      mounted.complete = false;
    } else {
      mounted.add(*layer, false);
    }
    length = 0;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    char byte = value[i];
    if (byte == ':') {
      add_path();
      continue;
    }
    if (byte == '\\' && i + 1 < value.size()) {
      byte = value[++i];
    }
    if (length + 1 == path.size()) {
      mounted.complete = false;
      return;
    }
    path.at(length++) = byte;
  }
  add_path();
}

// The devices a btrfs lies on: those listed beside `source` under /sys/fs/btrfs.
void add_btrfs_devices(const storage_view& view, std::string_view source,
                       mounted_file_system& mounted) {
  std::array<char, 4096> name{};
  if (source.size() >= name.size() || source.empty() || source.front() != '/') {
    mounted.complete = false;
    return;
  }
  std::copy(source.begin(), source.end(), name.begin());
  const or_error<file_status> device = view.status_of_name(name.data());
  if (!device || !device->block_device()) {
    mounted.complete = false;
    return;
  }
  const sysfs_path btrfs_folder("%s/fs/btrfs", view.sysfs());
  const open_folder file_systems(btrfs_folder.fits() ? ::opendir(btrfs_folder.c_str()) : nullptr);
  while (const dirent* file_system = file_systems ? next_entry(file_systems.get()) : nullptr) {
    const sysfs_path devices_path("%s/%s/devices", btrfs_folder.c_str(), file_system->d_name);
    const open_folder devices(devices_path.fits() ? ::opendir(devices_path.c_str()) : nullptr);
    mounted_file_system listed;
    bool holds_source = false;
    while (const dirent* entry = devices ? next_entry(devices.get()) : nullptr) {
      const std::optional<dev_t> number =
          device_in(sysfs_path("%s/%s/dev", devices_path.c_str(), entry->d_name));
      if (!number) {
        listed.complete = false;
        continue;
      }
      holds_source = holds_source || *number == device->represented;
      listed.add_device(*number);
    }
    if (holds_source) {
      for (std::size_t i = 0; i < listed.under_count; ++i) {
        mounted.add(listed.under.at(i), true);
      }
      mounted.complete = mounted.complete && listed.complete;
      return;
    }
  }
  // A btrfs that /sys does not list: its source at least.
  mounted.add_device(device->represented);
  mounted.complete = false;
}

// The whitespace-separated field `index` of a mount table line.
std::string_view field(std::string_view line, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      return {};
    }
    line.remove_prefix(space + 1);
  }
  return line.substr(0, std::min(line.find(' '), line.size()));
}

// Fills `mounted` from the mount table line of a file system: "ID PARENT MAJOR:MINOR ROOT
// POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS".
void read_mount_line(const storage_view& view, char* line, std::size_t size,
                     mounted_file_system& mounted) {
  const std::string_view whole(line, size);
  const std::size_t dash = whole.find(" - ");
  if (dash == std::string_view::npos) {
    mounted.complete = false;
    return;
  }
  mounted.found = true;
  const std::string_view tail = whole.substr(dash + 3);
  const std::string_view type = field(tail, 0);
  std::copy_n(type.begin(), std::min(type.size(), mounted.type.size() - 1), mounted.type.begin());
  const std::string_view source_field = field(tail, 1);
  const std::string_view source_text =
      unescaped(line + (source_field.data() - line), source_field.size());
  if (type == "btrfs") {
    add_btrfs_devices(view, source_text, mounted);
    return;
  }
  if (type != "overlay") {
    return;
  }
  const std::string_view options_field = field(tail, 2);
  char* const options = line + (options_field.data() - line);
  std::string_view rest = unescaped(options, options_field.size());
  while (!rest.empty()) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    const std::string_view option = rest.substr(0, comma);
    for (const std::string_view key : {"lowerdir=", "lowerdir+=", "datadir+=", "upperdir="}) {
      if (option.starts_with(key)) {
        add_layers(view, option.substr(key.size()), mounted);
      }
    }
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
}

// Whether the mount table can be asked by the number of the mount `file` was reached
// through: a kernel before 5.8, or an emulator, may give none (or 0, which no mount a
// process can see has). Else the file system's device number is asked, which is that of
// most such file systems' files, though not an overlay's or a btrfs's.
bool mount_number_known(const file_status& file) {
  return file.mount_known && file.mount != 0;
}

// What the mount table says of the mount `file` was reached through.
mounted_file_system mounted_on(const storage_view& view, const file_status& reached) {
  mounted_file_system mounted;
  const file_descriptor table(::open(view.mount_table(), O_RDONLY | O_CLOEXEC));
  if (!table.is_open()) {
    mounted.complete = false;
    return mounted;
  }
  // The mount's number is the first field, the device's the third.
  const bool by_mount = mount_number_known(reached);
  std::array<char, 32> wanted{};
  const int wanted_length = by_mount
                                ? std::snprintf(wanted.data(), wanted.size(), "%llu",
                                                static_cast<unsigned long long>(reached.mount))
                                : std::snprintf(wanted.data(), wanted.size(), "%u:%u",
                                                ::major(reached.device), ::minor(reached.device));
  const std::string_view number(wanted.data(), static_cast<std::size_t>(wanted_length));
  std::array<char, 16384> buffer{};
  std::size_t held = 0;
  bool skipping = false;  // within a line longer than the buffer
  bool unread = false;
  while (true) {
    const ssize_t got = ::read(table.get(), buffer.data() + held, buffer.size() - held);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      mounted.complete = false;
      return mounted;
    }
    held += static_cast<std::size_t>(got);
    std::size_t start = 0;
    for (std::size_t end = 0; end < held; ++end) {
      if (buffer.at(end) != '\n') {
        continue;
      }
      const std::string_view line(buffer.data() + start, end - start);
      if (!skipping && field(line, by_mount ? 0 : 2) == number) {
        read_mount_line(view, buffer.data() + start, end - start, mounted);
        return mounted;
      }
      skipping = false;
      start = end + 1;
    }
    if (got == 0) {
      mounted.complete = mounted.complete && !unread && held == start;
      return mounted;
    }
    if (start == 0 && held == buffer.size()) {
      skipping = unread = true;
      held = 0;
      continue;
    }
    std::memmove(buffer.data(), buffer.data() + start, held - start);
    held -= start;
  }
}

// File systems that keep their files in memory or make them up, or keep them on another
// machine: no device or file of this one lies under them.
bool rests_on_nothing_here(std::string_view type) {
  constexpr std::array<std::string_view, 20> types{
      "tmpfs",  "ramfs",  "devtmpfs",  "proc",    "sysfs",   "cgroup",     "cgroup2",
      "devpts", "mqueue", "hugetlbfs", "debugfs", "tracefs", "securityfs", "pstore",
      "bpf",    "nfs",    "nfs4",      "cifs",    "smb3",    "9p"};
  return std::find(types.begin(), types.end(), type) != types.end();
}

// --- The tree --------------------------------------------------------------------------

// The storage under a file: devices (marked where a file system rests on one directly) and
// the files that back loop devices among them. Bounded, so that no stack, however deep,
// needs the heap, and each device gathered once, so that no loop in /sys can make it run on.
class storage_tree {
public:
  storage_tree(const storage_view& view, bool across_file_systems)
      : view_(view), across_file_systems_(across_file_systems) {}

  // What the file system that `file` lies on rests on.
  void gather_file_system(const file_status& file) {
    if (::major(file.device) != 0) {
      gather_device(file.device, true);
      return;
    }
    // A file system on no block device of its own is found by its mount, once.
    const std::uint64_t key =
        mount_number_known(file) ? file.mount : (std::uint64_t{1} << 63U) | file.device;
    if (std::find(mounts_.begin(), mounts_.begin() + mount_count_, key) !=
        mounts_.begin() + mount_count_) {
      return;
    }
    if (mount_count_ == mounts_.size()) {
      complete_ = false;
      return;
    }
    mounts_.at(mount_count_++) = key;
    const mounted_file_system mounted = mounted_on(view_, file);
    const std::string_view type = mounted.type.data();
    if (!mounted.found || !mounted.complete ||
        (type != "overlay" && type != "btrfs" && !rests_on_nothing_here(type))) {
      complete_ = false;  // a FUSE daemon's, or one not known to rest on nothing
    }
    for (std::size_t i = 0; i < mounted.under_count; ++i) {
      if (mounted.under_is_block_device.at(i)) {
        gather_device(mounted.under.at(i).device, true);
      } else {
        gather_file_system(mounted.under.at(i));
      }
    }
  }

  // What the block device `device` is stacked over: the disk of a partition, the devices
  // under a device-mapper or md device, a loop device's backing file (and with
  // across_file_systems, what that file's own file system rests on). `holds_file_system`:
  // a file system rests on it directly.
  void gather_device(dev_t device, bool holds_file_system) {
    if (const std::size_t at = index_of(device); at != device_count_) {
      holds_file_system_.at(at) = holds_file_system_.at(at) || holds_file_system;
      return;
    }
    if (!add_device(device, holds_file_system)) {
      return;
    }
    std::array<char, 32> folder{};
    std::snprintf(folder.data(), folder.size(), "dev/block/%u:%u", ::major(device),
                  ::minor(device));
    // A device that /sys does not show (not mounted there, say) rests on what is not known.
    if (!device_in(sysfs_path("%s/%s/dev", view_.sysfs(), folder.data()))) {
      complete_ = false;
      return;
    }
    gather_disk_of_partition(folder.data());
    gather_backing_file(folder.data());
    gather_slaves(folder.data());
  }

  [[nodiscard]] bool complete() const { return complete_; }

  [[nodiscard]] bool holds_device(dev_t device) const { return index_of(device) != device_count_; }

  // Whether a file system of `other` rests directly on a device of this tree.
  [[nodiscard]] bool holds_a_file_system_device_of(const storage_tree& other) const {
    for (std::size_t i = 0; i < other.device_count_; ++i) {
      if (other.holds_file_system_.at(i) && ::major(other.devices_.at(i)) != 0 &&
          holds_device(other.devices_.at(i))) {
        return true;
      }
    }
    return false;
  }

  [[nodiscard]] bool backed_by(const file_status& file) const {
    return std::any_of(files_.begin(), files_.begin() + file_count_,
                       [&](const file_status& backing) { return same_identity(backing, file); });
  }

  [[nodiscard]] bool shares_backing_with(const storage_tree& other) const {
    return std::any_of(files_.begin(), files_.begin() + file_count_,
                       [&](const file_status& backing) { return other.backed_by(backing); });
  }

private:
  [[nodiscard]] std::size_t index_of(dev_t device) const {
    return static_cast<std::size_t>(
        std::find(devices_.begin(), devices_.begin() + device_count_, device) - devices_.begin());
  }

  bool add_device(dev_t device, bool holds_file_system) {
    if (device_count_ == devices_.size()) {
      complete_ = false;
      return false;
    }
    holds_file_system_.at(device_count_) = holds_file_system;
    devices_.at(device_count_++) = device;
    return true;
  }

  // A partition rests on its disk.
  void gather_disk_of_partition(const char* folder) {
    sysfs_text text{};
    std::string_view read;
    const os_error error =
        read_sysfs(sysfs_path("%s/%s/partition", view_.sysfs(), folder), text, read);
    if (error.number() == ENOENT) {
      return;
    }
    const std::optional<dev_t> disk =
        error ? std::nullopt : device_in(sysfs_path("%s/%s/../dev", view_.sysfs(), folder));
    if (!disk) {
      complete_ = false;
      return;
    }
    gather_device(*disk, false);
  }

  void gather_backing_file(const char* folder) {
    file_status file{};
    switch (backing_file_of(view_, folder, file)) {
      case backing::none:
        return;
      case backing::unknown:
        complete_ = false;
        return;
      case backing::found:
        break;
    }
    if (backed_by(file)) {
      return;
    }
    if (file_count_ == files_.size()) {
      complete_ = false;
      return;
    }
    files_.at(file_count_++) = file;
    if (across_file_systems_) {
      gather_file_system(file);
    }
  }

  // A device-mapper or md device rests on the devices its folder "slaves" lists.
  void gather_slaves(const char* folder) {
    const sysfs_path slaves("%s/%s/slaves", view_.sysfs(), folder);
    const open_folder listing(slaves.fits() ? ::opendir(slaves.c_str()) : nullptr);
    if (!listing) {
      complete_ = complete_ && slaves.fits() && errno == ENOENT;
      return;
    }
    while (const dirent* entry = next_entry(listing.get())) {
      const std::optional<dev_t> below =
          device_in(sysfs_path("%s/%s/dev", slaves.c_str(), entry->d_name));
      if (!below) {
        complete_ = false;
        continue;
      }
      gather_device(*below, false);
    }
  }

  const storage_view& view_;
  bool across_file_systems_;
  bool complete_ = true;
  std::array<dev_t, 48> devices_{};
  std::array<bool, 48> holds_file_system_{};
  std::size_t device_count_ = 0;
  std::array<file_status, 12> files_{};
  std::size_t file_count_ = 0;
  std::array<std::uint64_t, 16> mounts_{};
  std::size_t mount_count_ = 0;
};

// Everything under `file`, across file systems: for a block device, what it is stacked
// over; for a regular file, what its file system rests on.
storage_tree everything_under(const file_status& file, const storage_view& view) {
  storage_tree tree(view, true);
  if (file.block_device()) {
    tree.gather_device(file.represented, true);
  } else {
    tree.gather_file_system(file);
  }
  return tree;
}

// Whether writing `file` changes what the file `under` describes rests on: `file` is a
// device in that tree, a file backing one, a device stacked over one that holds a file
// system there, or one writing into a file that backs one.
bool is_storage_in(const file_status& file, const storage_tree& under, const storage_view& view) {
  if (file.regular()) {
    return under.backed_by(file);
  }
  if (under.holds_device(file.represented)) {
    return true;
  }
  storage_tree stack(view, false);
  stack.gather_device(file.represented, false);
  return stack.holds_a_file_system_device_of(under) || stack.shares_backing_with(under);
}

// Whether the regular file `file` backs a loop device, or might: any that cannot be
// traced is taken to.
bool backs_a_loop_device(const file_status& file, const storage_view& view) {
  const sysfs_path devices("%s/dev/block", view.sysfs());
  const open_folder listing(devices.fits() ? ::opendir(devices.c_str()) : nullptr);
  if (!listing) {
    return true;
  }
  while (const dirent* entry = next_entry(listing.get())) {
    std::array<char, 300> folder{};
    std::snprintf(folder.data(), folder.size(), "dev/block/%s", entry->d_name);
    file_status backing_file{};
    switch (backing_file_of(view, folder.data(), backing_file)) {
      case backing::none:
        break;
      case backing::unknown:
        return true;
      case backing::found:
        if (same_identity(backing_file, file)) {
          return true;
        }
        break;
    }
  }
  return false;
}

// Whether a layer that could not be traced under `under` might hide `file`: only a block
// device, or a file that backs one, can be storage.
bool could_hide(const file_status& file, const storage_tree& under, const storage_view& view) {
  return !under.complete() && (file.block_device() || backs_a_loop_device(file, view));
}

}  // namespace

or_error<file_status> storage_view::status_of_name(const char* name) const {
  return internal::status_of_name(name);
}

const storage_view& system_storage() {
  static const storage_view view;
  return view;
}

sameness same_file_by_storage(const file_status& one, const file_status& other,
                              const storage_view& view) {
  if (!one.holds_storage() || !other.holds_storage()) {
    return sameness::distinct;
  }
  const storage_tree under_one = everything_under(one, view);
  const storage_tree under_other = everything_under(other, view);
  if (is_storage_in(one, under_other, view) || is_storage_in(other, under_one, view)) {
    return sameness::same;
  }
  // A block device whose own stack is not known may be stacked over the other.
  if ((one.block_device() && !under_one.complete()) ||
      (other.block_device() && !under_other.complete()) || could_hide(one, under_other, view) ||
      could_hide(other, under_one, view)) {
    return sameness::unknown;
  }
  return sameness::distinct;
}

}  // namespace eolconv::internal
