// What eolconv makes of the files and devices it is given: a plain conversion, inputs
// missing or of the wrong kind, devices, files of /sys and /proc, owners and modes, FIFOs
// and terminals.

#include "case_name.h"
#include "program_test_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace eolconv_program_test;

// The output may be written, and not read, by its owner, who converts the input: opened for
// reading too, it could not be.
void output_only_writable_by_its_owner(const scratch_dir& dir) {
  open_to_another_user(dir);
  if (testing::Test::IsSkipped()) {
    return;
  }
  old_output_and_input(dir, dtou_side);
  const fs::path output = dir.path() / "sample.txt";
  ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0) << std::strerror(errno);
  fs::permissions(output, fs::perms::owner_write);
}

// The input can be read by anyone but written only by its owner, root, and the folder is
// open to all, so that another user can convert it.
void input_read_only_to_others(const scratch_dir& dir) {
  open_to_another_user(dir);
  if (testing::Test::IsSkipped()) {
    return;
  }
  dir.write("sample2.txt", crlf_input);
  fs::permissions(dir.path() / "sample2.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
}

const std::vector<program_case>& files_and_devices_cases() {
  static const std::vector<program_case> cases{
      program_case{.name = "converts_silently",
                   .setup = [](const scratch_dir& dir) { dir.write("sample2.txt", crlf_input); },
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "truncates_existing_output",
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "missing_input_keeps_output",
                   .setup = [](const scratch_dir& dir) { dir.write("sample.txt", old_output); },
                   .status = 1,
                   .err = on_input(ENOENT),
                   .output_after = old_output},
      program_case{.name = "dangling_link_input_keeps_output",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample.txt", old_output);
                         link(dir, "nowhere", "sample2.txt");
                       },
                   .status = 1,
                   .err = on_input(ENOENT),
                   .output_after = old_output},
      program_case{.name = "directory_input_keeps_output",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample.txt", old_output);
                         fs::create_directory(dir.path() / "sample2.txt");
                       },
                   .status = 1,
                   .err = on_input(EISDIR),
                   .output_after = old_output},
      // Opens, but the very first read fails: the reading process has nothing mapped at 0.
      program_case{.name = "unreadable_input_keeps_output",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample.txt", old_output);
                         link(dir, "/proc/self/mem", "sample2.txt");
                       },
                   .status = 1,
                   .err = on_input(EIO),
                   .output_after = old_output,
                   .native_only = "the emulator's /proc/self/mem is its own"},
      program_case{.name = "output_that_cannot_be_created",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", crlf_input);
                         fs::create_directory(dir.path() / "sample.txt");
                       },
                   .status = 1,
                   .err = on_output(EISDIR),
                   .input_after = the_input},
      program_case{.name = "full_device_on_the_only_write",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", crlf_input);
                         link(dir, "/dev/full", "sample.txt");
                       },
                   .status = 1,
                   .err = cut_short_on_output(ENOSPC),
                   .input_after = the_input},
      program_case{.name = "full_device_in_mid_copy",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", large_input());
                         link(dir, "/dev/full", "sample.txt");
                       },
                   .status = 1,
                   .err = cut_short_on_output(ENOSPC)},
      program_case{.name = "empty_input_empties_the_output",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample.txt", old_output);
                         dir.write("sample2.txt", "");
                       },
                   .status = 0,
                   .output_after = "",
                   .input_after = ""},
      // A device has no length to cut or compare: it is written as it is.
      program_case{.name = "device_output_is_written",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", crlf_input);
                         link(dir, "/dev/null", "sample.txt");
                       },
                   .status = 0,
                   .input_after = the_input},
      program_case{.name = "input_writable_only_by_its_owner_is_converted",
                   .setup = input_read_only_to_others,
                   .options = {.user = nobody},
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "output_only_writable_by_its_owner_is_converted",
                   .setup = output_only_writable_by_its_owner,
                   .options = {.user = nobody},
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // Files of /sys and /proc report sizes they do not keep: neither is taken for a
      // file changed meanwhile.
      program_case{.name = "input_of_a_size_it_does_not_hold",
                   .setup =
                       [](const scratch_dir& dir) {
                         link(dir, "/sys/devices/system/cpu/online", "sample2.txt");
                       },
                   .status = 0,
                   .output_after = [] { return read_whole("/sys/devices/system/cpu/online"); }},
      program_case{.name = "output_that_keeps_no_size",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", "eolconv\r\n");
                         link(dir, "/proc/self/comm", "sample.txt");
                       },
                   .status = 0,
                   .input_after = "eolconv\r\n",
                   .native_only = "the emulator's /proc/self is its own"},
  };
  return cases;
}

class eolconv_files_and_devices : public testing::TestWithParam<program_run> {};

TEST_P(eolconv_files_and_devices, leaves_the_expected_files_and_messages) {
  expect_the_run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(cases, eolconv_files_and_devices,
                         testing::ValuesIn(program_runs(files_and_devices_cases())), case_name{});

void expect_device_output_keeps_its_time_stamps(const std::string& input) {
  const scratch_dir dir;
  dir.write("sample2.txt", input);
  const fs::path output = dir.path() / "sample.txt";
  ASSERT_EQ(mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  open_to_another_user(dir);
  if (testing::Test::IsSkipped()) {
    return;
  }
  fs::permissions(output, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                              ~fs::perms::others_exec);
  const std::array<timespec, 2> long_ago{timespec{.tv_sec = 1000000000, .tv_nsec = 0},
                                         timespec{.tv_sec = 1000000000, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, output.c_str(), long_ago.data(), 0), 0);
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path(), {.user = nobody});
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat status {};
  ASSERT_EQ(stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_atim.tv_sec, long_ago[0].tv_sec);
  EXPECT_EQ(status.st_mtim.tv_sec, long_ago[1].tv_sec);
}

// A device output is no regular file: no probe for the same file nor the time stamp of an
// empty run touches its time stamps, here those of a node of the null device that a user
// who does not own it writes to.
TEST(eolconv_files_and_devices, device_output_keeps_its_time_stamps) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a device node and running as another user need root";
  }
  for (const std::string& input : {crlf_input, std::string()}) {
    SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
    expect_device_output_keeps_its_time_stamps(input);
  }
}

// Created, the output may be read and written by anyone the umask lets, as a shell's
// redirection makes it.
TEST(eolconv_files_and_devices, created_output_is_open_to_all_the_umask_allows) {
  const scratch_dir dir;
  dir.write("sample2.txt", crlf_input);
  const mode_t previous = umask(0);
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path());
  umask(previous);
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat status {};
  ASSERT_EQ(stat((dir.path() / "sample.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777U, 0666U);
}

// Converting empty text over an empty file writes and cuts nothing, yet the output must
// be newer than before, or a build rule comparing it with the input would run for ever.
TEST(eolconv_files_and_devices, empty_conversion_leaves_the_output_newly_modified) {
  const scratch_dir dir;
  dir.write("sample2.txt", "");
  dir.write("sample.txt", "");
  const fs::path output = dir.path() / "sample.txt";
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(output, long_ago);
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_GT(fs::last_write_time(output), long_ago + std::chrono::minutes(59));
  EXPECT_EQ(dir.read("sample.txt"), "");
}

// An input that is not regular, a FIFO or a terminal, is converted as its bytes come: the
// writer sees each line in the output before it sends the next, and before it ends the
// input.
struct slow_input {
  const char* kind;
  // Makes sample2.txt in the folder; returns the writer's descriptor, or -1 where it is
  // opened only in the writer's thread (a FIFO's open waits for its reader).
  std::function<int(const fs::path&)> make;
  // What ends the input once written, before the writer's descriptor is closed.
  std::string end;
};

// Waits for the output to hold `text`, long enough for any machine, short enough not to
// stall the suite when it never comes, and no longer once the program has ended.
bool output_comes_to(const scratch_dir& dir, const std::string& text,
                     const std::atomic<bool>& ended) {
  const auto holds = [&] {
    return fs::exists(dir.path() / "sample.txt") && dir.read("sample.txt") == text;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (ended) {
      return holds();
    }
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(eolconv_files_and_devices, slow_input_is_converted_as_it_comes) {
  const std::vector<slow_input> inputs{
      {.kind = "FIFO",
       .make =
           [](const fs::path& input) {
             EXPECT_EQ(mkfifo(input.c_str(), 0600), 0) << std::strerror(errno);
             return -1;
           },
       .end = ""},
      // A terminal in canonical mode, delivering each line as it ends, CRs untouched, and
      // ending the input at ^D.
      {.kind = "terminal",
       .make =
           [](const fs::path& input) {
             const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
             termios settings{};
             if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
                 tcgetattr(master, &settings) != 0) {
               ADD_FAILURE() << "no terminal: " << std::strerror(errno);
               return master;
             }
             settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IGNCR | INLCR | IXON);
             settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
             settings.c_lflag |= ICANON;
             EXPECT_EQ(tcsetattr(master, TCSANOW, &settings), 0);
             fs::create_symlink(ptsname(master), input);
             return master;
           },
       .end = "\x04"},
  };
  for (const slow_input& kind : inputs) {
    SCOPED_TRACE(kind.kind);
    const scratch_dir dir;
    const fs::path input = dir.path() / "sample2.txt";
    const int made = kind.make(input);
    if (testing::Test::HasFailure()) {
      return;
    }
    bool each_line_seen = false;
    input_writer writer(made >= 0 ? fs::path() : input, [&](const std::atomic<bool>& ended) {
      const int fd = made >= 0 ? made : ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        return;
      }
      const auto sent_and_converted = [&](const std::string& line, const std::string& output) {
        return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               output_comes_to(dir, output, ended);
      };
      each_line_seen = sent_and_converted("first\r\n", "first\n") &&
                       sent_and_converted("second\r\n", "first\nsecond\n");
      EXPECT_EQ(::write(fd, kind.end.data(), kind.end.size()),
                static_cast<ssize_t>(kind.end.size()));
      // A terminal whose other end is closed may lose what it still holds: it is closed
      // once the program has ended.
      if (made < 0) {
        ::close(fd);
      }
    });
    const run_result result = run_program(EOLCONV_PROGRAM, dir.path());
    writer.program_ended();
    if (made >= 0) {
      ::close(made);
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(each_line_seen);
    EXPECT_EQ(dir.read("sample.txt"), "first\nsecond\n");
  }
}

}  // namespace
