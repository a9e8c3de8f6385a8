#pragma once

#include <optional>
#include <string>

// Why a conversion failed: the file concerned (empty when the failure concerns no file,
// such as running out of memory) and the reason shown to the user, the system's own text
// for a system error.
struct conversion_error {
  std::string file;
  std::string reason;
};

// Empty when the conversion succeeded.
using conversion_result = std::optional<conversion_error>;

// The two conversions between the fixed pair of files in the current directory. Each
// refuses, before opening either file, when input and output are the same file; it then
// allocates its buffers and reads the whole first block of the input before the output is
// opened, so that a conversion that cannot start leaves the output as it was. Otherwise
// it truncates an existing output in place and rewrites it.

// "sample.txt" (LF) to "sample2.txt" (CR LF): a CR before every LF, all else unchanged.
conversion_result utod();

// "sample2.txt" (CR LF) to "sample.txt" (LF): every CR dropped, all else unchanged.
conversion_result dtou();
