#include "eolconv.h"

#include <csignal>
#include <cstdio>

// Runs the LF to CR LF direction once, so that it can be timed as a whole process like
// eolconv itself, and says why when it fails. Not installed. It takes no arguments, and
// refuses any before touching a file.
int main(int argc, char* /*argv*/[]) {
  if (argc > 1) {
    std::fputs("eolconv_utod: takes no arguments; converts sample.txt into sample2.txt\n", stderr);
    return 2;
  }
  // A file size limit then fails the write with EFBIG, reported, instead of ending the
  // process with a partial output and no word.
  std::signal(SIGXFSZ, SIG_IGN);
  const conversion_failure failure = utod();
  if (!failure) {
    return 0;
  }
  std::fprintf(stderr, "eolconv_utod: %s%s%s%s\n", failure->file != nullptr ? failure->file : "",
               failure->file != nullptr ? ": " : "", reason_text(*failure),
               incomplete_note(*failure));
  return 1;
}
