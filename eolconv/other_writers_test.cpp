// Another process at work on the files meanwhile (played by the preloaded io_faults
// library): the input overwritten, the output cut, emptied, grown or rewritten in place.
// What was written stays, but the copy is no success.

#include "case_name.h"
#include "program_test_harness.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace eolconv_program_test;

std::string with_first_byte_overwritten(std::string text) {
  text.front() = '#';
  return text;
}

// large_crlf_input() as the side reads it, after another writer put a byte over its first.
const contents large_input_overwritten = [](const side& way) {
  return with_first_byte_overwritten(way.input_form(large_crlf_input()));
};

// The input holds `crlf` in its side's form, last modified an hour ago, so that any write
// to it moves that time however coarse the file system's clock.
fixture input_modified_long_ago(const std::function<std::string()>& crlf) {
  return [crlf](const scratch_dir& dir, const side& way) {
    dir.write(way.input, way.input_form(crlf()));
    fs::last_write_time(dir.path() / way.input,
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
}

const std::vector<program_case>& other_writer_cases() {
  static const std::vector<program_case> cases{
      program_case{.name = "input_overwritten_in_mid_copy_is_reported",
                   .setup = input_modified_long_ago(large_crlf_input),
                   .way = ways::both,
                   .options = with_faults({.overwrite_input_at_read = 3}),
                   .status = 1,
                   .err = input_changed,
                   .output_after = large_conversion,
                   .input_after = large_input_overwritten},
      // Cut to half its size after the first write.
      program_case{.name = "output_cut_by_another_process_is_reported",
                   .way = ways::both,
                   .options = with_faults({.cut_output_after_write = 1}),
                   .status = 1,
                   .err = output_changed,
                   .output_after =
                       [](const side& way) {
                         const std::string whole = way.output_form(crlf_input);
                         return whole.substr(0, whole.size() / 2);
                       },
                   .input_after = the_input},
      // The writer puts the modification time back: the change time still shows it.
      program_case{
          .name = "input_overwritten_keeping_its_time_is_reported",
          .setup = input_modified_long_ago(large_crlf_input),
          .options = with_faults({.overwrite_input_at_read = 3, .overwrite_keeps_time = true}),
          .status = 1,
          .err = input_changed,
          .output_after = large_conversion,
          .input_after = large_input_overwritten},
      program_case{.name = "output_grown_by_another_process_is_reported",
                   .options = with_faults({.grow_output_after_write = 1}),
                   .status = 1,
                   .err = output_changed,
                   .output_after = "a\nb\n+",
                   .input_after = the_input},
      // Cut to nothing after its last write, or after its first and then written on, the
      // output is no file that keeps no size.
      program_case{.name = "output_emptied_after_its_last_write_is_reported",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", std::string((std::size_t{1} << 20) + 100, 'x'));
                       },
                   .options = with_faults({.cut_output_after_write = 2, .cut_output_empty = true}),
                   .status = 1,
                   .err = output_changed,
                   .output_after = ""},
      program_case{.name = "output_emptied_after_its_first_write_is_reported",
                   .setup = old_output_and_large_input,
                   .options = with_faults({.cut_output_after_write = 1, .cut_output_empty = true}),
                   .status = 1,
                   .err = output_changed,
                   .output_after = "",
                   .input_after = large_input},
      // Whatever the output, a regular input changed meanwhile is reported.
      program_case{.name = "input_overwritten_with_a_device_output_is_reported",
                   .setup =
                       [](const scratch_dir& dir, const side& way) {
                         input_modified_long_ago(large_crlf_input).run(dir, way);
                         link(dir, "/dev/null", way.output);
                       },
                   .options = with_faults({.overwrite_input_at_read = 3}),
                   .status = 1,
                   .err = input_changed,
                   .input_after = large_input_overwritten},
      // Cut after its first block, the output would be filled again from where the
      // program writes, a run of NULs before it.
      program_case{.name = "output_cut_in_mid_copy_is_reported",
                   .setup = old_output_and_large_input,
                   .options = with_faults({.cut_output_after_write = 1}),
                   .status = 1,
                   .err = output_changed,
                   .output_after = [] { return std::string(std::size_t{1} << 19, 'x'); },
                   .input_after = large_input},
      // Another writer puts a byte over the output between two writes, keeping its size and
      // putting its modification time back: only the change time shows it.
      program_case{
          .name = "output_rewritten_in_place_between_writes_is_reported",
          .setup = old_output_and_large_input,
          .way = ways::both,
          .options = with_faults({.rewrite_output_after_write = 1, .overwrite_keeps_time = true}),
          .status = 1,
          .err = output_changed,
          .output_after =
              [] { return with_first_byte_overwritten(std::string(std::size_t{1} << 20, 'x')); },
          .input_after = large_input},
      program_case{.name = "output_emptied_after_its_only_write_is_reported",
                   .way = ways::both,
                   .options = with_faults({.cut_output_after_write = 1, .cut_output_empty = true}),
                   .status = 1,
                   .err = output_changed,
                   .output_after = "",
                   .input_after = the_input},
  };
  return cases;
}

class eolconv_other_writers : public testing::TestWithParam<program_run> {};

TEST_P(eolconv_other_writers, leaves_the_expected_files_and_messages) {
  expect_the_run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(cases, eolconv_other_writers,
                         testing::ValuesIn(program_runs(other_writer_cases())), case_name{});

}  // namespace
