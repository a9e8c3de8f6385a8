#include "eolconv.h"

#include <csignal>
#include <cstdio>

// Runs the LF to CR LF direction once, so that it can be timed as a whole process like
// eolconv itself, and says why when it fails. Not installed.
int main() {
  std::signal(SIGXFSZ, SIG_IGN);
  const conversion_result failure = utod();
  if (!failure) {
    return 0;
  }
  std::fprintf(stderr, "eolconv_utod: %s%s%s\n", failure->file != nullptr ? failure->file : "",
               failure->file != nullptr ? ": " : "", reason_text(*failure));
  return 1;
}
