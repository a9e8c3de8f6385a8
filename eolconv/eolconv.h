#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

// Why a conversion failed: the file concerned, and the error whose message() is the
// reason shown to the user (the system's own text for a system error).
struct conversion_error {
  std::string file;
  std::error_code code;
};

// Empty when the conversion succeeded.
using conversion_result = std::optional<conversion_error>;

// The two conversions between the fixed pair of files in the current directory. Each
// leaves its output untouched when the input cannot be opened or read, or when input and
// output are the same file; otherwise it truncates an existing output in place.

// "sample.txt" (LF) to "sample2.txt" (CR LF): a CR before every LF, all else unchanged.
conversion_result utod();

// "sample2.txt" (CR LF) to "sample.txt" (LF): every CR dropped, all else unchanged.
conversion_result dtou();

// The one failure that is not a system error.
enum class conversion_errc { same_file = 1 };
const std::error_category& conversion_category();
std::error_code make_error_code(conversion_errc error);
template <>
struct std::is_error_code_enum<conversion_errc> : std::true_type {};

// The byte rules, one block at a time. No state crosses a block boundary, so converting
// a file block by block gives the same bytes as converting it whole.

// Copies `size` bytes from `in` to `out` with a CR written before every LF; `out` must
// have room for 2 * size bytes. Returns the number of bytes written.
std::size_t add_cr_before_lf(const char* in, std::size_t size, char* out);

// Removes every CR from the `size` bytes at `data`, in place. Returns the new size.
std::size_t drop_cr(char* data, std::size_t size);

// The copy loop behind both conversions.

enum class direction { lf_to_crlf, crlf_to_lf };

// Which stream of a copy failed, and why.
struct copy_error {
  enum class stream { input, output } where;
  std::error_code code;
};

// How many input bytes `copy_converted` reads and converts at a time. Large blocks keep
// the system calls, and the kernel's work per call, few: of 64 KiB to 1 MiB, 1 MiB
// measured fastest.
inline constexpr std::size_t copy_block_size = std::size_t{1024} * 1024;

// Streams all of `in` into `out` block by block, through `add_cr_before_lf` or
// `drop_cr` as `way` says, and flushes `out`. A read error is reported as such, never
// taken for the end of the input. Memory use is fixed, whatever the input's size.
// Empty on success.
std::optional<copy_error> copy_converted(std::istream& in, std::ostream& out, direction way);
