#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

namespace {

TEST(maxdemo_program, prints_eight_and_a_newline) {
  const scratch_dir dir;
  const run_result result = run_program(MAXDEMO_PROGRAM, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "8\n");
  EXPECT_EQ(result.err, "");
}

TEST(maxdemo_program, reports_a_full_output_device) {
  const scratch_dir dir;
  const run_result result =
      run_program(MAXDEMO_PROGRAM, dir.path(), {.stdout_path = "/dev/full", .environment = {}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "maxdemo: stdout: No space left on device\n");
}

}  // namespace
