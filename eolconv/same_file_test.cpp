// One file under both names, however reached: links, descriptors, FIFOs and devices under
// both names, overlays, FUSE views, loop devices, images and btrfs, one file the storage of
// the other; and what must still convert, two files that only the probe tells apart.

#include "case_name.h"
#include "fuse_view.h"
#include "mounts.h"
#include "program_test_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// An overlay's and a btrfs's files are found in the mount table by the mount they were
// reached through, which qemu-user's statx does not give.
constexpr const char* no_mount_numbers_under_an_emulator =
    "the emulator's statx gives no mount number, so the mount table cannot be asked";

using namespace eolconv_program_test;

// Both names lead to one file that is no regular file.
std::function<void(const scratch_dir&)> both_names_to(const fs::path& target) {
  return [target](const scratch_dir& dir) {
    link(dir, target, "sample2.txt");
    link(dir, target, "sample.txt");
  };
}

void fifo_under_both_names(const scratch_dir& dir) {
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  both_names_to(fifo)(dir);
}

// sample.txt leads to the input only once the input is open, as descriptor `fd`.
std::function<void(const scratch_dir&)> output_through(const std::string& name) {
  return [name](const scratch_dir& dir) {
    dir.write("sample2.txt", large_crlf_input());
    link(dir, name, "sample.txt");
  };
}

// The name of the descriptor that the program's first open gets (its input's).
std::string first_opened_descriptor(const run_options& options = {}) {
  return "/proc/self/fd/" + std::to_string(first_descriptor_opened(options));
}

// --- Overlays -----------------------------------------------------------------------------

// The folders "lower", "upper", "work" and "merged" in `layers_in`, and an overlay of the
// first two at the last.
void overlay_in(const fs::path& layers_in) {
  if (const std::string why = mount_overlay(layers_in / "lower", layers_in / "upper",
                                            layers_in / "work", layers_in / "merged");
      !why.empty()) {
    GTEST_SKIP() << why;
  }
}

void make_layer_folders(const fs::path& layers_in) {
  for (const char* layer : {"lower", "upper", "work", "merged"}) {
    fs::create_directory(layers_in / layer);
  }
}

// `input` names a file seen through an overlay mount, `output` the same file in the layer
// below it: one file, under two devices, that neither name nor descriptor shows as one.
// With `for_anyone`, everyone may read and write it, so that a user who does not own it can
// run the conversion.
// The layers lie in the folder `base` of the scratch folder.
std::function<void(const scratch_dir&)> overlay_route(const char* input, const char* output,
                                                      bool for_anyone = false,
                                                      const char* base = ".") {
  return [=](const scratch_dir& dir) {
    if (geteuid() != 0) {
      GTEST_SKIP() << "mounting an overlay needs root";
    }
    const fs::path layers_in = dir.path() / base;
    make_layer_folders(layers_in);
    dir.write((fs::path(base) / "lower/file").string(), large_crlf_input());
    if (for_anyone) {
      open_to_another_user(dir);
      if (testing::Test::IsSkipped()) {
        return;
      }
      for (const char* folder : {".", "lower", "upper"}) {
        fs::permissions(layers_in / folder, fs::perms::all);
      }
      fs::permissions(layers_in / "lower/file", fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::group_write |
                                                    fs::perms::others_read |
                                                    fs::perms::others_write);
      // On a file system whose clock ticks coarsely, a change made within the same tick as
      // the last would not show in the change time.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    overlay_in(layers_in);
    if (testing::Test::IsSkipped()) {
      return;
    }
    link(dir, layers_in / "merged/file", input);
    link(dir, layers_in / "lower/file", output);
  };
}

// The overlay route with the file last accessed at `seconds`, or as near it as its file
// system can store.
std::function<void(const scratch_dir&)> overlay_accessed_at(std::int64_t seconds) {
  return [seconds](const scratch_dir& dir) {
    overlay_route("sample2.txt", "sample.txt")(dir);
    if (testing::Test::IsSkipped()) {
      return;
    }
    const std::array<timespec, 2> accessed{timespec{.tv_sec = seconds, .tv_nsec = 0},
                                           timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / "lower/file").c_str(), accessed.data(), 0), 0);
  };
}

void unmount_overlay(const scratch_dir& dir) {
  unmount(dir.path() / "merged");
}

// Both names in one overlay folder: files of one file system, told apart by inode.
void both_names_in_one_overlay_folder(const scratch_dir& dir, const side& way) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting an overlay needs root";
  }
  make_layer_folders(dir.path());
  dir.write((fs::path("lower") / way.input).string(), way.input_form(crlf_input));
  dir.write((fs::path("lower") / way.output).string(), way.input_form(crlf_input));
  overlay_in(dir.path());
  if (testing::Test::IsSkipped()) {
    return;
  }
  link(dir, dir.path() / "merged" / way.input, way.input);
  link(dir, dir.path() / "merged" / way.output, way.output);
}

// --- FUSE -----------------------------------------------------------------------------------

// `through_fuse` names a file seen through a FUSE mount of the folder that holds it,
// `direct` the same file as it is. A FUSE file system answers from its caches, and keeps
// no access time set alone. Needs root and bindfs.
std::function<void(const scratch_dir&)> fuse_route(const char* through_fuse, const char* direct) {
  return [=](const scratch_dir& dir) {
    if (geteuid() != 0) {
      GTEST_SKIP() << "mounting a FUSE file system here needs root";
    }
    fs::create_directory(dir.path() / "real");
    fs::create_directory(dir.path() / "fuse");
    dir.write("real/file", large_crlf_input());
    if (const std::string why = mount_bindfs(dir.path() / "real", dir.path() / "fuse");
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    link(dir, dir.path() / "fuse/file", through_fuse);
    link(dir, dir.path() / "real/file", direct);
  };
}

void unmount_fuse(const scratch_dir& dir) {
  unmount(dir.path() / "fuse");
}

// Sets the access time of `path` an hour ahead, so that reading the file leaves it (a
// file system that records reads only moves an access time older than the last change).
void accessed_in_an_hour(const fs::path& path) {
  const std::array<timespec, 2> times{timespec{.tv_sec = std::time(nullptr) + 3600, .tv_nsec = 0},
                                      timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
}

// A FUSE view (fuse_view.h) of the folder `source` at "view", skipping the test where there
// can be none.
void fuse_view_at_view(const scratch_dir& dir, fuse_view_mode mode, const char* source) {
  if (const std::string why = mount_fuse_view(mode, dir.path() / source, dir.path() / "view");
      !why.empty()) {
    GTEST_SKIP() << why;
  }
}

// "real/file", holding the large input, and a FUSE view of its folder at "view": the side's
// input (with `view_is_output`: its output) leads to the file through the view, the other
// name to the file as it is.
fixture fuse_view_of_the_other_file(fuse_view_mode mode, bool view_is_output) {
  return [mode, view_is_output](const scratch_dir& dir, const side& way) {
    fs::create_directory(dir.path() / "real");
    fs::create_directory(dir.path() / "view");
    dir.write("real/file", way.input_form(large_crlf_input()));
    accessed_in_an_hour(dir.path() / "real/file");
    fuse_view_at_view(dir, mode, "real");
    if (testing::Test::IsSkipped()) {
      return;
    }
    link(dir, dir.path() / "view/file", view_is_output ? way.output : way.input);
    link(dir, dir.path() / "real/file", view_is_output ? way.input : way.output);
  };
}

// An honest FUSE view of a folder holding the side's input, "remote/file"; the output a
// file of the folder's own.
void input_through_an_honest_fuse_view(const scratch_dir& dir, const side& way) {
  fs::create_directory(dir.path() / "remote");
  fs::create_directory(dir.path() / "view");
  dir.write("remote/file", way.input_form(crlf_input));
  dir.write(way.output, old_output);
  accessed_in_an_hour(dir.path() / "remote/file");
  accessed_in_an_hour(dir.path() / way.output);
  fuse_view_at_view(dir, fuse_view_mode::honest, "remote");
  if (testing::Test::IsSkipped()) {
    return;
  }
  link(dir, dir.path() / "view/file", way.input);
}

// Both names lead into one honest FUSE view, to the input and to an output that holds old
// text, or with `output_like_the_input`, what the input holds.
fixture both_names_in_one_fuse_view(bool output_like_the_input) {
  return [output_like_the_input](const scratch_dir& dir, const side& way) {
    fs::create_directory(dir.path() / "remote");
    fs::create_directory(dir.path() / "view");
    dir.write((fs::path("remote") / way.input).string(), way.input_form(crlf_input));
    dir.write((fs::path("remote") / way.output).string(),
              output_like_the_input ? way.input_form(crlf_input) : old_output);
    fuse_view_at_view(dir, fuse_view_mode::honest, "remote");
    if (testing::Test::IsSkipped()) {
      return;
    }
    link(dir, dir.path() / "view" / way.input, way.input);
    link(dir, dir.path() / "view" / way.output, way.output);
  };
}

void unmount_the_fuse_view(const scratch_dir& dir) {
  unmount_fuse_view(dir.path() / "view");
}

// --- Other file systems ---------------------------------------------------------------------

// A tmpfs at the new folder `point` of the scratch folder, skipping the test where there
// can be none.
void tmpfs_at(const scratch_dir& dir, const char* point, const std::string& options) {
  fs::create_directory(dir.path() / point);
  if (const std::string why = mount_tmpfs(dir.path() / point, options); !why.empty()) {
    GTEST_SKIP() << why;
  }
}

// Two distinct files with one inode number, each the first file of a new tmpfs mounted in
// the folder: only the device tells them apart.
void one_inode_number_on_two_file_systems(const scratch_dir& dir) {
  for (const char* mount_point : {"input_fs", "output_fs"}) {
    tmpfs_at(dir, mount_point, "size=1m");
    if (testing::Test::IsSkipped()) {
      return;
    }
  }
  dir.write("input_fs/file", crlf_input);
  dir.write("output_fs/file", old_output);
  struct stat input {};
  struct stat output {};
  ASSERT_EQ(stat((dir.path() / "input_fs/file").c_str(), &input), 0);
  ASSERT_EQ(stat((dir.path() / "output_fs/file").c_str(), &output), 0);
  if (input.st_ino != output.st_ino) {
    GTEST_SKIP() << "the two tmpfs gave their first files inode numbers " << input.st_ino << " and "
                 << output.st_ino;
  }
  link(dir, dir.path() / "input_fs/file", "sample2.txt");
  link(dir, dir.path() / "output_fs/file", "sample.txt");
}

void unmount_both_file_systems(const scratch_dir& dir) {
  for (const char* mount_point : {"input_fs", "output_fs"}) {
    unmount(dir.path() / mount_point);
  }
}

// A tmpfs mounted in the folder as "other_fs", open to all: files there lie on another
// file system than the folder's, which only the probe, or the storage under them, can tell
// apart from one file seen two ways.
void mount_another_file_system(const scratch_dir& dir) {
  tmpfs_at(dir, "other_fs", "size=4m,mode=0777");
}

void unmount_the_other_file_system(const scratch_dir& dir) {
  unmount(dir.path() / "other_fs");
}

// The side's output moved to the other file system, its name in the folder a link to it.
void output_moved_to_the_other_file_system(const scratch_dir& dir, const side& way) {
  mount_another_file_system(dir);
  if (testing::Test::IsSkipped()) {
    return;
  }
  const fs::path moved = dir.path() / "other_fs" / way.output;
  fs::copy_file(dir.path() / way.output, moved);
  fs::permissions(moved, fs::status(dir.path() / way.output).permissions());
  fs::last_write_time(moved, fs::last_write_time(dir.path() / way.output));
  fs::remove(dir.path() / way.output);
  link(dir, moved, way.output);
}

// Two distinct files on two file systems, the input last accessed an hour from now (so that
// reading it does not move that time) and the output a second later: a probe of the output's time
// less a second would find it on the input.
void input_accessed_a_second_before_the_output(const scratch_dir& dir) {
  old_output_and_input(dir, dtou_side);
  output_moved_to_the_other_file_system(dir, dtou_side);
  if (testing::Test::IsSkipped()) {
    return;
  }
  const auto accessed_at = [&](const char* name, std::int64_t seconds) {
    const std::array<timespec, 2> times{timespec{.tv_sec = seconds, .tv_nsec = 500},
                                        timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / name).c_str(), times.data(), 0), 0);
  };
  const std::int64_t in_an_hour = std::time(nullptr) + 3600;
  accessed_at("sample2.txt", in_an_hour);
  accessed_at("sample.txt", in_an_hour + 1);
  // Where every read sets the access time (a file system mounted strictatime), the
  // program's own read would move the input's, and the case would test nothing.
  read_whole(dir.path() / "sample2.txt");
  struct stat input {};
  ASSERT_EQ(stat((dir.path() / "sample2.txt").c_str(), &input), 0);
  if (input.st_atim.tv_sec != in_an_hour) {
    GTEST_SKIP() << "reading the input moved its access time: the file system records every read";
  }
}

// The output a copy of the input, byte for byte and with its times, an hour old: two files
// of one size. With `for_anyone`, both may be read and written by all, in a folder open to
// all, so that a user who owns neither can convert. With `across`, the output lies on
// another file system, where only the probe tells them apart; in one folder, their inode
// numbers do.
fixture output_a_copy_of_the_input(bool for_anyone = false, bool across = true) {
  return [for_anyone, across](const scratch_dir& dir, const side& way) {
    if (for_anyone && geteuid() != 0) {
      GTEST_SKIP() << "running the program as another user needs root";
    }
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {way.input, way.output}) {
      dir.write(name, way.input_form(crlf_input));
      fs::last_write_time(dir.path() / name, an_hour_ago);
      if (for_anyone) {
        fs::permissions(dir.path() / name, fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::group_write |
                                               fs::perms::others_read | fs::perms::others_write);
      }
    }
    if (for_anyone) {
      fs::permissions(dir.path(), fs::perms::all);
    }
    if (across) {
      output_moved_to_the_other_file_system(dir, way);
    }
  };
}

// --- Loop devices and images ----------------------------------------------------------------

// A loop device attached to `file`, named in `device` and by the folder's link `link_name`,
// for detach_loop_device_named; skips the case where this machine gives none.
void loop_device_over(const scratch_dir& dir, const fs::path& file, std::string& device,
                      const char* link_name = "loop") {
  if (const std::string why = attach_loop_device(file, device); !why.empty()) {
    GTEST_SKIP() << why;
  }
  link(dir, device, link_name);
}

// Once no mount holds it any more, the device lets go of its file.
void detach_loop_device_named(const scratch_dir& dir, const char* link_name) {
  std::error_code error;
  const fs::path name = fs::read_symlink(dir.path() / link_name, error);
  if (!error) {
    detach_loop_device(name.string());
  }
}

void detach_the_loop_device(const scratch_dir& dir) {
  detach_loop_device_named(dir, "loop");
}

// A file system made by `mkfs` (its words, the image's name last) in the image `image` of
// the folder, mounted at `point` through a loop device named by the link `loop_link`.
void image_at(const scratch_dir& dir, const char* image, const char* point, const char* loop_link,
              const std::vector<std::string>& mkfs, const char* type,
              std::size_t size = std::size_t{16} << 20) {
  std::string device;
  const std::string why =
      mount_image(dir.path() / image, size, mkfs, type, dir.path() / point, device);
  if (!device.empty()) {
    link(dir, device, loop_link);
  }
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
}

void ext4_image_at(const scratch_dir& dir, const char* image, const char* point,
                   const char* loop_link) {
  image_at(dir, image, point, loop_link, {"mkfs.ext4", "-q", "-F"}, "ext4");
}

void unmount_image_named(const scratch_dir& dir, const char* point, const char* loop_link) {
  std::error_code error;
  const fs::path device = fs::read_symlink(dir.path() / loop_link, error);
  unmount_image(dir.path() / point, error ? std::string() : device.string());
}

// The side's output (with `over_output`: its input) is a link to a loop device over the
// other file, which holds more than a block of text.
fixture loop_device_over_the_other_file(bool over_output) {
  return [over_output](const scratch_dir& dir, const side& way) {
    const char* backing = over_output ? way.output : way.input;
    dir.write(backing, way.input_form(large_crlf_input()));
    std::string device;
    loop_device_over(dir, dir.path() / backing, device);
    if (!testing::Test::IsSkipped()) {
      link(dir, device, over_output ? way.input : way.output);
    }
  };
}

// The overlay route within an ext4 file system that keeps whole seconds (128-byte inodes),
// on a loop device over an image in the folder, the file just written and open to all: a
// user who does not own it can only set its times to now, which shows nothing within the
// second it was written.
void overlay_on_a_coarse_clock(const scratch_dir& dir) {
  image_at(dir, "image", "coarse", "loop", {"mkfs.ext4", "-q", "-F", "-I", "128"}, "ext4");
  if (testing::Test::IsSkipped()) {
    return;
  }
  overlay_route("sample2.txt", "sample.txt", true, "coarse")(dir);
}

void unmount_the_coarse_overlay(const scratch_dir& dir) {
  unmount(dir.path() / "coarse/merged");
  unmount_image_named(dir, "coarse", "loop");
}

// The side's output (with `image_is_input`: its input) leads to an ext4 image, "image",
// mounted at "mnt"; the other name leads to a file in it, which holds the large input (or
// old text).
fixture image_holding_the_other_file(bool image_is_input) {
  return [image_is_input](const scratch_dir& dir, const side& way) {
    ext4_image_at(dir, "image", "mnt", "loop");
    if (testing::Test::IsSkipped()) {
      return;
    }
    dir.write("mnt/file", image_is_input ? old_output : way.input_form(large_crlf_input()));
    link(dir, dir.path() / "image", image_is_input ? way.input : way.output);
    link(dir, dir.path() / "mnt/file", image_is_input ? way.output : way.input);
  };
}

void unmount_mnt(const scratch_dir& dir) {
  unmount_image_named(dir, "mnt", "loop");
}

// The side's input is a second loop device over a file that lies in an ext4 image, the
// output, mounted at "mnt": two loop files stacked.
void loop_over_a_file_in_the_output_image(const scratch_dir& dir, const side& way) {
  image_holding_the_other_file(false).run(dir, way);
  if (testing::Test::IsSkipped()) {
    return;
  }
  fs::remove(dir.path() / way.input);
  std::string device;
  loop_device_over(dir, dir.path() / "mnt/file", device, "inner_loop");
  if (!testing::Test::IsSkipped()) {
    link(dir, device, way.input);
  }
}

void detach_the_inner_loop_and_unmount_mnt(const scratch_dir& dir) {
  detach_loop_device_named(dir, "inner_loop");
  unmount_mnt(dir);
}

// The side's input is a file of an ext4 image mounted at "mnt", reached through an overlay
// whose lower layer is that file system's folder "lower"; the output a second loop device
// over the image.
void second_loop_over_the_image_under_an_overlay(const scratch_dir& dir, const side& way) {
  ext4_image_at(dir, "image", "mnt", "loop");
  if (testing::Test::IsSkipped()) {
    return;
  }
  for (const char* folder : {"mnt/lower", "upper", "work", "merged"}) {
    fs::create_directory(dir.path() / folder);
  }
  dir.write("mnt/lower/file", way.input_form(large_crlf_input()));
  if (const std::string why = mount_overlay(dir.path() / "mnt/lower", dir.path() / "upper",
                                            dir.path() / "work", dir.path() / "merged");
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  link(dir, dir.path() / "merged/file", way.input);
  std::string device;
  loop_device_over(dir, dir.path() / "image", device, "second_loop");
  if (!testing::Test::IsSkipped()) {
    link(dir, device, way.output);
  }
}

void undo_the_overlay_over_the_image(const scratch_dir& dir) {
  unmount(dir.path() / "merged");
  detach_loop_device_named(dir, "second_loop");
  unmount_mnt(dir);
}

// A btrfs on a loop device, mounted at "mnt": the side's input (with `device_is_output`:
// its output) leads to that device, the other name to a file in the btrfs.
fixture btrfs_and_its_device(bool device_is_output) {
  return [device_is_output](const scratch_dir& dir, const side& way) {
    image_at(dir, "image", "mnt", "loop", {"mkfs.btrfs", "-q", "-f"}, "btrfs",
             std::size_t{128} << 20);
    if (testing::Test::IsSkipped()) {
      return;
    }
    dir.write("mnt/file", device_is_output ? way.input_form(crlf_input) : old_output);
    link(dir, dir.path() / "mnt/file", device_is_output ? way.input : way.output);
    link(dir, fs::read_symlink(dir.path() / "loop"), device_is_output ? way.output : way.input);
  };
}

// crlf_input over whole sectors, in either form: all a loop device over it shows.
std::string whole_sectors_of_text() {
  std::string text;
  for (int i = 0; i < 512; ++i) {
    text += crlf_input;
  }
  return text;
}

// The side's input a loop device over "backing", a file beside the output that holds
// whole_sectors_of_text() in the side's form.
void input_a_loop_device_over_an_unrelated_file(const scratch_dir& dir, const side& way) {
  dir.write(way.output, old_output);
  dir.write("backing", way.input_form(whole_sectors_of_text()));
  std::string device;
  loop_device_over(dir, dir.path() / "backing", device);
  if (!testing::Test::IsSkipped()) {
    link(dir, device, way.input);
  }
}

// An unrelated image: the side's input lies in it, the output in the folder.
void input_in_an_unrelated_image(const scratch_dir& dir, const side& way) {
  ext4_image_at(dir, "image", "mnt", "loop");
  if (testing::Test::IsSkipped()) {
    return;
  }
  dir.write(way.output, old_output);
  dir.write("mnt/file", way.input_form(crlf_input));
  link(dir, dir.path() / "mnt/file", way.input);
}

// A FUSE view of the other file that shows what it should not (`mode`), as the input or,
// with `view_is_output`, the output: refused, neither file's bytes or times moved.
program_case misleading_fuse_view(const char* name, fuse_view_mode mode, bool view_is_output) {
  return {.name = name,
          .setup = fuse_view_of_the_other_file(mode, view_is_output),
          .teardown = unmount_the_fuse_view,
          .way = ways::both,
          .status = 1,
          .err = cannot_tell,
          .output_after = large_input_form,
          .input_after = large_input_form,
          .keeps_modification_time = "real/file",
          .keeps_access_time = "real/file"};
}

const std::vector<program_case>& same_file_cases() {
  static const std::vector<program_case> cases{
      program_case{.name = "output_linked_to_input_is_refused",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", crlf_input);
                         link(dir, "sample2.txt", "sample.txt");
                       },
                   .status = 1,
                   .err = same_file,
                   .output_after = crlf_input,
                   .input_after = the_input},
      program_case{.name = "output_hard_linked_to_input_is_refused",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", crlf_input);
                         fs::create_hard_link(dir.path() / "sample2.txt",
                                              dir.path() / "sample.txt");
                       },
                   .status = 1,
                   .err = same_file,
                   .output_after = crlf_input,
                   .input_after = the_input},
      // Through a descriptor the input was opened as: only the opened files are the same.
      program_case{.name = "output_through_proc_self_fd_is_refused",
                   .setup = output_through(first_opened_descriptor()),
                   .status = 1,
                   .err = same_file,
                   .input_after = large_crlf_input,
                   .native_only = "the emulator holds descriptors of its own"},
      program_case{.name = "output_through_closed_stdout_is_refused",
                   .setup = output_through("/dev/stdout"),
                   .options = {.closed_descriptors = {STDOUT_FILENO}},
                   .status = 1,
                   .err = same_file,
                   .input_after = large_crlf_input},
      program_case{.name = "output_through_closed_stdin_is_refused",
                   .setup = output_through("/dev/fd/0"),
                   .options = {.closed_descriptors = {STDIN_FILENO}},
                   .status = 1,
                   .err = same_file,
                   .input_after = large_crlf_input},
      program_case{.name = "device_output_through_proc_self_fd_is_refused",
                   .setup =
                       [](const scratch_dir& dir) {
                         link(dir, "/dev/null", "sample2.txt");
                         link(dir, first_opened_descriptor(), "sample.txt");
                       },
                   .status = 1,
                   .err = same_file,
                   .native_only = "the emulator holds descriptors of its own"},
      // Refused before either is opened: opening a FIFO would block for ever.
      program_case{.name = "fifo_under_both_names_is_refused",
                   .setup = fifo_under_both_names,
                   .status = 1,
                   .err = same_file},
      program_case{.name = "device_under_both_names_is_refused",
                   .setup = both_names_to("/dev/null"),
                   .status = 1,
                   .err = same_file},
      program_case{.name = "input_accessed_a_second_before_the_output_is_converted",
                   .setup = input_accessed_a_second_before_the_output,
                   .teardown = unmount_the_other_file_system,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // Two files, told apart by their devices alone, are not one.
      program_case{.name = "one_inode_number_on_two_file_systems_is_converted",
                   .setup = one_inode_number_on_two_file_systems,
                   .teardown = unmount_both_file_systems,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // One file under two devices: the input must come through whole.
      program_case{.name = "overlay_lower_layer_is_refused",
                   .setup = [](const scratch_dir& dir,
                               const side& way) { overlay_route(way.input, way.output)(dir); },
                   .teardown = unmount_overlay,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input,
                   .keeps_modification_time = "lower/file"},
      program_case{.name = "overlay_lower_layer_is_refused_to_a_user_not_owning_it",
                   .setup = overlay_route("sample2.txt", "sample.txt", true),
                   .teardown = unmount_overlay,
                   .options = {.user = nobody},
                   .status = 1,
                   .err = same_file,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input},
      // The probe's access time must be one the file system can hold, on either side of
      // the input's own, or only the probe that also moves the modification time is left.
      program_case{.name = "overlay_lower_layer_at_the_earliest_time_is_refused",
                   .setup = overlay_accessed_at(-(std::int64_t{1} << 31)),
                   .teardown = unmount_overlay,
                   .status = 1,
                   .err = same_file,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input,
                   .keeps_modification_time = "lower/file"},
      program_case{.name = "overlay_lower_layer_at_the_latest_time_is_refused",
                   .setup = overlay_accessed_at(std::int64_t{1} << 62),
                   .teardown = unmount_overlay,
                   .status = 1,
                   .err = same_file,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input,
                   .keeps_modification_time = "lower/file"},
      program_case{.name = "fuse_view_as_input_is_refused",
                   .setup = fuse_route("sample2.txt", "sample.txt"),
                   .teardown = unmount_fuse,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input},
      program_case{.name = "fuse_view_as_output_is_refused",
                   .setup = fuse_route("sample.txt", "sample2.txt"),
                   .teardown = unmount_fuse,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input},
      // No FUSE view is taken at its word: beside another file system, whatever it shows,
      // the run is refused before either file's times or bytes move.
      misleading_fuse_view("fuse_view_with_fixed_times_as_input_is_refused",
                           fuse_view_mode::fixed_times, false),
      misleading_fuse_view("fuse_view_with_fixed_times_as_output_is_refused",
                           fuse_view_mode::fixed_times, true),
      misleading_fuse_view("fuse_view_with_its_own_cache_as_input_is_refused",
                           fuse_view_mode::cached, false),
      misleading_fuse_view("fuse_view_with_its_own_cache_as_output_is_refused",
                           fuse_view_mode::cached, true),
      misleading_fuse_view("fuse_view_of_size_zero_as_input_is_refused", fuse_view_mode::size_zero,
                           false),
      misleading_fuse_view("fuse_view_of_size_zero_as_output_is_refused", fuse_view_mode::size_zero,
                           true),
      program_case{.name = "honest_fuse_view_of_another_file_as_input_is_refused",
                   .setup = input_through_an_honest_fuse_view,
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = old_output,
                   .input_after = the_input,
                   .keeps_access_time = "remote/file"},
      // Within one FUSE mount, only sizes that differ tell two files apart.
      program_case{.name = "both_names_in_one_fuse_view_of_different_sizes_are_converted",
                   .setup = both_names_in_one_fuse_view(false),
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "both_names_in_one_fuse_view_of_one_size_are_refused",
                   .setup = both_names_in_one_fuse_view(true),
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = the_input,
                   .input_after = the_input},
      // Telling one file seen two ways from two files, and what another user may plant.
      program_case{.name = "output_a_loop_device_over_the_input_is_refused",
                   .setup = loop_device_over_the_other_file(false),
                   .teardown = detach_the_loop_device,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .input_after = large_input_form},
      program_case{.name = "input_a_loop_device_over_the_output_is_refused",
                   .setup = loop_device_over_the_other_file(true),
                   .teardown = detach_the_loop_device,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .output_after = large_input_form},
      // One file lies in storage that the other is: an image, a loop device over a file in
      // an image, a second loop device over an image reached through an overlay, a btrfs and
      // its device. Neither is touched.
      program_case{.name = "output_an_image_holding_the_input_is_refused",
                   .setup = image_holding_the_other_file(false),
                   .teardown = unmount_mnt,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .input_after = large_input_form,
                   .keeps_modification_time = "image"},
      program_case{.name = "input_an_image_holding_the_output_is_refused",
                   .setup = image_holding_the_other_file(true),
                   .teardown = unmount_mnt,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .output_after = old_output,
                   .keeps_modification_time = "image"},
      program_case{.name = "input_a_loop_device_over_a_file_in_the_output_image_is_refused",
                   .setup = loop_over_a_file_in_the_output_image,
                   .teardown = detach_the_inner_loop_and_unmount_mnt,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .keeps_modification_time = "image"},
      program_case{.name = "output_a_second_loop_device_over_the_image_under_an_overlay_is_refused",
                   .setup = second_loop_over_the_image_under_an_overlay,
                   .teardown = undo_the_overlay_over_the_image,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .input_after = large_input_form,
                   .native_only = no_mount_numbers_under_an_emulator,
                   .keeps_modification_time = "image"},
      program_case{.name = "output_the_device_under_a_btrfs_holding_the_input_is_refused",
                   .setup = btrfs_and_its_device(true),
                   .teardown = unmount_mnt,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .input_after = the_input,
                   .native_only = no_mount_numbers_under_an_emulator,
                   .keeps_modification_time = "image"},
      program_case{.name = "input_the_device_under_a_btrfs_holding_the_output_is_refused",
                   .setup = btrfs_and_its_device(false),
                   .teardown = unmount_mnt,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .output_after = old_output,
                   .native_only = no_mount_numbers_under_an_emulator,
                   .keeps_modification_time = "mnt/file"},
      // What must still convert: a file of an unrelated image, a loop device over a file
      // beside the output (whose file system is traced through its block device on a disk,
      // through the mount table on tmpfs), two files in one overlay.
      program_case{.name = "input_in_an_unrelated_image_is_converted",
                   .setup = input_in_an_unrelated_image,
                   .teardown = unmount_mnt,
                   .way = ways::both,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{
          .name = "input_a_loop_device_over_an_unrelated_file_is_converted",
          .setup = input_a_loop_device_over_an_unrelated_file,
          .teardown = detach_the_loop_device,
          .way = ways::both,
          .status = 0,
          .output_after = [](const side& way) { return way.output_form(whole_sectors_of_text()); },
          .input_after = [](const side& way) { return way.input_form(whole_sectors_of_text()); },
          .keeps_modification_time = "backing"},
      program_case{.name = "both_names_in_one_overlay_folder_are_converted",
                   .setup = both_names_in_one_overlay_folder,
                   .teardown = unmount_overlay,
                   .way = ways::both,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // A non-owner's probe sets times to now, which shows nothing within the tick: it waits
      // for the clock to move on, and then sees the input move with the output.
      program_case{.name = "overlay_on_a_coarse_clock_is_refused_to_a_user_not_owning_it",
                   .setup = overlay_on_a_coarse_clock,
                   .teardown = unmount_the_coarse_overlay,
                   .options = {.user = nobody},
                   .status = 1,
                   .err = same_file,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input,
                   .native_only = no_mount_numbers_under_an_emulator},
      // Two files of one size: only the probe tells them apart, and it leaves the input's
      // times alone.
      program_case{.name = "output_copied_with_its_times_is_converted",
                   .setup = output_a_copy_of_the_input(),
                   .teardown = unmount_the_other_file_system,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input,
                   .keeps_modification_time = "sample2.txt",
                   .keeps_access_time = "sample.txt"},
      // In one folder, two inode numbers are two files: no probe, so no time of either moves,
      // and no pause for a clock to move on.
      program_case{.name = "copy_in_one_folder_is_converted_by_a_user_owning_neither_unprobed",
                   .setup = output_a_copy_of_the_input(true, false),
                   .options = {.user = nobody},
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input,
                   .keeps_access_time = "sample.txt"},
      program_case{.name = "output_copied_with_its_times_is_converted_by_a_user_owning_neither",
                   .setup = output_a_copy_of_the_input(true),
                   .teardown = unmount_the_other_file_system,
                   .way = ways::both,
                   .options = {.user = nobody},
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // A probe that cannot be made is no answer: the run is refused, both files kept.
      program_case{.name = "probe_that_cannot_set_a_time_is_refused",
                   .setup = output_a_copy_of_the_input(),
                   .teardown = unmount_the_other_file_system,
                   .way = ways::both,
                   .options = with_faults({.calls = "futimens", .error = ENOSYS}),
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = the_input,
                   .input_after = the_input},
      // The output's third look is the probe's first: the first two are at its open and
      // beside the input's size.
      program_case{.name = "probe_that_cannot_look_at_the_output_is_refused",
                   .setup = output_a_copy_of_the_input(),
                   .teardown = unmount_the_other_file_system,
                   .way = ways::both,
                   .options = with_faults({.calls = "statx", .error = ENOTCONN, .from = 3}),
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = the_input,
                   .input_after = the_input},
      program_case{
          .name = "probe_that_cannot_look_at_the_input_is_refused",
          .setup = output_a_copy_of_the_input(),
          .teardown = unmount_the_other_file_system,
          .options = with_faults(
              {.calls = "statx", .error = ENOTCONN, .on = io_faults::target::input, .from = 4}),
          .status = 1,
          .err = cannot_tell,
          .output_after = the_input,
          .input_after = the_input},
  };
  return cases;
}

class eolconv_same_file : public testing::TestWithParam<program_run> {};

TEST_P(eolconv_same_file, leaves_the_expected_files_and_messages) {
  expect_the_run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(cases, eolconv_same_file,
                         testing::ValuesIn(program_runs(same_file_cases())), case_name{});

}  // namespace
