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

  std::optional<file_status> status(int fd) override {
    if (++looks_ > case_.looks_before_failing && case_.failing_looks > looks_failed_) {
      ++looks_failed_;
      errno = EIO;
      return std::nullopt;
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

  int set_times(int fd, const timespec* times) override {
    if (case_.failing_sets > sets_failed_) {
      ++sets_failed_;
      return EIO;
    }
    if (times != nullptr && !case_.owner) {
      return EPERM;
    }
    stamps& file = file_of(fd);
    file.changed = stamp(now_);
    if (times != nullptr && case_.keeps_set_times) {
      file.accessed = times[0];
      file.modified = times[1];
    } else {
      file.accessed = file.modified = stamp(now_);
    }
    return 0;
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

TEST(block_device, is_one_file_with_what_backs_its_stack) {
  const scratch_dir dir;
  dir.write("image", "one");
  dir.write("other_image", "two");
  const std::optional<file_status> image = status_of_name((dir.path() / "image").c_str());
  const std::optional<file_status> other_image =
      status_of_name((dir.path() / "other_image").c_str());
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
  // The scratch folder's own file system, where the images lie: a disk /sys shows, or one
  // on no block device, which the mount table shows by the mount the images were reached
  // through.
  const dev_t scratch = image->device;
  std::string mount_table = "30 1 0:40 / /elsewhere rw - tmpfs tmpfs rw\n";
  if (major(scratch) != 0) {
    sysfs.add("scratch_disk", major(scratch), minor(scratch));
  } else {
    mount_table += std::to_string(image->mount) + " 1 0:1 / /scratch rw - tmpfs tmpfs rw\n";
  }
  fake_sysfs::write(dir.path() / "mountinfo", mount_table);
  const std::string root = (dir.path() / "sys").string();
  const std::string table = (dir.path() / "mountinfo").string();
  const storage_view view{.sysfs = root.c_str(), .mount_table = table.c_str()};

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
    EXPECT_EQ(same_file_by_storage(p.device, p.other, view), p.expected)
        << p.what;
  }
}

}  // namespace
