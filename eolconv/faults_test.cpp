// Calls that fail, come short or are interrupted (the preloaded io_faults library), and
// limits on the file size and the memory: each failure reported once, on the right file,
// what can be retried retried, and the output kept where the conversion cannot start.

#include "case_name.h"
#include "program_test_harness.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace eolconv_program_test;

constexpr std::size_t page = 4096;

// Text that does not repeat, so that a part sent twice or skipped shows.
std::string text_without_repeats(std::size_t size) {
  std::string text(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : text) {
    state = state * 1103515245U + 12345U;
    byte = static_cast<char>(state >> 24U);
  }
  return text;
}

const std::string& large_varied_input() {
  static const std::string text = text_without_repeats((std::size_t{2} << 20) + 1000);
  return text;
}

std::string large_varied_lf_text() {
  return without_cr(large_varied_input());
}

const std::vector<program_case>& fault_cases() {
  static const std::vector<program_case> cases{
      // The whole first block is read before the output is opened.
      program_case{.name = "read_error_in_first_block_keeps_output",
                   .setup = old_output_and_large_input,
                   .options = with_faults({.error = EIO, .read_after = 50000}),
                   .status = 1,
                   .err = on_input(EIO),
                   .output_after = old_output,
                   .input_after = large_input},
      // The bytes of the second block read before the error are written too.
      program_case{.name = "read_error_in_mid_copy_is_reported",
                   .setup = old_output_and_large_input,
                   .way = ways::both,
                   .options = with_faults(
                       {.error = EREMOTEIO, .read_after = (std::size_t{1} << 20) + 50000}),
                   .status = 1,
                   .err = cut_short_on_input(EREMOTEIO),
                   .output_after = [] { return std::string((std::size_t{1} << 20) + 50000, 'x'); },
                   .input_after = large_input},
      // As `ulimit -f 1000` sets it: the write that reaches the limit stops there.
      program_case{.name = "file_size_limit_is_reported",
                   .setup = old_output_and_large_input,
                   .way = ways::both,
                   .options = {.file_size_limit = std::size_t{1000} * 1024},
                   .status = 1,
                   .err = cut_short_on_output(EFBIG),
                   .output_after = [] { return std::string(std::size_t{1000} * 1024, 'x'); },
                   .input_after = large_input},
      // Retried, a write that moves nothing would spin for ever.
      program_case{.name = "write_moving_nothing_is_reported",
                   .options = with_faults({.writes_moving_nothing = 100}),
                   .status = 1,
                   .err = cut_short_on_output(EIO),
                   .output_after = "",
                   .input_after = the_input},
      program_case{.name = "help_write_moving_nothing_is_reported",
                   .options = with_faults({.writes_moving_nothing = 100}, {"--help"}),
                   .status = 1,
                   .err = on_stream("stdout", EIO),
                   .output_after = old_output,
                   .input_after = the_input},
      // Short and interrupted writes, of text that does not repeat: every byte arrives
      // once, in order.
      program_case{
          .name = "short_writes_are_finished",
          .setup = [](const scratch_dir& dir) { dir.write("sample2.txt", large_varied_input()); },
          .options = with_faults({.writes_cut_to = 1000}),
          .status = 0,
          .output_after = large_varied_lf_text},
      program_case{.name = "interrupted_writes_are_retried",
                   .options = with_faults({.calls = "write", .error = EINTR, .times = 3}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "interrupted_message_is_retried",
                   .options = with_faults({.calls = "write",
                                           .error = EINTR,
                                           .on = io_faults::target::standard_error,
                                           .times = 2},
                                          {"-x"}),
                   .status = 2,
                   .err = unrecognized_option("-x"),
                   .output_after = old_output,
                   .input_after = the_input},
      // The output's last steps fail: its cut, its close, the time stamp of an empty one.
      program_case{.name = "failing_close_of_the_output_is_reported",
                   .options = with_faults({.calls = "close", .error = EDQUOT}),
                   .status = 1,
                   .err = cut_short_on_output(EDQUOT),
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "failing_cut_of_the_output_is_reported",
                   .options = with_faults({.calls = "ftruncate", .error = EPERM}),
                   .status = 1,
                   .err = on_output(EPERM),
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "interrupted_cut_of_the_output_is_retried",
                   .options = with_faults({.calls = "ftruncate", .error = EINTR, .times = 2}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // As a signal handled while a FIFO's open waits for its writer, or while a read waits
      // for its bytes, interrupts them: each is made again.
      program_case{
          .name = "interrupted_open_of_the_input_is_retried",
          .way = ways::both,
          .options = with_faults(
              {.calls = "open,open64", .error = EINTR, .on = io_faults::target::input, .times = 2}),
          .status = 0,
          .output_after = the_conversion,
          .input_after = the_input},
      program_case{.name = "interrupted_open_of_the_output_is_retried",
                   .way = ways::both,
                   .options = with_faults({.calls = "open,open64", .error = EINTR, .times = 2}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // In the first block and in the next ones.
      program_case{
          .name = "interrupted_reads_are_retried",
          .setup = old_output_and_large_input,
          .way = ways::both,
          .options = with_faults(
              {.calls = "read", .error = EINTR, .on = io_faults::target::input, .times = 4}),
          .status = 0,
          .output_after = large_input,
          .input_after = large_input},
      program_case{.name = "interrupted_reads_in_mid_copy_are_retried",
                   .setup = old_output_and_large_input,
                   .options = with_faults({.calls = "read",
                                           .error = EINTR,
                                           .on = io_faults::target::input,
                                           .from = 2,
                                           .times = 2}),
                   .status = 0,
                   .output_after = large_input,
                   .input_after = large_input},
      program_case{.name = "failing_time_stamp_of_an_empty_output_is_reported",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", "\r\r");
                         dir.write("sample.txt", "");
                       },
                   .options = with_faults({.calls = "futimens", .error = EROFS}),
                   .status = 1,
                   .err = on_output(EROFS),
                   .output_after = ""},
      // A read error and then a write error in the same block: the read error came first.
      program_case{.name = "read_error_reported_before_a_write_error",
                   .setup = old_output_and_large_input,
                   .options = {.environment = io_faults_environment(
                                   {.read_after = (std::size_t{1} << 20) + 900000}),
                               .file_size_limit = std::size_t{1536} * 1024},
                   .status = 1,
                   .err = cut_short_on_input(EIO),
                   .output_after = [] { return std::string(std::size_t{1536} * 1024, 'x'); },
                   .input_after = large_input},
      // A failed look at a file's status is reported with its reason, on the right file,
      // before the output is cut, in mid-copy and at the end.
      program_case{.name = "failing_status_of_the_output_is_reported",
                   .options = with_faults({.calls = "statx", .error = ESTALE}),
                   .status = 1,
                   .err = on_output(ESTALE),
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "failing_status_of_the_input_at_open_is_reported",
                   .way = ways::both,
                   .options = with_faults(
                       {.calls = "statx", .error = ESTALE, .on = io_faults::target::input}),
                   .status = 1,
                   .err = on_input(ESTALE),
                   .output_after = old_output,
                   .input_after = the_input},
      // Whether the output keeps the size it reports is asked before it is cut.
      program_case{.name = "failing_look_at_the_output_file_system_is_reported",
                   .way = ways::both,
                   .options = with_faults({.calls = "fstatfs", .error = ENOSYS}),
                   .status = 1,
                   .err = on_output(ENOSYS),
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "failing_look_at_the_input_file_system_is_reported",
                   .options = with_faults(
                       {.calls = "fstatfs", .error = ENOSYS, .on = io_faults::target::input}),
                   .status = 1,
                   .err = on_input(ENOSYS),
                   .output_after = old_output,
                   .input_after = the_input},
      // The output's looks: at its open, as the watch starts once it is cut, before the
      // first write (two files in one folder need no look at their sizes).
      program_case{
          .name = "failing_status_of_the_output_as_its_watch_starts_is_reported",
          .options = with_faults({.calls = "statx", .error = ENOTCONN, .from = 2, .times = 1}),
          .status = 1,
          .err = cut_short_on_output(ENOTCONN),
          .output_after = "",
          .input_after = the_input},
      program_case{
          .name = "failing_status_of_the_output_before_its_first_write_is_reported",
          .options = with_faults({.calls = "statx", .error = ENOTCONN, .from = 3, .times = 1}),
          .status = 1,
          .err = cut_short_on_output(ENOTCONN),
          .output_after = "",
          .input_after = the_input},
      program_case{
          .name = "failing_status_of_the_output_after_a_write_is_reported",
          .options = with_faults({.calls = "fstat,statx", .error = EOVERFLOW, .after_writes = 1}),
          .status = 1,
          .err = cut_short_on_output(EOVERFLOW),
          .output_after = the_conversion,
          .input_after = the_input},
      program_case{.name = "failing_status_of_the_input_at_the_end_is_reported",
                   .options = with_faults({.calls = "statx",
                                           .error = ENOLINK,
                                           .on = io_faults::target::input,
                                           .after_writes = 1}),
                   .status = 1,
                   .err = cut_short_on_input(ENOLINK),
                   .output_after = the_conversion,
                   .input_after = the_input},
  };
  return cases;
}

class eolconv_faults : public testing::TestWithParam<program_run> {};

TEST_P(eolconv_faults, leaves_the_expected_files_and_messages) {
  expect_the_run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(cases, eolconv_faults, testing::ValuesIn(program_runs(fault_cases())),
                         case_name{});

// Whether `program` starts and answers --version within `limit` bytes of address space (the
// runner of the other direction refuses it, with status 2, once started).
bool starts_within(const char* program, const scratch_dir& dir, std::size_t limit) {
  const run_options options{.arguments = {"--version"}, .address_space_limit = limit};
  const int status = run_program(program, dir.path(), options).status;
  return status == 0 || status == 2;
}

// The least address space, to 4 KiB, in which `program` starts, or 0 where it cannot be
// found.
std::size_t startup_address_space(const char* program, const scratch_dir& dir) {
  const auto starts = [&](std::size_t limit) { return starts_within(program, dir, limit); };
  constexpr std::size_t coarse = std::size_t{256} << 10;
  std::size_t limit = coarse;
  while (!starts(limit)) {
    if (limit > (std::size_t{256} << 20)) {
      return 0;
    }
    limit += coarse;
  }
  while (limit > page && starts(limit - page)) {
    limit -= page;
  }
  return limit;
}

// A way to run, and how much its buffers take: the limits run from the least it starts in
// to past them all, by `step`.
struct memory_case {
  const side* way;
  std::size_t buffers;
  std::size_t step;
};

// However little memory is left, from the least the program starts in to past its buffers,
// the conversion either succeeds or fails with one line and both files kept; it never
// dies of a signal (the C++ runtime aborts where an exception cannot be raised), nor writes
// a wrong file when only one of its buffers could be had.
TEST(eolconv_faults, too_little_memory_is_reported_at_every_limit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any such limit";
#endif
  if (runs_under_emulator()) {
    GTEST_SKIP() << "the limit would apply to the emulator, which reserves far more";
  }
  // No program starts in a page: where one does, the limit never reached it, as when this
  // test runs under an emulator (qemu-user), which keeps such limits from the programs it
  // starts.
  const scratch_dir probe_dir;
  if (starts_within(EOLCONV_PROGRAM, probe_dir, page)) {
    GTEST_SKIP() << "a limit on the address space set here does not reach the program";
  }
  const std::vector<memory_case> cases{
      {.way = &dtou_side, .buffers = std::size_t{1} << 20, .step = page},
      // Its second buffer, twice the first, is asked for once the first was had.
      {.way = &utod_side, .buffers = std::size_t{3} << 20, .step = 16 * page},
  };
  for (const memory_case& c : cases) {
    const side& way = *c.way;
    SCOPED_TRACE(way.program);
    const scratch_dir dir;
    const std::string input_text = way.input_form(crlf_input);
    const auto set_up = [&] { old_output_and_input(dir, way); };
    set_up();
    const std::size_t startup = startup_address_space(way.program, dir);
    ASSERT_NE(startup, 0U);
    const std::string no_memory = without_a_file(ENOMEM).make(way);
    std::size_t failures = 0;
    for (std::size_t limit = startup; limit <= startup + c.buffers + page; limit += c.step) {
      SCOPED_TRACE("address space limit " + std::to_string(limit));
      set_up();
      const run_result result =
          run_program(way.program, dir.path(), {.address_space_limit = limit});
      ASSERT_EQ(result.signal, 0);
      if (result.status == 1) {
        ++failures;
        ASSERT_EQ(result.err, no_memory);
        ASSERT_EQ(result.err_writes.size(), 1U);
        ASSERT_EQ(dir.read(way.output), old_output);
      } else {
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.err, "");
        ASSERT_EQ(dir.read(way.output), way.output_form(crlf_input));
      }
      ASSERT_EQ(dir.read(way.input), input_text);
    }
    // Where the program starts, a 1 MiB buffer cannot be had yet.
    EXPECT_GT(failures, 0U);
  }
}

}  // namespace
