#pragma once

#include <cstddef>
#include <span>

// The byte rules of the two conversions, one block at a time. No state crosses a block
// boundary, so converting a file block by block gives the same bytes as converting it
// whole.
namespace eolconv::internal {

// The two conversions, named by the line ends they produce: to_crlf writes a CR before
// every LF, to_lf drops every CR.
enum class direction { to_crlf, to_lf };

// Copies `size` bytes from `in` to `out` with a CR written before every LF; `out` must
// have room for 2 * size bytes. Returns the number of bytes written.
std::size_t to_crlf(const char* in, std::size_t size, char* out);

// Copies `size` bytes from `in` to `out` with every CR removed. `out` is `in` itself, for
// the work to be done in place, or has room for `size` bytes apart from them. Returns the
// number of bytes written.
std::size_t to_lf(const char* in, std::size_t size, char* out);

// One implementation of both rules, for one kind of CPU. Each writes only inside the
// bytes the rule's contract gives it (no slack is needed before or after them) and gives
// the same bytes as every other.
struct byte_rule_kernel {
  const char* name;
  bool (*supported)();  // whether this CPU can run it
  std::size_t (*to_crlf)(const char* in, std::size_t size, char* out);
  std::size_t (*to_lf)(const char* in, std::size_t size, char* out);
  // The CPU features it is compiled for, as its target attribute names them ("" for none);
  // supported() checks exactly these.
  const char* cpu_needs;
};

// Every implementation built into this program, the portable one first and then from the
// least to the most demanding: those of the build's list (BYTE_RULE_KERNELS) that the
// target's architecture has.
std::span<const byte_rule_kernel> byte_rule_kernels();

// The last of `kernels` that this CPU supports; the first must be supported everywhere.
const byte_rule_kernel& choose_byte_rule_kernel(std::span<const byte_rule_kernel> kernels);

// The implementation to_crlf and to_lf use: choose_byte_rule_kernel(byte_rule_kernels()),
// chosen once per process.
const byte_rule_kernel& chosen_byte_rule_kernel();

}  // namespace eolconv::internal
