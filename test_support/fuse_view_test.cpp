#include "fuse_view.h"

#include "case_name.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view first_text = "one\r\n";
constexpr std::string_view added_text = "two\r\n";
constexpr std::string_view both_texts = "one\r\ntwo\r\n";
constexpr unsigned int nobody = 65534;

struct stat status_of(const fs::path& file) {
  struct stat status {};
  EXPECT_EQ(stat(file.c_str(), &status), 0) << file << ": " << std::strerror(errno);
  return status;
}

std::pair<std::time_t, long> seconds_and_nanoseconds(const timespec& time) {
  return {time.tv_sec, time.tv_nsec};
}

// A time an hour before the file's, which no look at it can have shown.
timespec an_hour_before(const struct stat& status) {
  return {.tv_sec = status.st_mtim.tv_sec - 3600, .tv_nsec = 0};
}

void expect_times(const struct stat& shown, const struct stat& expected) {
  EXPECT_EQ(seconds_and_nanoseconds(shown.st_atim), seconds_and_nanoseconds(expected.st_atim))
      << "access time";
  EXPECT_EQ(seconds_and_nanoseconds(shown.st_mtim), seconds_and_nanoseconds(expected.st_mtim))
      << "modification time";
  EXPECT_EQ(seconds_and_nanoseconds(shown.st_ctim), seconds_and_nanoseconds(expected.st_ctim))
      << "change time";
}

std::string read_whole(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  EXPECT_TRUE(stream) << "cannot open " << file;
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Closes the descriptor it holds when it goes out of scope.
struct descriptor {
  explicit descriptor(int opened) : fd(opened) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  descriptor(descriptor&&) = delete;
  descriptor& operator=(descriptor&&) = delete;
  ~descriptor() {
    if (fd >= 0) {
      close(fd);
    }
  }
  int fd;
};

bool written_whole(int fd, std::string_view bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A scratch folder holding `real/file`, `first_text`, and a view of `real` at `view`.
class view_of_a_folder : public testing::Test {
protected:
  void mount(fuse_view_mode mode) {
    fs::create_directory(real());
    fs::create_directory(view());
    dir_.write("real/file", first_text);
    if (const std::string why = mount_fuse_view(mode, real(), view()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // The daemon returns only once its mount is in place.
    struct statfs file_system {};
    ASSERT_EQ(statfs(view().c_str(), &file_system), 0) << std::strerror(errno);
    EXPECT_EQ(file_system.f_type, FUSE_SUPER_MAGIC) << "no FUSE mount at " << view();
  }
  void TearDown() override { unmount_fuse_view(view()); }

  [[nodiscard]] fs::path real() const { return dir_.path() / "real"; }
  [[nodiscard]] fs::path view() const { return dir_.path() / "view"; }

  scratch_dir dir_;
};

struct view_case {
  std::string name;
  fuse_view_mode mode;
  // What the view shows of a file once it has grown from first_text to both_texts and had
  // its times set, after a first look at it: its size,
  off_t size_shown;
  // whether its times as they now are (else those of the first look),
  bool shows_new_times;
  // and what a read through the view gets.
  std::string_view contents_read;
};

const view_case view_cases[] = {
    {"honest", fuse_view_mode::honest, both_texts.size(), true, both_texts},
    {"fixed_times", fuse_view_mode::fixed_times, both_texts.size(), false, both_texts},
    // The kernel takes the size the daemon shows, and reads no further.
    {"cached", fuse_view_mode::cached, first_text.size(), false, first_text},
    {"size_zero", fuse_view_mode::size_zero, 0, true, both_texts},
};

class fuse_view_modes : public view_of_a_folder, public testing::WithParamInterface<view_case> {
protected:
  void SetUp() override { mount(GetParam().mode); }
};

TEST_P(fuse_view_modes, show_a_change_to_the_real_file_as_they_say) {
  const view_case& view_case = GetParam();
  const descriptor open_in_view(open((view() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(open_in_view.fd, 0) << std::strerror(errno);
  const struct stat first_look = status_of(view() / "file");
  { std::ofstream(real() / "file", std::ios::binary | std::ios::app) << added_text; }
  const timespec mark = an_hour_before(first_look);
  const std::array<timespec, 2> times{mark, mark};
  ASSERT_EQ(utimensat(AT_FDCWD, (real() / "file").c_str(), times.data(), 0), 0);

  // By name, and through a descriptor, which no lookup of the name refreshes.
  struct stat through_descriptor {};
  ASSERT_EQ(fstat(open_in_view.fd, &through_descriptor), 0) << std::strerror(errno);
  for (const struct stat& shown : {status_of(view() / "file"), through_descriptor}) {
    EXPECT_EQ(shown.st_size, view_case.size_shown);
    expect_times(shown, view_case.shows_new_times ? status_of(real() / "file") : first_look);
  }
  EXPECT_EQ(read_whole(view() / "file"), view_case.contents_read);
}

TEST_P(fuse_view_modes, pass_changes_through_to_the_real_files) {
  const view_case& view_case = GetParam();
  const struct stat first_look = status_of(view() / "file");
  const timespec mark = an_hour_before(first_look);
  {
    const descriptor written_in_view(
        open((view() / "file").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    const int fd = written_in_view.fd;
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Two writes, the second where the first ended.
    const bool written = written_whole(fd, first_text) && written_whole(fd, added_text);
    const std::array<timespec, 2> times{mark, mark};
    const bool times_set = futimens(fd, times.data()) == 0;
    ASSERT_TRUE(written && times_set) << std::strerror(errno);
  }
  EXPECT_EQ(dir_.read("real/file"), both_texts);
  const struct stat real_now = status_of(real() / "file");
  EXPECT_EQ(seconds_and_nanoseconds(real_now.st_mtim), seconds_and_nanoseconds(mark));
  // Times set through the view itself are shown as those set around it.
  expect_times(status_of(view() / "file"), view_case.shows_new_times ? real_now : first_look);

  dir_.write("view/made", first_text);
  EXPECT_EQ(dir_.read("real/made"), first_text);
  EXPECT_EQ(names_in(view()), (std::set<std::string>{"file", "made"}));
  fs::remove(view() / "made");
  EXPECT_FALSE(fs::exists(real() / "made"));
  EXPECT_EQ(names_in(view()), std::set<std::string>{"file"});
}

INSTANTIATE_TEST_SUITE_P(each_mode, fuse_view_modes, testing::ValuesIn(view_cases), case_name());

TEST_F(view_of_a_folder, says_why_a_view_cannot_be_mounted) {
  mount(fuse_view_mode::honest);
  if (IsSkipped()) {
    return;
  }
  fs::create_directory(dir_.path() / "elsewhere");
  const std::string no_source =
      mount_fuse_view(fuse_view_mode::honest, dir_.path() / "missing", dir_.path() / "elsewhere");
  EXPECT_NE(no_source.find("missing: No such file or directory"), std::string::npos) << no_source;
  const std::string within =
      mount_fuse_view(fuse_view_mode::honest, dir_.path(), dir_.path() / "elsewhere");
  EXPECT_NE(within.find("the mount point lies within the source folder"), std::string::npos)
      << within;
  EXPECT_EQ(status_of(dir_.path() / "elsewhere").st_dev, status_of(dir_.path()).st_dev)
      << "something is mounted at " << dir_.path() / "elsewhere";
  unmount_fuse_view(dir_.path() / "elsewhere");
}

// Another user reads what the real file lets it, writes nothing it does not, and owns what
// it makes.
TEST_F(view_of_a_folder, serves_other_users_as_the_real_files_allow) {
  fs::permissions(dir_.path(), fs::perms::all);
  mount(fuse_view_mode::honest);
  if (IsSkipped()) {
    return;
  }
  if (!others_can_enter(dir_.path())) {
    GTEST_SKIP() << "other users cannot enter " << dir_.path().parent_path()
                 << ", where the scratch folders are made (TMPDIR)";
  }
  fs::create_directory(real() / "theirs");
  ASSERT_EQ(chown((real() / "theirs").c_str(), nobody, nobody), 0) << std::strerror(errno);

  const run_result read =
      run_program("/bin/cat", dir_.path(), {.arguments = {"view/file"}, .user = nobody});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, first_text);

  const run_result cut = run_program("/usr/bin/truncate", dir_.path(),
                                     {.arguments = {"-s", "0", "view/file"}, .user = nobody});
  EXPECT_NE(cut.status, 0) << "a file only root may write was cut";
  EXPECT_EQ(dir_.read("real/file"), first_text);

  const run_result made = run_program("/usr/bin/touch", dir_.path(),
                                      {.arguments = {"view/theirs/made"}, .user = nobody});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(status_of(real() / "theirs/made").st_uid, nobody);
}

}  // namespace
