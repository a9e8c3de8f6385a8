/*
 * Turns rows of test data into runs of the converter and checks what each run leaves behind.
 * program_runs pairs each row with the sides it applies to, and expect_the_run takes one such pair
 * through a scratch folder: set up, run, compare times, then compare status, messages and files.
 * Expected texts are mostly functions of the side, so one row can serve both directions, with file
 * names and line ends filled in when the run is checked. The rest supplies the shared inputs,
 * options and message texts the rows are built from, and a thread that feeds a FIFO beside a run.
 */
#include "program_test_harness.h"

#include "command_line_cases.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

namespace eolconv_program_test {

// Drops every CR, not only one before an LF: "a\r\nb\r" becomes "a\nb".
std::string without_cr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The two sides mirror each other: the input name of one is the output name of the other. Setups
// should therefore take names from the side they are given, not spell them out, if the row is to
// run both ways.
const side dtou_side{.program = EOLCONV_PROGRAM,
                     .name = "eolconv",
                     .input = "sample2.txt",
                     .output = "sample.txt",
                     .adds_cr = false};
const side utod_side{.program = EOLCONV_UTOD_PROGRAM,
                     .name = "eolconv_utod",
                     .input = "sample.txt",
                     .output = "sample2.txt",
                     .adds_cr = true};

void old_output_and_input(const scratch_dir& dir, const side& way) {
  dir.write(way.output, old_output);
  dir.write(way.input, way.input_form(crlf_input));
}

// GoogleTest finds this by argument-dependent lookup and shows the run's name as the parameter, so
// it has to stay in the namespace of program_run.
void PrintTo(const program_run& run, std::ostream* os) {
  *os << run.name;
}

// Each run points into `rows`, which must therefore outlive the runs; a temporary vector would
// leave them dangling. A row for both ways yields two runs, "x" and "utod_x", the prefix keeping
// their names distinct. A row for utod alone keeps its plain name.
std::vector<program_run> program_runs(const std::vector<program_case>& rows) {
  std::vector<program_run> runs;
  for (const program_case& row : rows) {
    if (row.way != ways::utod) {
      runs.push_back({.name = row.name, .row = &row, .way = &dtou_side});
    }
    if (row.way != ways::dtou) {
      const std::string prefix = row.way == ways::both ? "utod_" : "";
      runs.push_back({.name = prefix + row.name, .row = &row, .way = &utod_side});
    }
  }
  return runs;
}

namespace {

using time_stamp = std::array<long, 2>;

// `which` selects the time stamp to read, such as &stat::st_mtim. Seconds and nanoseconds are both
// kept, so a later comparison is exact. A link is followed, so the times are those of its target.
time_stamp time_of(const scratch_dir& dir, const char* file, timespec stat::*which) {
  struct stat status {};
  EXPECT_EQ(stat((dir.path() / file).c_str(), &status), 0);
  return {(status.*which).tv_sec, (status.*which).tv_nsec};
}

// A null `file` means the case makes no demand on that time; the empty result then makes
// expect_the_run skip the comparison.
std::optional<time_stamp> time_before(const scratch_dir& dir, const char* file,
                                      timespec stat::*which) {
  return file != nullptr ? std::optional(time_of(dir, file, which)) : std::nullopt;
}

void expect_messages_and_files(const program_case& c, const side& way, const scratch_dir& dir,
                               const run_result& result) {
  EXPECT_EQ(result.status, c.status);
  // A case without `err` demands that standard error stay empty.
  const std::string err = c.err ? c.err.make(way) : "";
  EXPECT_EQ(result.err, err);
  // A message is written whole, in one call, so messages of processes sharing standard
  // error cannot interleave.
  EXPECT_EQ(result.err_writes.size(), err.empty() ? 0U : 1U);
  // `out` is only the expected beginning of standard output, but when it is empty nothing at all
  // may be written there.
  if (c.out.empty()) {
    EXPECT_TRUE(result.out.empty()) << result.out.size() << " bytes on standard output";
  } else {
    EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
  }
  // Compared whole, without a diff: the contents run to megabytes.
  for (const auto& [file, expected] :
       {std::pair{way.output, &c.output_after}, std::pair{way.input, &c.input_after}}) {
    // A file the case gives no contents for is not checked, nor is its absence.
    if (*expected) {
      const std::string held = dir.read(file);
      EXPECT_TRUE(held == expected->make(way)) << file << " holds " << held.size() << " bytes";
    }
  }
}

}  // namespace

void expect_the_run(const program_run& run) {
  const program_case& c = *run.row;
  const side& way = *run.way;
  // A reason given by the case itself takes precedence over one derived from its options.
  const char* const native_only =
      c.native_only != nullptr ? c.native_only : why_not_under_an_emulator(c.options);
  if (native_only != nullptr && runs_under_emulator()) {
    GTEST_SKIP() << native_only;
  }
  if (const char* why = why_not_under_the_sanitizer(c.options); why != nullptr) {
    GTEST_SKIP() << why;
  }
  const scratch_dir dir;
  // Used as a scope guard: nothing is deleted, the deleter only runs the teardown. Declared after
  // `dir`, it is destroyed first, so the teardown still finds the folder, on the early return
  // below too.
  const std::unique_ptr<const scratch_dir, std::function<void(const scratch_dir*)>> torn_down(
      &dir, [&](const scratch_dir* set_up) {
        if (c.teardown) {
          c.teardown.run(*set_up, way);
        }
      });
  c.setup.run(dir, way);
  // GTEST_SKIP and fatal assertions return only from the function they stand in, so a setup that
  // gave up has to be noticed here, before the program is run.
  if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) {
    return;
  }
  const std::optional<time_stamp> modified_before =
      time_before(dir, c.keeps_modification_time, &stat::st_mtim);
  const std::optional<time_stamp> accessed_before =
      time_before(dir, c.keeps_access_time, &stat::st_atim);
  const run_result result = run_program(way.program, dir.path(), c.options);
  if (modified_before) {
    EXPECT_EQ(time_of(dir, c.keeps_modification_time, &stat::st_mtim), *modified_before)
        << c.keeps_modification_time << " modified";
  }
  // Checked before the contents are compared, since reading the files there could itself move the
  // access time.
  if (accessed_before) {
    EXPECT_EQ(time_of(dir, c.keeps_access_time, &stat::st_atim), *accessed_before)
        << c.keeps_access_time << " accessed";
  }
  expect_messages_and_files(c, way, dir, result);
}

// --- The usual files ----------------------------------------------------------------------

const contents the_input = [](const side& way) { return way.input_form(crlf_input); };
const contents the_conversion = [](const side& way) { return way.output_form(crlf_input); };

void link(const scratch_dir& dir, const fs::path& target, const char* name) {
  fs::create_symlink(target, dir.path() / name);
}

namespace {

// The large texts are made at run time by functions that are not constexpr: the compiler
// would otherwise try to make their megabytes as constants, at great cost, before giving up.
std::string repeated(std::size_t size, char byte) {
  std::string text(size, byte);
  return text;
}

// Whole lines of 16 bytes are added, so the result may exceed `at_least` by up to 15 bytes. For 3
// << 20 it comes out exact, at 196608 lines.
std::string crlf_lines(std::size_t at_least) {
  std::string lines;
  while (lines.size() < at_least) {
    lines += "a line of text\r\n";
  }
  return lines;
}

}  // namespace

// Made once, on the first call, and shared by later ones. It holds neither CR nor LF, so setups
// can write it without putting it in a side's form.
const std::string& large_input() {
  static const std::string text = repeated(std::size_t{4} << 20, 'x');
  return text;
}

void old_output_and_large_input(const scratch_dir& dir, const side& way) {
  dir.write(way.output, old_output);
  dir.write(way.input, large_input());
}

const std::string& large_crlf_input() {
  static const std::string text = crlf_lines(std::size_t{3} << 20);
  return text;
}

const contents large_conversion = [](const side& way) {
  return way.output_form(large_crlf_input());
};
const contents large_input_form = [](const side& way) {
  return way.input_form(large_crlf_input());
};

// A file that cannot be opened reads as empty, so the result does not tell a missing file from an
// empty one.
std::string read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The skip ends only this function; a caller with more to do must look at IsSkipped() itself.
// Opening up the folder is not enough when a folder above it shuts others out, hence the second
// check.
void open_to_another_user(const scratch_dir& dir) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "running the program as another user needs root";
  }
  fs::permissions(dir.path(), fs::perms::all);
  if (!others_can_enter(dir.path())) {
    GTEST_SKIP() << "other users cannot enter " << dir.path().parent_path()
                 << ", where the scratch folders are made (TMPDIR)";
  }
}

// --- Options --------------------------------------------------------------------------------

run_options with_arguments(std::vector<std::string> arguments) {
  return {.arguments = std::move(arguments)};
}

run_options with_faults(const io_faults& faults, std::vector<std::string> arguments) {
  return {.arguments = std::move(arguments), .environment = io_faults_environment(faults)};
}

// --- Messages -------------------------------------------------------------------------------

std::string reason::cannot_tell(const char* input) {
  return std::string("cannot tell whether it is ") + input + " seen another way";
}

// The leading space lets this be appended to a reason: "sample.txt" gives " (sample.txt is
// incomplete)".
std::string reason::incomplete_output(const char* output) {
  return std::string(" (") + output + " is incomplete)";
}

// Copied into a string at once, as a later strerror call may overwrite the buffer it returns.
std::string error_text(int error) {
  return std::strerror(error);
}

contents on_input(std::string reason) {
  return [reason = std::move(reason)](const side& way) { return way.message(way.input, reason); };
}

contents on_output(std::string reason) {
  return [reason = std::move(reason)](const side& way) { return way.message(way.output, reason); };
}

contents on_input(int error) {
  return on_input(error_text(error));
}

contents on_output(int error) {
  return on_output(error_text(error));
}

// Only the pointer is captured, so `stream` must outlive the result, as a string literal does.
contents on_stream(const char* stream, int error) {
  return [stream, error](const side& way) { return way.message(stream, error_text(error)); };
}

contents without_a_file(int error) {
  return [error](const side& way) { return way.message(error_text(error)); };
}

const contents same_file = on_input(reason::same_file);
const contents cannot_tell = [](const side& way) {
  return way.message(way.output, reason::cannot_tell(way.input));
};
contents cut_short_on_output(int error) {
  return on_output(error_text(error) + reason::incomplete);
}

// The message names the input, so the note on incompleteness has to name the output, unlike in
// cut_short_on_output.
contents cut_short_on_input(int error) {
  return [error](const side& way) {
    return way.message(way.input, error_text(error) + reason::incomplete_output(way.output));
  };
}

const contents input_changed = [](const side& way) {
  return way.message(way.input,
                     std::string(reason::input_changed) + reason::incomplete_output(way.output));
};
const contents output_changed = on_output(std::string(reason::output_changed) + reason::incomplete);

contents not_followed(bool as_output) {
  return [as_output](const side& way) {
    return way.message(as_output ? way.output : way.input, reason::foreign_link);
  };
}

// Uses the name of dtou_side whatever side a run is on.
std::string unrecognized_option(const char* option) {
  return unrecognized_option_message(dtou_side.name, option);
}

// --- A writer beside the run ----------------------------------------------------------------

input_writer::input_writer(fs::path fifo, std::function<void(const std::atomic<bool>& ended)> feed)
    : fifo_(std::move(fifo)), thread_([this, feed = std::move(feed)] { feed(ended_); }) {}

// Destroying a thread that is still joinable would end the whole test program, and `feed` uses
// ended_, so the thread is joined before any member goes.
input_writer::~input_writer() {
  program_ended();
}

// May be called more than once: after the first join the thread is no longer joinable. ended_ is
// set before the FIFO is opened, so a `feed` released from its waiting open already sees it.
// `feed` must return once it is set, or the join waits forever.
void input_writer::program_ended() {
  ended_ = true;
  if (!thread_.joinable()) {
    return;
  }
  // Opening a FIFO for reading without waiting succeeds at once, and lets an open for
  // writing that waits for a reader return.
  const unique_fd reader(fifo_.empty() ? -1
                                       : ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // `reader` is still open here, so a `feed` that comes late to its open does not wait, and a
  // write does not fail for want of a reader.
  thread_.join();
}

}  // namespace eolconv_program_test
