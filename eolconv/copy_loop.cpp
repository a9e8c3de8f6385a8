#include "copy_loop.h"
#include "byte_rules.h"
#include "files.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>

namespace eolconv::internal {

namespace {

page_buffer allocate_page_aligned(std::size_t page_size, std::size_t size) {
  return page_buffer(static_cast<char*>(std::aligned_alloc(page_size, size)));
}

}  // namespace

std::size_t system_page_size() {
  // Only the speed depends on it; a system that cannot say gets the common size.
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

std::optional<copy_buffers> allocate_copy_buffers(direction way, std::size_t page_size) {
  copy_buffers buffers{.block = allocate_page_aligned(page_size, page_size + copy_block_size),
                       .converted = nullptr,
                       .page_size = page_size};
  // Dropping CRs only shrinks a block, in place; adding them needs room for twice its size.
  if (way == direction::to_crlf) {
    buffers.converted = allocate_page_aligned(page_size, page_size + 2 * copy_block_size);
  }
  if (!buffers.block || (way == direction::to_crlf && !buffers.converted)) {
    return std::nullopt;
  }
  return buffers;
}

namespace {

// Whether another process has changed a regular output while it is written. Right after
// each of the copy's own writes, the output must hold exactly what was written; before the
// next write, and so at the end, its size and change time must still be those of that
// look. So a writer that cuts it, extends it or rewrites bytes in place is caught, unless
// its change lands within one tick of the file system's clock after a look, or inside one
// of the copy's own writes, which a change time cannot tell from that write. A file of a
// pseudo file system (/proc, /sys), which reports a size it does not hold, is not watched.
class output_watch {
public:
  // With `watching`, the first look at the output, which must be empty.
  std::optional<copy_error> start(int fd, bool watching) {
    fd_ = fd;
    watching_ = watching;
    return record(0);
  }

  // Before a write: nothing where the output is as the last look left it.
  [[nodiscard]] std::optional<copy_error> check() const {
    if (!watching_) {
      return std::nullopt;
    }
    const or_error<file_status> now = status_of(fd_);
    if (!now) {
      return copy_error{.what = copy_error::kind::output, .error = now.error()};
    }
    return now->size == last_.size && same_time(now->changed, last_.changed)
               ? std::nullopt
               : std::optional(changed());
  }

  // After a write: nothing where the output holds the `written` bytes.
  std::optional<copy_error> record(std::uint64_t written) {
    if (!watching_) {
      return std::nullopt;
    }
    const or_error<file_status> now = status_of(fd_);
    if (!now) {
      return copy_error{.what = copy_error::kind::output, .error = now.error()};
    }
    last_ = *now;
    return now->size == written ? std::nullopt : std::optional(changed());
  }

private:
  static copy_error changed() { return {.what = copy_error::kind::output_changed, .error = {}}; }

  int fd_ = -1;
  bool watching_ = false;
  file_status last_{};
};

}  // namespace

copy_outcome copy_converted(int in, int out, direction way, const copy_buffers& buffers,
                            read_result first, reading how, bool watch_output) {
  char* const output = buffers.output();
  copy_outcome outcome{.failure = std::nullopt, .bytes_written = 0};
  const auto stopped = [&](const copy_error& failure) {
    outcome.failure = failure;
    return outcome;
  };
  output_watch watch;
  if (const std::optional<copy_error> failure = watch.start(out, watch_output)) {
    return stopped(*failure);
  }
  std::size_t held_back = 0;  // output bytes at `output` not yet written
  for (read_result last = first;;) {
    const bool finished = last.at_end || last.error;
    const std::size_t converted =
        way == direction::to_crlf ? to_crlf(buffers.input(held_back), last.size, output + held_back)
                                  : to_lf(buffers.input(held_back), last.size, output + held_back);
    const std::size_t total = held_back + converted;
    const bool whole_pages_only = how == reading::whole_blocks && !finished;
    const std::size_t page = buffers.page_size;
    const std::size_t ready = whole_pages_only ? total / page * page : total;
    if (const std::optional<copy_error> failure = watch.check()) {
      return stopped(*failure);
    }
    // The bytes read before a read error are written all the same; the read error, which
    // came first, is the one reported.
    const os_error write_error = write_all(out, output, ready);
    if (!write_error) {
      outcome.bytes_written += ready;
    }
    if (last.error) {
      return stopped({.what = copy_error::kind::input, .error = last.error});
    }
    if (write_error) {
      return stopped({.what = copy_error::kind::output, .error = write_error});
    }
    if (const std::optional<copy_error> failure = watch.record(outcome.bytes_written)) {
      return stopped(*failure);
    }
    if (finished) {
      return outcome;
    }
    held_back = total - ready;
    std::memmove(output, output + ready, held_back);
    last = read_block(in, buffers.input(held_back), copy_block_size, how);
  }
}

}  // namespace eolconv::internal
