#include "eolconv.h"

// Runs the LF to CR LF direction once, so that it can be timed as a whole process like
// eolconv itself. Built with the benchmarks; not installed.
int main() {
  return utod() ? 1 : 0;
}
