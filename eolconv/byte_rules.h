#pragma once

#include <cstddef>

// The byte rules of the two conversions, one block at a time. No state crosses a block
// boundary, so converting a file block by block gives the same bytes as converting it
// whole.
namespace eolconv::internal {

// Copies `size` bytes from `in` to `out` with a CR written before every LF; `out` must
// have room for 2 * size bytes. Returns the number of bytes written.
std::size_t add_cr_before_lf(const char* in, std::size_t size, char* out);

// Removes every CR from the `size` bytes at `data`, in place. Returns the new size.
std::size_t drop_cr(char* data, std::size_t size);

}  // namespace eolconv::internal
