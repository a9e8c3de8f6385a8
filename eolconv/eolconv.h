#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

// Why a conversion failed: the file concerned, and the error whose message() is the
// reason shown to the user (the system's text for a system error).
struct conversion_error {
  std::string file;
  std::error_code code;
};

// Empty when the conversion succeeded.
using conversion_result = std::optional<conversion_error>;

// Converts the LF file "sample.txt" in the current directory into the CR LF file
// "sample2.txt", writing a CR before every LF and copying every other byte unchanged.
conversion_result utod();

// Converts the CR LF file "sample2.txt" in the current directory into the LF file
// "sample.txt", dropping every CR byte and copying every other byte unchanged.
conversion_result dtou();

// Both conversions leave the output file untouched when the input cannot be opened or
// read, or when input and output are the same file; an existing output is truncated in
// place only once the input is known to be readable.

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

// Which stream of a copy failed, and why.
struct copy_error {
  enum class stream { input, output } where;
  std::error_code code;
};

enum class direction { lf_to_crlf, crlf_to_lf };

// How many input bytes `copy_converted` reads and converts at a time: large enough that
// each block costs one read and one write system call, small enough to stay in the
// processor's cache from the read to the write.
inline constexpr std::size_t copy_block_size = std::size_t{1024} * 1024;

// Streams all of `in` into `out` block by block, through `add_cr_before_lf` or
// `drop_cr` as `way` says, and flushes `out`. A read error is reported as such, never
// taken for the end of the input. Memory use is fixed, whatever the input's size.
// Empty on success.
std::optional<copy_error> copy_converted(std::istream& in, std::ostream& out, direction way);
