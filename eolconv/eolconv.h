#pragma once

#include <optional>

// Why a conversion failed, in plain values only: when memory runs short the failure must
// still be reported, so no part of it needs the heap.
struct conversion_error {
  enum class kind {
    system,          // a system call failed; `error` says why
    same_file,       // input and output are one file, so converting would destroy the input
    input_changed,   // another process changed the input while it was read
    output_changed,  // another process changed the output while it was written
    // The output may be the input seen another way, and no check could tell: refused,
    // since converting would then destroy the input.
    identity_unknown,
    foreign_link,  // a symbolic link of another user, in a shared sticky folder
  };
  kind what;
  const char* file;  // the file concerned, or nullptr when the failure concerns none
  int error;         // the errno value, for kind::system
  // The output, where the failure came once it was cut or written to: what it holds then is
  // no conversion. nullptr where it is as it was.
  const char* incomplete = nullptr;
};

// Why a conversion failed; empty where it succeeded, so that `if (const conversion_failure
// failure = dtou())` reads as it means.
using conversion_failure = std::optional<conversion_error>;

// What a failure says to the user: the system's own text for a system error. The text is
// static; nothing is allocated.
const char* reason_text(const conversion_error& failure);

// What follows the reason where the output was left incomplete: " (the file is incomplete)"
// on a message naming the output, " (NAME is incomplete)" on one naming the input; else "".
// Static too.
const char* incomplete_note(const conversion_error& failure);

// The two conversions between the fixed pair of files in the current directory. Each
// refuses another user's symbolic link in a shared sticky folder, and refuses when input
// and output are the same file, or when it cannot tell whether they are: by name before
// either is opened (so a FIFO or device under both names cannot block the open), then by
// what was opened, before the output loses a byte (file_identity.h). It allocates its
// buffers and reads the first block of the input before the output is opened, so that a
// conversion that cannot start leaves the output as it was. Otherwise a regular output is
// cut to length zero and rewritten in place, and is left newly modified. A regular input is
// read in whole blocks, anything else as its bytes arrive. A regular input whose size or
// times moved while it was read, or a regular output that another process changed while it
// was written, is reported: what was written then stays. Nothing is synced to the storage.
//
// Neither changes the process's signal dispositions. A write beyond the file size limit
// (RLIMIT_FSIZE) raises SIGXFSZ, whose default action ends the process; a caller that
// wants such a write reported as EFBIG ("File too large") ignores SIGXFSZ first.

// "sample.txt" (LF) to "sample2.txt" (CR LF): a CR before every LF, all else unchanged.
conversion_failure utod();

// "sample2.txt" (CR LF) to "sample.txt" (LF): every CR dropped, all else unchanged.
conversion_failure dtou();
