#pragma once

// The machinery behind utod and dtou, open to the tests and benchmarks; callers of the
// conversions need only eolconv.h.

#include "byte_rules.h"

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <new>
#include <optional>

namespace eolconv::internal {

// How many input bytes the copy loop reads and converts at a time. Large blocks keep the
// system calls, and the kernel's work per call, few: of 64 KiB to 1 MiB, 1 MiB measured
// fastest.
inline constexpr std::size_t copy_block_size = std::size_t{1024} * 1024;

// The kernel copies to and from page-aligned buffers markedly faster than to others.
inline constexpr std::align_val_t page_alignment{4096};

struct page_aligned_delete {
  void operator()(char* bytes) const { ::operator delete(bytes, page_alignment); }
};
using page_buffer = std::unique_ptr<char, page_aligned_delete>;

// A conversion's working memory, allocated whole before any file is touched: the input
// block and, for the direction that grows the text, room for the converted block.
struct copy_buffers {
  page_buffer block;
  page_buffer converted;
};

// Throws std::bad_alloc when the memory cannot be had.
copy_buffers allocate_copy_buffers(direction way);

// Which stream of a copy failed, and the errno value that says why.
struct copy_error {
  enum class stream { input, output } where;
  int error;
};

// Reads up to copy_block_size bytes of `in` into `block`, fewer only at the end of the
// input, and returns how many; empty on a read error, which is never taken for the end of
// the input (errno then holds the reason).
std::optional<std::size_t> read_block(std::istream& in, char* block);

// Converts the first `size` bytes already read into `buffers.block` and writes them to
// `out`, then does the same for the rest of `in` block by block, and flushes `out`. Memory
// use is fixed, whatever the input's size. Empty on success.
std::optional<copy_error> copy_converted(std::istream& in, std::ostream& out, direction way,
                                         const copy_buffers& buffers, std::size_t size);

}  // namespace eolconv::internal
