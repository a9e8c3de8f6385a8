#pragma once

// The copy loop: a conversion's buffers, and the loop that reads the input a block at a
// time, converts it and writes it out, watching that no other process changes the output
// meanwhile.

#include "byte_rules.h"
#include "files.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace eolconv::internal {

// How many input bytes the copy loop reads and converts at a time, set in the build
// (eolconv/CMakeLists.txt) so that the byte rules' benchmark times blocks of this size.
inline constexpr std::size_t copy_block_size = COPY_BLOCK_SIZE;

// The operating system copies to and from page-aligned buffers markedly faster than to
// others. The size of a page is the system's: 4 KiB on x86-64, often 16 or 64 KiB on
// aarch64.
std::size_t system_page_size();

struct free_bytes {
  void operator()(char* bytes) const { std::free(bytes); }
};
using page_buffer = std::unique_ptr<char, free_bytes>;

// A conversion's working memory, allocated whole before any file is touched: the input
// block and, for the direction that grows the text, room for the converted block. Each
// has a page more, for the end of the last block's output held back (see copy_converted).
struct copy_buffers {
  page_buffer block;
  page_buffer converted;
  std::size_t page_size;  // the pages they are aligned to, whose whole ones are written

  // Where output begins, on a page boundary: the bytes held back, then the converted block.
  [[nodiscard]] char* output() const { return converted ? converted.get() : block.get(); }
  // Where a block is read: after the bytes held back when it is converted in place.
  [[nodiscard]] char* input(std::size_t held_back) const {
    return converted ? block.get() : block.get() + held_back;
  }
};

// Empty when the memory cannot be had. Nothing on this path throws, so running out of
// memory is reported like any other failure, even when too little is left for the C++
// runtime to raise an exception.
// `page_size`, a power of two that divides copy_block_size, is the system's but in tests.
std::optional<copy_buffers> allocate_copy_buffers(direction way,
                                                  std::size_t page_size = system_page_size());

// Why a copy stopped early: a read of the input or a write or look at the output failed
// (`error` says why), or another process changed the regular output while it was written.
struct copy_error {
  enum class kind { input, output, output_changed } what;
  os_error error;
};

// What a copy did: how many bytes it wrote, and the failure that ended it early.
struct copy_outcome {
  std::optional<copy_error> failure;
  std::uint64_t bytes_written;
};

// Converts the bytes `first` read into `buffers.input(0)` and writes them to `out`, then
// does the same for the rest of `in`, read `how`. In whole blocks, only whole pages are
// written until the end: the last partial page of a block's output is held back and moved
// to the front of the next, since a write that ends inside a page makes the next one share
// it, which costs the file system dearly (a fifth more time, measured), and a write from a
// page boundary is cheaper to copy. Read as available, each read's bytes are written at
// once. Memory use is fixed, whatever the input's size. After a read error, every byte
// read before it is still converted and written. With `watch_output`, for a regular output
// off pseudo file systems, the output must hold exactly what was written right after each
// write, and keep its size and change time until the next, or the copy fails as `changed`.
copy_outcome copy_converted(int in, int out, direction way, const copy_buffers& buffers,
                            read_result first, reading how = reading::whole_blocks,
                            bool watch_output = false);

}  // namespace eolconv::internal
