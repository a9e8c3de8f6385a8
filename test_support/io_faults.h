#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The faults of the preload library (io_faults.cpp), a field for each of the settings
// listed at its top, in that list's order; a field left as it is leaves its fault off.
// io_faults_environment() turns them into the library's variables, which no test names.
struct io_faults {
  // What a failing call meets (FAILING_CALL_ON).
  enum class target {
    output,           // a descriptor beyond standard error open for writing, or an open for writing
    input,            // one open for reading only, or an open for reading
    standard_output,  // descriptor 1
    standard_error,   // descriptor 2
  };

  // FAILING_CALL: the calls that fail, separated by commas (open, read, write, close,
  // ftruncate, futimens, fstat, fstatfs, statx, lstat); none where nullptr.
  const char* calls = nullptr;
  // FAILING_ERRNO: the errno those calls fail with, and reads past read_after; 0 for EIO.
  int error = 0;
  // FAILING_CALL_ON.
  target on = target::output;
  // FAILING_CALL_FROM: from the Nth call that meets `on` (counted from 1).
  int from = 1;
  // FAILING_CALL_TIMES: only that many calls fail; 0 for every one from `from` on.
  int times = 0;
  // FAILING_CALL_AFTER_WRITES: calls count only once that many writes to regular files
  // were made.
  int after_writes = 0;
  // FAILING_READ_AFTER: reads deliver that many bytes, and every further read fails.
  std::optional<std::size_t> read_after{};
  // WRITES_MOVING_NOTHING: the first N writes to any descriptor but standard error move
  // nothing.
  int writes_moving_nothing = 0;
  // WRITES_CUT_TO: every write to any descriptor but standard error moves at most N bytes;
  // 0 for no cut.
  std::size_t writes_cut_to = 0;
  // OVERWRITE_INPUT_AT_READ: another writer overwrites the first byte of a regular file
  // just before its Nth read.
  int overwrite_input_at_read = 0;
  // REWRITE_OUTPUT_AFTER_WRITE: another writer overwrites the first byte of a regular
  // file after its Nth write, before the next read.
  int rewrite_output_after_write = 0;
  // OVERWRITE_KEEPS_TIME: either writer puts the modification time back.
  bool overwrite_keeps_time = false;
  // CUT_OUTPUT_AFTER_WRITE: another process cuts a regular file to half its size after the
  // Nth write to it.
  int cut_output_after_write = 0;
  // CUT_OUTPUT_EMPTY: that process cuts it to length zero instead.
  bool cut_output_empty = false;
  // GROW_OUTPUT_AFTER_WRITE: another process appends a byte after the Nth write.
  int grow_output_after_write = 0;
};

// The environment entries that preload the library into a child with `faults` set. The
// sanitizer runtime, where there is one, must then accept not being loaded first.
std::vector<std::string> io_faults_environment(const io_faults& faults);

// The entry that preloads the library, as io_faults_environment() gives it.
std::string io_faults_preload();
