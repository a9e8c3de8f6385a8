#include "eolconv.h"
#include "byte_rule_test_cases.h"
#include "case_name.h"
#include "copy_loop.h"
#include "files.h"
#include "scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace eolconv::internal;

// Runs a case through the real file operation, in a scratch folder of its own, so that
// file handling and block splitting are exercised along with the byte rule.
void expect_conversion(direction way, const std::string& input, const std::string& expected) {
  const scratch_dir dir;
  const current_dir_guard in_dir(dir.path());
  const bool adds_cr = way == direction::to_crlf;
  dir.write(adds_cr ? "sample.txt" : "sample2.txt", input);
  const conversion_failure result = adds_cr ? utod() : dtou();
  ASSERT_FALSE(result) << reason_text(*result);
  const std::string output = dir.read(adds_cr ? "sample2.txt" : "sample.txt");
  EXPECT_TRUE(output == expected) << output.size() << " bytes written, " << expected.size()
                                  << " expected";
}

class conversion_rules : public testing::TestWithParam<rule_case> {};

TEST_P(conversion_rules, write_exactly_the_expected_bytes) {
  const rule_case& c = GetParam();
  expect_conversion(c.way, c.input, c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, conversion_rules, testing::ValuesIn(rule_cases()), case_name{});

// `marker` at the last byte of one block and at the first of the next, inside filler
// that no rule changes: a rule turns straddling(m) into straddling(rule(m)), which the
// cases use so as not to build their large expectations byte by byte.
std::string straddling(const std::string& marker) {
  return std::string(copy_block_size - 1, 'a') + marker + std::string(copy_block_size, 'b') +
         marker;
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string all;
  all.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

// Cases of a block or more (up to 2 MiB each), whose bytes only the test that runs one
// builds: as rule cases they would be built by every test process at its start.
struct block_case {
  const char* name;
  direction way;
  std::string (*input)();
  std::string (*expected)();
};

void PrintTo(const block_case& c, std::ostream* os) {
  *os << c.name;
}

class conversion_across_blocks : public testing::TestWithParam<block_case> {};

TEST_P(conversion_across_blocks, write_exactly_the_expected_bytes) {
  const block_case& c = GetParam();
  expect_conversion(c.way, c.input(), c.expected());
}

INSTANTIATE_TEST_SUITE_P(
    cases, conversion_across_blocks,
    testing::Values(
        block_case{.name = "dtou_crlf_across_blocks",
                   .way = direction::to_lf,
                   .input = [] { return straddling("\r\n"); },
                   .expected = [] { return straddling("\n"); }},
        block_case{.name = "dtou_cr_across_blocks",
                   .way = direction::to_lf,
                   .input = [] { return straddling("\r"); },
                   .expected = [] { return straddling(""); }},
        block_case{.name = "dtou_exactly_one_block",
                   .way = direction::to_lf,
                   .input = [] { return std::string(copy_block_size, '\r'); },
                   .expected = [] { return std::string(); }},
        block_case{.name = "utod_lf_across_blocks",
                   .way = direction::to_crlf,
                   .input = [] { return straddling("\n"); },
                   .expected = [] { return straddling("\r\n"); }},
        block_case{.name = "utod_all_newlines_over_blocks",
                   .way = direction::to_crlf,
                   .input = [] { return std::string(copy_block_size + 3, '\n'); },
                   .expected = [] { return repeated("\r\n", copy_block_size + 3); }},
        // A block that doubles, after a byte held back from the one before.
        block_case{.name = "utod_all_newlines_after_a_held_back_byte",
                   .way = direction::to_crlf,
                   .input =
                       [] {
                         return "\n" + std::string(copy_block_size - 1, 'a') +
                                std::string(copy_block_size, '\n');
                       },
                   .expected =
                       [] {
                         return "\r\n" + std::string(copy_block_size - 1, 'a') +
                                repeated("\r\n", copy_block_size);
                       }},
        // Each block's output ends a byte before a page boundary: what is held back
        // never grows past a page.
        block_case{
            .name = "dtou_blocks_each_ending_inside_a_page",
            .way = direction::to_lf,
            .input = [] { return repeated(std::string(copy_block_size - 1, 'a') + "\r", 3); },
            .expected = [] { return std::string(3 * (copy_block_size - 1), 'a'); }}),
    case_name{});

class conversion_files : public testing::Test {
protected:
  scratch_dir dir;
  current_dir_guard in_dir{dir.path()};
};

TEST_F(conversion_files, round_trips_restore_an_lf_file_and_a_crlf_file) {
  const std::string original = "plain\ttext\0with nul\n\nlast"s + every_byte_value();
  const std::string without_cr = plain_to_lf(original);
  dir.write("sample.txt", without_cr);
  ASSERT_FALSE(utod());
  ASSERT_FALSE(dtou());
  EXPECT_EQ(dir.read("sample.txt"), without_cr);

  // The other way round, a CR LF file with no other CR comes back whole.
  const std::string crlf = plain_to_crlf(without_cr);
  dir.write("sample2.txt", crlf);
  ASSERT_FALSE(dtou());
  ASSERT_FALSE(utod());
  EXPECT_EQ(dir.read("sample2.txt"), crlf);
}

// Where the output's blocks are reserved from the input's size up front (ext4, xfs), those
// the shorter output does not fill are given back.
TEST_F(conversion_files, dtou_keeps_no_blocks_beyond_what_it_wrote) {
  struct statfs file_system {};
  ASSERT_EQ(statfs(".", &file_system), 0);
  if (file_system.f_type != EXT4_SUPER_MAGIC && file_system.f_type != XFS_SUPER_MAGIC) {
    GTEST_SKIP() << "only ext4 and xfs get their blocks reserved; TMPDIR is on neither";
  }
  dir.write("sample2.txt", repeated("\r\r\r\n", copy_block_size));
  ASSERT_FALSE(dtou());
  struct stat output {};
  ASSERT_EQ(stat("sample.txt", &output), 0);
  ASSERT_EQ(output.st_size, static_cast<off_t>(copy_block_size));
  // 512-byte units, as stat counts them, with a block's room for the file system's own.
  EXPECT_LE(output.st_blocks * 512, output.st_size + output.st_blksize);
}

// Several blocks whose outputs end at every kind of offset within a page, so that the
// part of each carried over to the next is of many sizes.
TEST_F(conversion_files, text_of_several_blocks_matches_the_plain_rules) {
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text(3 * copy_block_size + 12345, '\0');
  for (char& c : text) {
    const int value = byte(engine);
    c = value < 40 ? '\r' : value < 80 ? '\n' : static_cast<char>(value);
  }
  dir.write("sample2.txt", text);
  ASSERT_FALSE(dtou());
  EXPECT_TRUE(dir.read("sample.txt") == plain_to_lf(text));
  dir.write("sample.txt", text);
  ASSERT_FALSE(utod());
  EXPECT_TRUE(dir.read("sample2.txt") == plain_to_crlf(text));
}

TEST_F(conversion_files, truncates_a_longer_existing_output) {
  dir.write("sample.txt", std::string(1000, 'o'));
  dir.write("sample2.txt", "new\r\n");
  ASSERT_FALSE(dtou());
  EXPECT_EQ(dir.read("sample.txt"), "new\n");
}

// The first read fails before the output is touched: no output is created.
TEST_F(conversion_files, dtou_creates_no_output_when_the_first_read_fails) {
  std::filesystem::create_directory(dir.path() / "sample2.txt");
  const conversion_failure result = dtou();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error, EISDIR);
  EXPECT_STREQ(result->file, "sample2.txt");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sample.txt"));
}

// The same-file probe sets the output's access time and must put it back as it was; nothing
// else sets it, whether the output was cut, written, both or neither.
TEST_F(conversion_files, dtou_leaves_the_access_time_of_the_output) {
  struct run {
    const char* input;
    const char* old_output;
    const char* expected;
  };
  for (const run& r : {run{"a\r\n", "old contents\n", "a\n"}, run{"\r", "old contents\n", ""},
                       run{"a\r\n", "", "a\n"}}) {
    SCOPED_TRACE(std::string("over '") + r.old_output + "'");
    dir.write("sample2.txt", r.input);
    dir.write("sample.txt", r.old_output);
    const std::array<timespec, 2> times{timespec{.tv_sec = 1000000000, .tv_nsec = 5},
                                        timespec{.tv_sec = 1500000000, .tv_nsec = 7}};
    const std::string output = (dir.path() / "sample.txt").string();
    ASSERT_EQ(utimensat(AT_FDCWD, output.c_str(), times.data(), 0), 0);
    ASSERT_FALSE(dtou());
    struct stat status {};
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(status.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(dir.read("sample.txt"), r.expected);
  }
}

TEST_F(conversion_files, utod_leaves_the_output_alone_when_input_is_missing) {
  dir.write("sample2.txt", "keep\r\n");
  const conversion_failure result = utod();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->what, conversion_error::kind::system);
  EXPECT_STREQ(result->file, "sample.txt");
  EXPECT_EQ(result->error, ENOENT);
  EXPECT_STREQ(reason_text(*result), std::strerror(ENOENT));
  EXPECT_EQ(dir.read("sample2.txt"), "keep\r\n");
}

// The lowest free descriptor, which the next open() of this process takes.
int next_descriptor() {
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe);
  return probe;
}

// Hard-linked, the names are the same file; through /proc/self/fd the output only leads
// to the input once the input is open, so that only the opened files can show it.
TEST_F(conversion_files, utod_refuses_when_output_is_the_input) {
  const std::vector<std::function<void()>> routes{
      [&] {
        std::filesystem::create_hard_link(dir.path() / "sample.txt", dir.path() / "sample2.txt");
      },
      [&] {
        std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(next_descriptor()),
                                        dir.path() / "sample2.txt");
      }};
  for (const auto& link_output_to_input : routes) {
    const std::string input = "one\n" + std::string(copy_block_size, 'x') + "\n";
    dir.write("sample.txt", input);
    std::filesystem::remove(dir.path() / "sample2.txt");
    link_output_to_input();
    const conversion_failure result = utod();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->what, conversion_error::kind::same_file);
    EXPECT_STREQ(result->file, "sample.txt");
    EXPECT_STREQ(reason_text(*result), "input and output are the same file");
    EXPECT_EQ(dir.read("sample.txt"), input);
  }
}

// A descriptor for a file holding `bytes`, and one that fails every read (a directory).
class copy_descriptors : public testing::Test {
protected:
  scratch_dir dir;

  file_descriptor open_file(const char* name, const std::string& bytes) {
    dir.write(name, bytes);
    return file_descriptor(::open((dir.path() / name).c_str(), O_RDWR | O_CLOEXEC));
  }
  file_descriptor open_unreadable() {
    return file_descriptor(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
};

// The first block's output does not end on a page boundary, so part of it is still held
// back when the read fails: it must be written all the same.
TEST_F(copy_descriptors, copy_converted_reports_a_read_error_in_mid_copy) {
  for (const direction way : {direction::to_lf, direction::to_crlf}) {
    const std::string first_block = "\r\n" + std::string(copy_block_size - 2, 'x');
    const file_descriptor input = open_file("in", first_block + "more");
    const file_descriptor output = open_file("out", "");
    const file_descriptor unreadable = open_unreadable();
    const std::optional<copy_buffers> buffers = allocate_copy_buffers(way);
    ASSERT_TRUE(buffers);
    const read_result first = read_block(input.get(), buffers->input(0), copy_block_size);
    ASSERT_FALSE(first.error);
    ASSERT_EQ(first.size, copy_block_size);
    const auto failure =
        copy_converted(unreadable.get(), output.get(), way, *buffers, first).failure;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, copy_error::kind::input);
    EXPECT_EQ(failure->error, os_error(EISDIR));
    EXPECT_EQ(dir.read("out"),
              way == direction::to_lf ? plain_to_lf(first_block) : plain_to_crlf(first_block));
  }
}

// Under another page size than this machine's, as aarch64 systems often have, the buffers
// lie on its boundaries, the copy is right, and every write but the last is of its whole
// pages: a file size limit at the first block's whole 16 KiB pages lets that write through
// and fails the next, which a write cut at 4 KiB pages (or not cut) would pass.
TEST_F(copy_descriptors, copy_converted_writes_whole_pages_of_the_size_it_is_given) {
  constexpr std::size_t page = 16384;
  constexpr std::size_t past_page = 5000;  // where the first block's output ends in a page
  struct file_size_limit {
    rlimit before{};
    explicit file_size_limit(std::size_t size) {
      std::signal(SIGXFSZ, SIG_IGN);
      getrlimit(RLIMIT_FSIZE, &before);
      rlimit limit = before;
      limit.rlim_cur = size;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;
    ~file_size_limit() {
      setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, SIG_DFL);
    }
  };
  for (const direction way : {direction::to_lf, direction::to_crlf}) {
    // A first block whose output is past_page bytes more than whole pages, then a short one.
    const bool adds = way == direction::to_crlf;
    const std::size_t ends = adds ? past_page : page - past_page;
    const std::string text =
        std::string(ends, adds ? '\n' : '\r') + std::string(copy_block_size - ends, 'x') + "end\n";
    const std::string expected = adds ? plain_to_crlf(text) : plain_to_lf(text);
    const std::size_t first_output = adds ? copy_block_size + ends : copy_block_size - ends;
    const std::size_t first_write = first_output / page * page;
    for (const bool limited : {false, true}) {
      const file_descriptor input = open_file("in", text);
      const file_descriptor output = open_file("out", "");
      const std::optional<copy_buffers> buffers = allocate_copy_buffers(way, page);
      ASSERT_TRUE(buffers);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffers->output()) % page, 0U);
      const read_result first = read_block(input.get(), buffers->input(0), copy_block_size);
      const std::optional<file_size_limit> limit =
          limited ? std::optional<file_size_limit>(std::in_place, first_write) : std::nullopt;
      const copy_outcome outcome = copy_converted(input.get(), output.get(), way, *buffers, first);
      if (limited) {
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(outcome.failure->error, os_error(EFBIG));
        EXPECT_EQ(outcome.bytes_written, first_write);
        EXPECT_EQ(dir.read("out"), expected.substr(0, first_write));
      } else {
        EXPECT_FALSE(outcome.failure);
        EXPECT_TRUE(dir.read("out") == expected);
      }
    }
  }
}

// Assigned over an open descriptor, the owner closes the one it held.
// The buffers are aligned to, and whole pages written of, the page the system gives each
// process, as the kernel tells it at the start (16 or 64 KiB on many aarch64 systems).
TEST(copy_buffers, take_the_page_size_the_system_reports) {
  EXPECT_EQ(system_page_size(), getauxval(AT_PAGESZ));
  const std::optional<copy_buffers> buffers = allocate_copy_buffers(direction::to_crlf);
  ASSERT_TRUE(buffers);
  EXPECT_EQ(buffers->page_size, getauxval(AT_PAGESZ));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffers->converted.get()) % buffers->page_size, 0U);
}

TEST_F(copy_descriptors, assignment_closes_the_descriptor_held_before) {
  file_descriptor owner = open_file("first", "");
  const int first = owner.get();
  owner = open_file("second", "");
  EXPECT_NE(owner.get(), first);
  EXPECT_EQ(fcntl(first, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Each file system mounted here of a kind whose files report sizes they do not hold is told
// apart from a disk or memory one, as its mount point shows it.
TEST(output_file_system, pseudo_ones_are_told_from_those_that_hold_their_sizes) {
  constexpr std::array<std::string_view, 9> pseudo{
      "proc", "sysfs", "debugfs", "tracefs", "securityfs", "cgroup", "cgroup2", "bpf", "pstore"};
  constexpr std::array<std::string_view, 4> ordinary{"ext4", "tmpfs", "xfs", "btrfs"};
  // The last mount listed at a point is the one its name reaches.
  std::map<std::string, std::string> type_at;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, point, type, rest;
       mounts >> device >> point >> type && std::getline(mounts, rest);) {
    type_at[point] = type;
  }
  bool proc_seen = false;
  for (const auto& [point, type] : type_at) {
    const bool is_pseudo = std::find(pseudo.begin(), pseudo.end(), type) != pseudo.end();
    if (!is_pseudo && std::find(ordinary.begin(), ordinary.end(), type) == ordinary.end()) {
      continue;
    }
    // A point whose name holds a space is listed escaped, and some cannot be entered.
    const file_descriptor folder(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) {
      continue;
    }
    EXPECT_EQ(*file_system_of(folder.get()) == file_system_kind::pseudo, is_pseudo)
        << type << " at " << point;
    proc_seen = proc_seen || type == "proc";
  }
  EXPECT_TRUE(proc_seen) << "no proc mount to check";
}

// A read error is no end of the input; a file shorter than a block ends in its first, one
// of a whole block only at the next read, which finds nothing more.
TEST_F(copy_descriptors, read_block_reports_a_read_error_and_the_end_of_a_file) {
  const std::optional<copy_buffers> buffers = allocate_copy_buffers(direction::to_lf);
  ASSERT_TRUE(buffers);
  const read_result failed =
      read_block(open_unreadable().get(), buffers->input(0), copy_block_size);
  EXPECT_EQ(failed.error, os_error(EISDIR));
  EXPECT_FALSE(failed.at_end);
  EXPECT_EQ(failed.size, 0U);
  const read_result all =
      read_block(open_file("in", "abc").get(), buffers->input(0), copy_block_size);
  EXPECT_FALSE(all.error);
  EXPECT_TRUE(all.at_end);
  EXPECT_EQ(std::string(buffers->input(0), all.size), "abc");
  const file_descriptor whole_block = open_file("block", std::string(copy_block_size, 'x'));
  const read_result first = read_block(whole_block.get(), buffers->input(0), copy_block_size);
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(first.at_end);
  EXPECT_EQ(first.size, copy_block_size);
  const read_result next = read_block(whole_block.get(), buffers->input(0), copy_block_size);
  EXPECT_FALSE(next.error);
  EXPECT_TRUE(next.at_end);
  EXPECT_EQ(next.size, 0U);
}

// A packet socket gives one packet a read, as a pipe gives what its writer has put so
// far: read in whole blocks, the input is gathered to its end; read as available, each
// read's bytes come alone. (Interrupted reads, and short and interrupted writes, are made
// by the preloaded library in the program's own tests.)
TEST_F(copy_descriptors, read_block_gathers_short_reads_in_whole_blocks_only) {
  const std::optional<copy_buffers> buffers = allocate_copy_buffers(direction::to_lf);
  ASSERT_TRUE(buffers);
  for (const reading how : {reading::whole_blocks, reading::as_available}) {
    std::array<int, 2> ends{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()), 0);
    const file_descriptor read_end(ends[0]);
    file_descriptor write_end(ends[1]);
    for (const char piece : {'a', 'b', 'c'}) {
      const std::string bytes(1000, piece);
      ASSERT_FALSE(write_all(write_end.get(), bytes.data(), bytes.size()));
    }
    ASSERT_FALSE(write_end.close());
    const read_result got = read_block(read_end.get(), buffers->input(0), copy_block_size, how);
    EXPECT_FALSE(got.error);
    if (how == reading::whole_blocks) {
      EXPECT_TRUE(got.at_end);
      EXPECT_EQ(std::string(buffers->input(0), got.size),
                std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
    } else {
      EXPECT_FALSE(got.at_end);
      EXPECT_EQ(std::string(buffers->input(0), got.size), std::string(1000, 'a'));
    }
  }
}

}  // namespace
