// Whose symbolic links eolconv follows in a shared folder: in a folder that is sticky and
// open to all, as /tmp is, only those of the user running it (its effective user) or of
// the folder's owner; elsewhere any.

#include "case_name.h"
#include "program_test_harness.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace eolconv_program_test;

// A user and a group, as a file or a process has them. The numbers need name no one in
// /etc/passwd: the kernel and the program compare numbers.
struct owner {
  unsigned int user;
  unsigned int group;
};

// The owners of the rows' links and folders. The rule compares a link's user with the
// caller's effective user and with the folder's user, never a group: each owner's group is
// the number of another's user, so that a comparison of the wrong number follows a link it
// must refuse, or refuses one it must follow.
constexpr owner root_in_nobodys_group{.user = 0, .group = nobody};
constexpr owner nobody_in_roots_group{.user = nobody, .group = 0};
// The effective user of a program started as if set-user-ID by `nobody`, its real user.
constexpr owner effective_user{.user = nobody - 1, .group = nobody};

// The folder's mode, /tmp's by default: sticky and open to all.
constexpr unsigned int shared_mode = 01777;

// The folder, of mode `folder_mode`, owned by `folder_owner`; the side's input (or with
// `as_output`, its output) is a link made by `link_owner` to "private", a file that only
// root may read and write, or with `dangling`, to a name that leads nowhere. With
// `run_by_another_user`, the program runs as a user without privileges: the folder is then
// one that user can reach, and "private" belongs to the link's owner.
struct shared_folder_link {
  bool as_output;
  owner link_owner = nobody_in_roots_group;
  owner folder_owner = root_in_nobodys_group;
  bool dangling = false;
  unsigned int folder_mode = shared_mode;
  bool run_by_another_user = false;
};

fixture link_in_a_shared_folder(shared_folder_link planted) {
  return [planted](const scratch_dir& dir, const side& way) {
    if (geteuid() != 0) {
      GTEST_SKIP() << "making another user's link needs root";
    }
    if (planted.run_by_another_user) {
      open_to_another_user(dir);
      if (testing::Test::IsSkipped()) {
        return;
      }
    }
    old_output_and_input(dir, way);
    const char* name = planted.as_output ? way.output : way.input;
    const fs::path private_file = dir.path() / "private";
    dir.write("private", "root's own\n");
    fs::permissions(private_file, fs::perms::owner_read | fs::perms::owner_write);
    if (planted.run_by_another_user) {
      ASSERT_EQ(chown(private_file.c_str(), planted.link_owner.user, planted.link_owner.group), 0)
          << std::strerror(errno);
    }
    fs::remove(dir.path() / name);
    link(dir, planted.dangling ? dir.path() / "created" : private_file, name);
    ASSERT_EQ(
        lchown((dir.path() / name).c_str(), planted.link_owner.user, planted.link_owner.group), 0)
        << std::strerror(errno);
    ASSERT_EQ(chown(dir.path().c_str(), planted.folder_owner.user, planted.folder_owner.group), 0)
        << std::strerror(errno);
    fs::permissions(dir.path(), static_cast<fs::perms>(planted.folder_mode));
  };
}

// The program as if set-user-ID: started by `nobody`, running as effective_user.
const run_options run_set_user_id{
    .user = effective_user.user, .group = effective_user.group, .real_user = nobody};

const std::vector<program_case>& shared_folder_link_cases() {
  static const std::vector<program_case> cases{
      // The rule looks at each name: the second look is at the output's.
      program_case{
          .name = "failing_look_at_the_output_name_in_a_sticky_folder_is_reported",
          .setup =
              [](const scratch_dir& dir, const side& way) {
                old_output_and_input(dir, way);
                fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
              },
          .way = ways::both,
          .options = with_faults({.calls = "lstat", .on = io_faults::target::input, .from = 2}),
          .status = 1,
          .err = on_output(EIO),
          .output_after = old_output,
          .input_after = the_input},
      program_case{.name = "another_users_link_as_output_in_a_sticky_folder_is_refused",
                   .setup = link_in_a_shared_folder({.as_output = true}),
                   .way = ways::both,
                   .status = 1,
                   .err = not_followed(true),
                   .output_after = "root's own\n",
                   .input_after = the_input},
      program_case{.name = "another_users_link_as_input_in_a_sticky_folder_is_refused",
                   .setup = link_in_a_shared_folder({.as_output = false}),
                   .way = ways::both,
                   .status = 1,
                   .err = not_followed(false),
                   .output_after = old_output,
                   .input_after = "root's own\n"},
      program_case{.name = "another_users_dangling_link_as_output_in_a_sticky_folder_is_refused",
                   .setup = link_in_a_shared_folder({.as_output = true, .dangling = true}),
                   .status = 1,
                   .err = not_followed(true),
                   .input_after = the_input},
      program_case{.name = "own_link_in_a_sticky_folder_is_followed",
                   .setup = link_in_a_shared_folder(
                       {.as_output = true, .link_owner = root_in_nobodys_group}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "own_link_as_input_in_a_sticky_folder_is_followed",
                   .setup = link_in_a_shared_folder(
                       {.as_output = false, .link_owner = root_in_nobodys_group}),
                   .status = 0,
                   .output_after = "root's own\n",
                   .input_after = "root's own\n"},
      program_case{
          .name = "another_users_link_in_a_sticky_folder_open_only_to_its_owner_is_followed",
          .setup = link_in_a_shared_folder({.as_output = true, .folder_mode = 01755}),
          .status = 0,
          .output_after = the_conversion,
          .input_after = the_input},
      // Sticky, and its group may write, but not all: not shared the way /tmp is.
      program_case{.name = "another_users_link_in_a_sticky_folder_its_group_may_write_is_followed",
                   .setup = link_in_a_shared_folder({.as_output = true, .folder_mode = 01775}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // Open to all, but not sticky: anyone may replace any name there, link or not.
      program_case{.name = "another_users_link_in_a_folder_open_to_all_not_sticky_is_followed",
                   .setup = link_in_a_shared_folder({.as_output = true, .folder_mode = 0777}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "folder_owners_link_in_a_sticky_folder_is_followed",
                   .setup = link_in_a_shared_folder(
                       {.as_output = true, .folder_owner = nobody_in_roots_group}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // The user running the program is its effective user, whatever user started it.
      program_case{
          .name = "effective_users_link_in_a_sticky_folder_is_followed",
          .setup = link_in_a_shared_folder(
              {.as_output = true, .link_owner = effective_user, .run_by_another_user = true}),
          .options = run_set_user_id,
          .status = 0,
          .output_after = the_conversion,
          .input_after = the_input},
      program_case{
          .name = "real_users_link_in_a_sticky_folder_is_refused",
          .setup = link_in_a_shared_folder({.as_output = true, .run_by_another_user = true}),
          .options = run_set_user_id,
          .status = 1,
          .err = not_followed(true),
          .output_after = "root's own\n",
          .input_after = the_input},
  };
  return cases;
}

class eolconv_shared_folder_links : public testing::TestWithParam<program_run> {};

TEST_P(eolconv_shared_folder_links, leaves_the_expected_files_and_messages) {
  expect_the_run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(cases, eolconv_shared_folder_links,
                         testing::ValuesIn(program_runs(shared_folder_link_cases())), case_name{});

// A link planted in a shared folder after the program looked at the output's name, while it
// waited for its input, is not followed: the name, absent or a file when looked at, is
// opened as no link.
TEST(eolconv_shared_folder_links, link_planted_while_the_input_is_awaited_is_not_followed) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making another user's link needs root";
  }
  for (const bool output_existed : {false, true}) {
    SCOPED_TRACE(output_existed ? "over an output" : "where no output was");
    const scratch_dir dir;
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    dir.write("private", "root's own\n");
    fs::permissions(dir.path() / "private", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path output = dir.path() / "sample.txt";
    if (output_existed) {
      dir.write("sample.txt", old_output);
    }
    const fs::path input = dir.path() / "sample2.txt";
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0) << std::strerror(errno);
    input_writer writer(input, [&](const std::atomic<bool>&) {
      // Opened once the program opens its end.
      const unique_fd fifo(::open(input.c_str(), O_WRONLY | O_CLOEXEC));
      fs::remove(output);
      fs::create_symlink(dir.path() / "private", output);
      EXPECT_EQ(lchown(output.c_str(), nobody, nobody), 0) << std::strerror(errno);
      EXPECT_EQ(::write(fifo.get(), "a\r\n", 3), 3);
    });
    const run_result result = run_program(EOLCONV_PROGRAM, dir.path());
    writer.program_ended();
    EXPECT_EQ(result.status, 1);
    // Whichever reason the kernel gives for not opening a link so.
    EXPECT_TRUE(result.err.starts_with("eolconv: sample.txt: ") &&
                std::count(result.err.begin(), result.err.end(), '\n') == 1)
        << result.err;
    EXPECT_EQ(dir.read("private"), "root's own\n");
  }
}

}  // namespace
