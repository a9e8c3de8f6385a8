#include "file_identity.h"
#include "case_name.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace eolconv::internal;
using namespace std::chrono_literals;

timespec to_timespec(std::chrono::nanoseconds since_epoch) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {.tv_sec = seconds.count(), .tv_nsec = (since_epoch - seconds).count()};
}

std::chrono::nanoseconds from_timespec(const timespec& time) {
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

std::chrono::nanoseconds rounded_down(std::chrono::nanoseconds time, std::chrono::nanoseconds to) {
  return time - (time % to);
}

// How the files, the routes to them and the caller behave in one probe case.
struct probe_case {
  const char* name;
  bool one_file;  // whether the two descriptors lead to one file
  sameness expected;
  bool owner = true;                    // whether times other than now may be set
  bool keeps_set_times = true;          // false: the file system keeps nothing but now
  std::chrono::nanoseconds tick = 1ns;  // the granularity of the times the file system keeps
  // The rounding of the input's route (a view over SFTP shows whole seconds).
  std::chrono::nanoseconds input_route = 1ns;
  std::chrono::nanoseconds modified_ago = 1h;     // when the files were last written
  std::chrono::nanoseconds input_older_by = 0ns;  // and how much earlier the input was
  int looks_before_failing = 0;                   // how many status looks succeed first
  // At this look (counted over all looks), another process reads the input, moving its
  // access time.
  int input_read_at_look = 0;
  int failing_looks = 0;  // how many status looks then fail
  int failing_sets = 0;   // how many time sets fail first, with EIO
  int waits = 0;          // how many pauses the probe may make
};

}  // namespace

namespace eolconv::internal {

void PrintTo(sameness verdict, std::ostream* os) {
  constexpr std::array<const char*, 3> names{"distinct", "same", "unknown"};
  *os << names.at(static_cast<std::size_t>(verdict));
}

}  // namespace eolconv::internal

namespace {

void PrintTo(const probe_case& c, std::ostream* os) {
  *os << c.name;
}

// One or two files with time stamps, a clock that moves only when the probe waits, and
// the two descriptors the probe is given.
class fake_files final : public probe_access {
public:
  static constexpr int in = 3;
  static constexpr int out = 4;

  explicit fake_files(const probe_case& c) : case_(c) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const timespec written = stamp(now_ - c.modified_ago - (i == 0 ? c.input_older_by : 0ns));
      files_.at(i) = {.accessed = written, .modified = written, .changed = written};
    }
    originals_ = files_;
  }

  or_error<file_status> status(int fd) override {
    if (++looks_ > case_.looks_before_failing && case_.failing_looks > looks_failed_) {
      ++looks_failed_;
      return os_error(EIO);
    }
    if (looks_ == case_.input_read_at_look) {
      files_.front().accessed.tv_sec += 1;
    }
    const stamps& file = file_of(fd);
    const auto route = [&](const timespec& time) {
      return fd == in ? to_timespec(rounded_down(from_timespec(time), case_.input_route)) : time;
    };
    return file_status{.device = static_cast<dev_t>(fd),
                       .inode = 1,
                       .mode = S_IFREG | 0644,
                       .represented = 0,
                       .size = 100,
                       .accessed = route(file.accessed),
                       .modified = route(file.modified),
                       .changed = route(file.changed)};
  }

  os_error set_times(int fd, const timespec* times) override {
    if (case_.failing_sets > sets_failed_) {
      ++sets_failed_;
      return os_error(EIO);
    }
    if (times != nullptr && !case_.owner) {
      return os_error(EPERM);
    }
    stamps& file = file_of(fd);
    file.changed = stamp(now_);
    if (times != nullptr && case_.keeps_set_times) {
      file.accessed = times[0];
      file.modified = times[1];
    } else {
      file.accessed = file.modified = stamp(now_);
    }
    return {};
  }

  void wait(std::chrono::milliseconds how_long) override {
    now_ += how_long;
    ++waits_;
  }

  [[nodiscard]] int waits() const { return waits_; }

  // Whether the file behind `fd` holds the access and modification times it began with.
  [[nodiscard]] bool kept_its_times(int fd) const {
    const stamps& now = files_.at(index_of(fd));
    const stamps& then = originals_.at(index_of(fd));
    return same_time(now.accessed, then.accessed) && same_time(now.modified, then.modified);
  }

  [[nodiscard]] bool kept_its_change_time(int fd) const {
    return same_time(files_.at(index_of(fd)).changed, originals_.at(index_of(fd)).changed);
  }

private:
  struct stamps {
    timespec accessed;
    timespec modified;
    timespec changed;
  };

  [[nodiscard]] std::size_t index_of(int fd) const { return case_.one_file || fd == in ? 0 : 1; }
  stamps& file_of(int fd) { return files_.at(index_of(fd)); }
  [[nodiscard]] timespec stamp(std::chrono::nanoseconds time) const {
    return to_timespec(rounded_down(time, case_.tick));
  }

  probe_case case_;
  std::chrono::nanoseconds now_ = 1'700'000'000'300'000'000ns;
  std::array<stamps, 2> files_{};
  std::array<stamps, 2> originals_{};
  int looks_ = 0;
  int looks_failed_ = 0;
  int sets_failed_ = 0;
  int waits_ = 0;
};

class probe : public testing::TestWithParam<probe_case> {};

TEST_P(probe, tells_one_file_from_two_or_gives_no_answer) {
  const probe_case& c = GetParam();
  fake_files files(c);
  EXPECT_EQ(same_file_by_probe(fake_files::in, fake_files::out, files), c.expected);
  EXPECT_EQ(files.waits(), c.waits);
  if (!c.one_file && c.input_read_at_look == 0) {
    // Another file is only looked at.
    EXPECT_TRUE(files.kept_its_times(fake_files::in));
    EXPECT_TRUE(files.kept_its_change_time(fake_files::in));
  }
  if (c.owner && c.keeps_set_times && c.failing_sets == 0) {
    EXPECT_TRUE(files.kept_its_times(fake_files::out)) << "the output's times are put back";
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, probe,
    testing::Values(
        probe_case{.name = "owner_finds_one_file", .one_file = true, .expected = sameness::same},
        probe_case{
            .name = "owner_finds_two_files", .one_file = false, .expected = sameness::distinct},
        probe_case{.name = "owner_finds_one_file_through_a_route_of_whole_seconds",
                   .one_file = true,
                   .expected = sameness::same,
                   .input_route = 1s},
        probe_case{.name = "owner_finds_one_file_on_a_clock_of_two_seconds",
                   .one_file = true,
                   .expected = sameness::same,
                   .tick = 2s,
                   .modified_ago = 0s},
        // Times of whole even seconds, as a mark is: the mark must still be none of them.
        probe_case{.name = "owner_finds_two_files_on_a_clock_of_two_seconds",
                   .one_file = false,
                   .expected = sameness::distinct,
                   .tick = 2s},
        // The mark below both, not between them where it could be the input's time.
        probe_case{
            .name = "owner_finds_two_files_written_four_seconds_apart_on_a_clock_of_two_seconds",
            .one_file = false,
            .expected = sameness::distinct,
            .tick = 2s,
            .input_older_by = 4s},
        probe_case{.name = "non_owner_finds_one_file",
                   .one_file = true,
                   .expected = sameness::same,
                   .owner = false},
        probe_case{.name = "non_owner_finds_two_files",
                   .one_file = false,
                   .expected = sameness::distinct,
                   .owner = false},
        probe_case{.name = "file_system_keeping_only_now_finds_one_file",
                   .one_file = true,
                   .expected = sameness::same,
                   .keeps_set_times = false},
        probe_case{.name = "file_system_keeping_only_now_finds_two_files",
                   .one_file = false,
                   .expected = sameness::distinct,
                   .keeps_set_times = false},
        // Written within the clock's tick: a time set to now shows nothing until it moves on.
        probe_case{.name = "non_owner_on_a_coarse_clock_finds_one_file_once_it_moves",
                   .one_file = true,
                   .expected = sameness::same,
                   .owner = false,
                   .tick = 1s,
                   .modified_ago = 0s,
                   .waits = 1},
        probe_case{.name = "non_owner_on_a_coarse_clock_finds_two_files_once_it_moves",
                   .one_file = false,
                   .expected = sameness::distinct,
                   .owner = false,
                   .tick = 1s,
                   .modified_ago = 0s,
                   .waits = 1},
        // A clock of jiffies at 300 Hz: two time stamps taken 2 s apart can be a little less.
        probe_case{.name = "non_owner_on_a_clock_of_jiffies_finds_two_files_once_it_moves",
                   .one_file = false,
                   .expected = sameness::distinct,
                   .owner = false,
                   .tick = 3333333ns,
                   .modified_ago = 0s,
                   .waits = 1},
        // A move of the output's time too small to show through a route of whole seconds
        // proves nothing.
        probe_case{.name = "non_owner_waits_for_a_move_every_route_shows",
                   .one_file = false,
                   .expected = sameness::distinct,
                   .owner = false,
                   .input_route = 1s,
                   .modified_ago = 1500ms,
                   .waits = 1},
        probe_case{.name = "non_owner_finds_one_file_through_a_route_of_whole_seconds",
                   .one_file = true,
                   .expected = sameness::same,
                   .owner = false,
                   .input_route = 1s,
                   .modified_ago = 200ms,
                   .waits = 1},
        probe_case{.name = "look_failing_once_is_tried_again",
                   .one_file = true,
                   .expected = sameness::same,
                   .failing_looks = 1,
                   .waits = 0},
        // The input unseen after the output showed the mark: no answer, the times put back.
        probe_case{.name = "look_at_the_input_after_the_mark_failing_is_tried_again",
                   .one_file = false,
                   .expected = sameness::distinct,
                   .looks_before_failing = 3,
                   .failing_looks = 1,
                   .waits = 0},
        // A failure is tried again at once, a clock that has not moved only after a pause.
        probe_case{.name = "look_failing_once_on_a_coarse_clock_is_tried_at_once_and_after_a_tick",
                   .one_file = true,
                   .expected = sameness::same,
                   .owner = false,
                   .tick = 1s,
                   .modified_ago = 0s,
                   .failing_looks = 1,
                   .waits = 1},
        // Read by another process between the probe's looks, the input shows neither the
        // mark nor its own times: looked at again at once.
        probe_case{.name = "input_read_during_the_probe_is_probed_again_at_once",
                   .one_file = false,
                   .expected = sameness::distinct,
                   .input_read_at_look = 3,
                   .waits = 0},
        probe_case{.name = "failing_looks_give_no_answer",
                   .one_file = false,
                   .expected = sameness::unknown,
                   .failing_looks = 100,
                   .waits = 0},
        probe_case{.name = "failing_time_sets_give_no_answer",
                   .one_file = false,
                   .expected = sameness::unknown,
                   .failing_sets = 100,
                   .waits = 0},
        probe_case{.name = "time_set_failing_once_is_tried_again",
                   .one_file = false,
                   .expected = sameness::distinct,
                   .owner = false,
                   .failing_sets = 2,
                   .waits = 0}),
    case_name{});

// A tree laid out as /sys lays out block devices: dev/block/MAJOR:MINOR links to each
// device's folder, which holds its number, and for a loop device its backing file, for a
// partition a "partition" file inside its disk's folder, for a stacked device its "slaves".
class fake_sysfs {
public:
  explicit fake_sysfs(const fs::path& root) : root_(root) {
    fs::create_directories(root / "dev/block");
  }

  fs::path add(const fs::path& folder, unsigned int major, unsigned int minor) {
    fs::path device = root_ / "devices" / folder;
    fs::create_directories(device);
    write(device / "dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
    fs::create_directory_symlink(
        device, root_ / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor)));
    return device;
  }

  void add_loop(const char* name, unsigned int minor, const std::string& backing_file) {
    const fs::path device = add(name, 7, minor);
    fs::create_directory(device / "loop");
    write(device / "loop/backing_file", backing_file + "\n");
  }

  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

private:
  fs::path root_;
};

file_status block_device(unsigned int major, unsigned int minor) {
  return {.device = 5,
          .inode = 1,
          .mode = S_IFBLK | 0660,
          .represented = makedev(major, minor),
          .size = 0,
          .accessed = {},
          .modified = {},
          .changed = {}};
}

// `file` as if it lay on a file system on the device MAJOR:MINOR.
file_status on_file_system(file_status file, unsigned int major, unsigned int minor) {
  file.device = makedev(major, minor);
  return file;
}

// The scratch folder's own file system, where a test's images lie, as `file` shows it: a
// disk /sys shows, or one on no block device, which the mount table shows by the mount the
// file was reached through.
void add_the_scratch_file_system(fake_sysfs& sysfs, const file_status& file,
                                 std::string& mount_table) {
  if (major(file.device) != 0) {
    sysfs.add("scratch_disk", major(file.device), minor(file.device));
  } else {
    mount_table += std::to_string(file.mount) + " 1 0:1 / /scratch rw - tmpfs tmpfs rw\n";
  }
}

TEST(block_device, is_one_file_with_what_backs_its_stack) {
  const scratch_dir dir;
  dir.write("image", "one");
  dir.write("other_image", "two");
  const or_error<file_status> image = status_of_name((dir.path() / "image").c_str());
  const or_error<file_status> other_image = status_of_name((dir.path() / "other_image").c_str());
  ASSERT_TRUE(image && other_image);

  fake_sysfs sysfs(dir.path() / "sys");
  sysfs.add_loop("loop0", 0, (dir.path() / "image").string());
  const fs::path partition = sysfs.add("loop0/loop0p1", 259, 0);
  fake_sysfs::write(partition / "partition", "1\n");
  const fs::path mapped = sysfs.add("dm-0", 253, 0);
  fs::create_directory(mapped / "slaves");
  fs::create_directory_symlink(dir.path() / "sys/devices/loop0", mapped / "slaves/loop0");
  // The name of a backing file that is gone is marked so; a file of that very name is
  // another.
  sysfs.add_loop("loop1", 1, (dir.path() / "gone").string() + " (deleted)");
  dir.write("gone (deleted)", "three");
  sysfs.add_loop("loop2", 2, (dir.path() / "image").string());
  sysfs.add_loop("loop3", 3, (dir.path() / "other_image").string());
  sysfs.add_loop("loop4", 4, (dir.path() / "renamed_since").string());
  // Over a disk and a partition of it: the disk is reached twice.
  const fs::path mapped_twice = sysfs.add("dm-1", 253, 1);
  fs::create_directory(mapped_twice / "slaves");
  fs::create_directory_symlink(dir.path() / "sys/devices/loop0", mapped_twice / "slaves/loop0");
  fs::create_directory_symlink(partition, mapped_twice / "slaves/loop0p1");
  sysfs.add("sda", 8, 0);
  fake_sysfs::write(sysfs.add("sda/sda1", 8, 1) / "partition", "1\n");
  // Layers that cannot be read: a "partition" file that is a folder, "slaves" a file.
  fs::create_directory(sysfs.add("sda/sda2", 8, 2) / "partition");
  fake_sysfs::write(sysfs.add("dm-2", 253, 2) / "slaves", "");
  std::string mount_table = "30 1 0:40 / /elsewhere rw - tmpfs tmpfs rw\n";
  add_the_scratch_file_system(sysfs, *image, mount_table);
  fake_sysfs::write(dir.path() / "mountinfo", mount_table);
  const std::string root = (dir.path() / "sys").string();
  const std::string table = (dir.path() / "mountinfo").string();
  const storage_view view(root.c_str(), table.c_str());

  struct pair {
    const char* what;
    file_status device;
    file_status other;
    sameness expected;
  };
  // The other file, on a file system on no block device, as tmpfs is.
  file_status elsewhere = on_file_system(*other_image, 0, 40);
  elsewhere.mount = 30;
  file_status fifo = *image;
  fifo.mode = S_IFIFO | 0600;
  const std::vector<pair> pairs{
      {"a loop device over the file", block_device(7, 0), *image, sameness::same},
      {"a loop device over another file", block_device(7, 0), elsewhere, sameness::distinct},
      {"a partition of a loop device over the file", block_device(259, 0), *image, sameness::same},
      {"a mapped device stacked over one", block_device(253, 0), *image, sameness::same},
      {"a mapped device over a disk and its partition", block_device(253, 1), elsewhere,
       sameness::distinct},
      {"a loop device whose file's name is gone", block_device(7, 1), *image, sameness::unknown},
      {"a loop device whose file cannot be found", block_device(7, 4), *image, sameness::unknown},
      {"a device /sys does not show", block_device(9, 9), *image, sameness::unknown},
      {"a disk and a device /sys does not show", block_device(8, 0), block_device(9, 9),
       sameness::unknown},
      {"a device whose partition file cannot be read", block_device(8, 2), *image,
       sameness::unknown},
      {"a device whose slaves cannot be listed", block_device(253, 2), *image, sameness::unknown},
      {"a device and a FIFO", block_device(7, 0), fifo, sameness::distinct},
      {"a disk and a file on a file system on a partition of it", block_device(8, 0),
       on_file_system(*other_image, 8, 1), sameness::same},
      {"a partition and a file on a file system on its disk", block_device(8, 1),
       on_file_system(*other_image, 8, 0), sameness::same},
      {"a disk and a file on a file system on another", block_device(7, 0),
       on_file_system(*other_image, 8, 1), sameness::distinct},
      {"a device and a file on no block device", block_device(7, 0), elsewhere, sameness::distinct},
      {"a device and a file on one /sys does not show", block_device(7, 0),
       on_file_system(*other_image, 9, 9), sameness::unknown},
      {"a partition and its disk", block_device(8, 1), block_device(8, 0), sameness::same},
      {"a disk and its partition", block_device(8, 0), block_device(8, 1), sameness::same},
      {"a disk and a loop device", block_device(8, 0), block_device(7, 0), sameness::distinct},
      {"two loop devices over one file", block_device(7, 2), block_device(253, 0), sameness::same},
      {"loop devices over different files", block_device(7, 3), block_device(7, 0),
       sameness::distinct},
  };
  for (const pair& p : pairs) {
    EXPECT_EQ(same_file_by_storage(p.device, p.other, view), p.expected) << p.what;
  }
}

// Names that lead where a case says (an overlay's layers, a btrfs's device) and elsewhere
// where the system says.
class fake_names final : public storage_view {
public:
  fake_names(const char* sysfs, const char* mount_table) : storage_view(sysfs, mount_table) {}

  void name(const std::string& path, const file_status& status) { named_[path] = status; }

  [[nodiscard]] or_error<file_status> status_of_name(const char* name) const override {
    const auto found = named_.find(name);
    return found != named_.end() ? or_error<file_status>(found->second)
                                 : storage_view::status_of_name(name);
  }

private:
  std::map<std::string, file_status> named_;
};

// A file reached through the mount numbered `mount`, on a file system on no block device.
file_status through_mount(std::uint64_t mount, unsigned int minor_number) {
  file_status file = on_file_system(block_device(0, 0), 0, minor_number);
  file.mode = S_IFREG | 0644;
  file.inode = minor_number;
  file.mount = mount;
  file.mount_known = true;
  return file;
}

file_status folder_on(unsigned int major_number, unsigned int minor_number) {
  file_status folder = on_file_system(block_device(0, 0), major_number, minor_number);
  folder.mode = S_IFDIR | 0755;
  return folder;
}

TEST(storage, is_traced_through_deep_stacks_and_the_mount_table) {
  const scratch_dir dir;
  for (const char* name : {"image_a", "image_b", "image_c", "plain"}) {
    dir.write(name, name);
  }
  const auto status = [&](const char* name) {
    return *status_of_name((dir.path() / name).c_str());
  };
  const file_status image_a = status("image_a");
  const file_status image_b = status("image_b");
  const file_status image_c = status("image_c");
  const file_status plain = status("plain");

  fake_sysfs sysfs(dir.path() / "sys");
  // Two loop files under one mapped device; a device four layers over a third.
  sysfs.add_loop("loop0", 0, (dir.path() / "image_a").string());
  sysfs.add_loop("loop3", 3, (dir.path() / "image_b").string());
  const fs::path mapped = sysfs.add("dm-3", 253, 3);
  fs::create_directory(mapped / "slaves");
  for (const char* loop : {"loop0", "loop3"}) {
    fs::create_directory_symlink(dir.path() / "sys/devices" / loop, mapped / "slaves" / loop);
  }
  sysfs.add_loop("loop5", 5, (dir.path() / "image_c").string());
  const fs::path partition = sysfs.add("loop5/loop5p1", 259, 5);
  fake_sysfs::write(partition / "partition", "1\n");
  const fs::path raid = sysfs.add("md0", 9, 0);
  fs::create_directory(raid / "slaves");
  fs::create_directory_symlink(partition, raid / "slaves/loop5p1");
  const fs::path top = sysfs.add("dm-4", 253, 4);
  fs::create_directory(top / "slaves");
  fs::create_directory_symlink(raid, top / "slaves/md0");
  // Disks, and a btrfs over two of them.
  sysfs.add("sda", 8, 0);
  fake_sysfs::write(sysfs.add("sda/sda1", 8, 1) / "partition", "1\n");
  for (const auto& [name, minor_number] : {std::pair{"sdb", 16U}, {"sdc", 32U}, {"sdd", 48U}}) {
    sysfs.add(name, 8, minor_number);
  }
  const fs::path btrfs_devices = dir.path() / "sys/fs/btrfs/0123-uuid/devices";
  fs::create_directories(btrfs_devices);
  for (const char* disk : {"sdb", "sdc"}) {
    fs::create_directory_symlink(dir.path() / "sys/devices" / disk, btrfs_devices / disk);
  }

  std::string mount_table =
      "30 1 0:40 / /elsewhere rw - tmpfs tmpfs rw\n"
      // Layers on a partition, on a btrfs, on a loop device; a colon and a space escaped.
      "40 1 0:50 / /merged rw shared:1 - overlay overlay rw,lowerdir=/l/a:/l/b\\134:c,"
      "upperdir=/l/with\\040space,workdir=/l/work\n"
      "41 1 0:61 / /l/b rw - btrfs /dev/fake_sdb rw,subvol=/\n"
      // A container's root, whose layers this namespace does not show; a layer named
      // relative to where it was mounted; a FUSE daemon's.
      "43 1 0:51 / / rw - overlay overlay rw,lowerdir=/gone/lower,upperdir=/gone/upper\n"
      "44 1 0:52 / /relative rw - overlay overlay rw,lowerdir=lower\n"
      "45 1 0:53 / /remote rw - fuse.sshfs host:/ rw\n";
  add_the_scratch_file_system(sysfs, plain, mount_table);
  fake_sysfs::write(dir.path() / "mountinfo", mount_table);
  const std::string root = (dir.path() / "sys").string();
  const std::string table = (dir.path() / "mountinfo").string();
  fake_names view(root.c_str(), table.c_str());
  view.name("/l/a", folder_on(8, 1));
  file_status in_btrfs = through_mount(41, 61);
  in_btrfs.mode = S_IFDIR | 0755;
  view.name("/l/b:c", in_btrfs);
  view.name("/l/with space", folder_on(7, 0));
  view.name("/dev/fake_sdb", block_device(8, 16));

  file_status unknown_mount = through_mount(0, 55);
  unknown_mount.mount_known = false;
  struct pair {
    const char* what;
    file_status one;
    file_status other;
    sameness expected;
  };
  const file_status overlay_file = through_mount(40, 50);
  const file_status in_the_container = through_mount(43, 51);
  const std::vector<pair> pairs{
      {"a mapped device over two loop files, and the second file", block_device(253, 3), image_b,
       sameness::same},
      {"a mapped device over two loop files, and a file backing neither", block_device(253, 3),
       plain, sameness::distinct},
      {"a device four layers over a file, and the file", block_device(253, 4), image_c,
       sameness::same},
      {"a file on a file system four layers over a file, and that file",
       on_file_system(plain, 253, 4), image_c, sameness::same},
      {"a loop device four layers under a file system, and a file on it", block_device(7, 5),
       on_file_system(plain, 253, 4), sameness::same},
      {"a file on one stack, and the file under another", on_file_system(plain, 253, 3), image_c,
       sameness::distinct},
      {"a disk under an overlay's lower layer, and a file of the overlay", block_device(8, 0),
       overlay_file, sameness::same},
      {"a device of a btrfs holding a layer, and a file of the overlay", block_device(8, 32),
       overlay_file, sameness::same},
      {"the file backing a layer's device, and a file of the overlay", image_a, overlay_file,
       sameness::same},
      {"an unrelated disk, and a file of the overlay", block_device(8, 48), overlay_file,
       sameness::distinct},
      {"a file, and a file of the overlay", plain, overlay_file, sameness::distinct},
      {"a disk, and a file of a root whose layers are not shown", block_device(8, 48),
       in_the_container, sameness::unknown},
      {"a file backing no loop device, and a file of that root", plain, in_the_container,
       sameness::distinct},
      {"a file backing a loop device, and a file of that root", image_b, in_the_container,
       sameness::unknown},
      {"a disk, and a file of an overlay with a relative layer", block_device(8, 48),
       through_mount(44, 52), sameness::unknown},
      {"a disk, and a file of a FUSE mount", block_device(8, 48), through_mount(45, 53),
       sameness::unknown},
      {"a disk, and a file of a mount the table does not list", block_device(8, 48),
       through_mount(99, 54), sameness::unknown},
      {"a disk, and a file whose mount is not known", block_device(8, 48), unknown_mount,
       sameness::unknown},
      {"a disk, and a file of a tmpfs", block_device(8, 48), through_mount(30, 40),
       sameness::distinct},
      {"a device /sys does not show, and a file backing none", block_device(60, 1), plain,
       sameness::unknown},
  };
  for (const pair& p : pairs) {
    EXPECT_EQ(same_file_by_storage(p.one, p.other, view), p.expected) << p.what;
    EXPECT_EQ(same_file_by_storage(p.other, p.one, view), p.expected) << p.what << ", reversed";
  }
}

}  // namespace
