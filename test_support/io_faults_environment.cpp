/*
 * Turns a set of faults into environment entries for a child: first the one that preloads the
 * library, then the sanitizer's options, then the settings that are switched on. A setting left
 * off gets no entry, and those that qualify failing calls are passed on only along with a list of
 * such calls.
 */
#include "io_faults.h"

#include <cstdlib>

namespace {

const char* target_name(io_faults::target on) {
  switch (on) {
    case io_faults::target::output:
      return "output";
    case io_faults::target::input:
      return "input";
    case io_faults::target::standard_output:
      return "stdout";
    case io_faults::target::standard_error:
      return "stderr";
  }
  return "output";
}

// Appends NAME=value where the value turns the fault on (a count above 0, a flag set).
template <class Number>
void set_where_on(std::vector<std::string>& entries, const char* name, Number value) {
  if (value > 0) {
    entries.push_back(std::string(name) + "=" + std::to_string(value));
  }
}

}  // namespace

std::string io_faults_preload() {
  return std::string("LD_PRELOAD=") + IO_FAULTS_LIBRARY;
}

std::vector<std::string> io_faults_environment(const io_faults& faults) {
  // run_program() lets an entry given here replace the inherited one of the same name, so the
  // inherited options are carried over behind the new one, after a colon.
  std::string asan_options = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
    asan_options += std::string(":") + inherited;
  }
  std::vector<std::string> entries{io_faults_preload(), asan_options};
  // With calls "write" and the rest untouched, this adds FAILING_CALL=write,
  // FAILING_CALL_ON=output and FAILING_CALL_FROM=1; the zero counts add nothing.
  if (faults.calls != nullptr) {
    entries.push_back(std::string("FAILING_CALL=") + faults.calls);
    entries.push_back(std::string("FAILING_CALL_ON=") + target_name(faults.on));
    set_where_on(entries, "FAILING_CALL_FROM", faults.from);
    set_where_on(entries, "FAILING_CALL_TIMES", faults.times);
    set_where_on(entries, "FAILING_CALL_AFTER_WRITES", faults.after_writes);
  }
  set_where_on(entries, "FAILING_ERRNO", faults.error);
  // Tested for presence, not for being above 0: a limit of 0 bytes is a setting too, which
  // set_where_on() would drop.
  if (faults.read_after) {
    entries.push_back("FAILING_READ_AFTER=" + std::to_string(*faults.read_after));
  }
  set_where_on(entries, "WRITES_MOVING_NOTHING", faults.writes_moving_nothing);
  set_where_on(entries, "WRITES_CUT_TO", faults.writes_cut_to);
  set_where_on(entries, "OVERWRITE_INPUT_AT_READ", faults.overwrite_input_at_read);
  set_where_on(entries, "REWRITE_OUTPUT_AFTER_WRITE", faults.rewrite_output_after_write);
  set_where_on(entries, "OVERWRITE_KEEPS_TIME", static_cast<int>(faults.overwrite_keeps_time));
  set_where_on(entries, "CUT_OUTPUT_AFTER_WRITE", faults.cut_output_after_write);
  set_where_on(entries, "CUT_OUTPUT_EMPTY", static_cast<int>(faults.cut_output_empty));
  set_where_on(entries, "GROW_OUTPUT_AFTER_WRITE", faults.grow_output_after_write);
  return entries;
}
