#include "eolconv.h"
#include "byte_rules.h"
#include "eolconv_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace eolconv::internal {

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

file_descriptor::~file_descriptor() {
  close();
}

int file_descriptor::close() {
  if (fd_ < 0) {
    return 0;
  }
  // Not retried on EINTR: on Linux the descriptor is released whatever close() returns.
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

int file_descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

page_buffer allocate_page_aligned(std::size_t size) {
  return page_buffer(static_cast<char*>(std::aligned_alloc(page_size, size)));
}

}  // namespace

std::optional<copy_buffers> allocate_copy_buffers(direction way) {
  copy_buffers buffers{.block = allocate_page_aligned(page_size + copy_block_size),
                       .converted = nullptr};
  // Dropping CRs only shrinks a block, in place; adding them needs room for twice its size.
  if (way == direction::to_crlf) {
    buffers.converted = allocate_page_aligned(page_size + 2 * copy_block_size);
  }
  if (!buffers.block || (way == direction::to_crlf && !buffers.converted)) {
    return std::nullopt;
  }
  return buffers;
}

reading reading_for(unsigned int mode) {
  return S_ISREG(mode) ? reading::whole_blocks : reading::as_available;
}

read_result read_block(int fd, char* block, reading how) {
  std::size_t size = 0;
  while (size < copy_block_size) {
    const ssize_t got = ::read(fd, block + size, copy_block_size - size);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {.size = size, .at_end = false, .error = errno};
    }
    if (got == 0) {
      return {.size = size, .at_end = true, .error = 0};
    }
    size += static_cast<std::size_t>(got);
    if (how == reading::as_available) {
      break;
    }
  }
  return {.size = size, .at_end = false, .error = 0};
}

int write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (put == 0) {
      return EIO;
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

copy_outcome copy_converted(int in, int out, direction way, const copy_buffers& buffers,
                            read_result first, reading how) {
  char* const output = buffers.output();
  copy_outcome outcome{.failure = std::nullopt, .bytes_read = 0, .bytes_written = 0};
  std::size_t held_back = 0;  // output bytes at `output` not yet written
  for (read_result last = first;;) {
    outcome.bytes_read += last.size;
    const bool finished = last.at_end || last.error != 0;
    const std::size_t converted =
        way == direction::to_crlf ? to_crlf(buffers.input(held_back), last.size, output + held_back)
                                  : to_lf(buffers.input(held_back), last.size, output + held_back);
    const std::size_t total = held_back + converted;
    const bool whole_pages_only = how == reading::whole_blocks && !finished;
    const std::size_t ready = whole_pages_only ? total / page_size * page_size : total;
    // The bytes read before a read error are written all the same; the read error, which
    // came first, is the one reported.
    const int write_error = write_all(out, output, ready);
    if (write_error == 0) {
      outcome.bytes_written += ready;
    }
    if (last.error != 0) {
      outcome.failure = copy_error{.where = copy_error::stream::input, .error = last.error};
      return outcome;
    }
    if (write_error != 0) {
      outcome.failure = copy_error{.where = copy_error::stream::output, .error = write_error};
      return outcome;
    }
    if (finished) {
      return outcome;
    }
    held_back = total - ready;
    std::memmove(output, output + ready, held_back);
    last = read_block(in, buffers.input(held_back), how);
  }
}

}  // namespace eolconv::internal

namespace {

using namespace eolconv::internal;

constexpr const char* lf_file = "sample.txt";
constexpr const char* crlf_file = "sample2.txt";

conversion_error system_error_on(const char* file, int error) {
  return {.what = conversion_error::kind::system, .file = file, .error = error};
}

conversion_error failure_of(conversion_error::kind what, const char* file) {
  return {.what = what, .file = file, .error = 0};
}

bool same_identity(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// By device and inode, for every kind of file, so that a FIFO or a device under both names
// is caught before opening it could block. A name that cannot be examined is not known to
// be the other.
bool same_file_by_name(const char* first, const char* second) {
  struct stat one {};
  struct stat other {};
  return ::stat(first, &one) == 0 && ::stat(second, &other) == 0 && same_identity(one, other);
}

file_descriptor open_retrying(const char* name, int flags) {
  while (true) {
    const int fd = ::open(name, flags | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) {
      return file_descriptor(fd);
    }
  }
}

bool same_time(const timespec& one, const timespec& other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// Whether two regular files that differ by device or inode are one file all the same, as
// a file seen through an overlay mount and in the layer below it are: a time stamp set on
// the output must then show on the input. The owner of the output sets its access time to
// a value the input does not hold, and puts it back, changing no byte and no modification
// time. Anyone else may only set both times to now, which the input's change time then
// shows; the output is about to be rewritten anyway.
bool same_file_by_probe(int in, int out, const struct stat& out_status) {
  struct stat before {};
  if (::fstat(in, &before) != 0) {
    return false;
  }
  timespec probe = before.st_atim;
  probe.tv_sec -= 1;
  constexpr timespec unchanged{.tv_sec = 0, .tv_nsec = UTIME_OMIT};
  struct stat after {};
  const std::array<timespec, 2> probe_access{probe, unchanged};
  if (::futimens(out, probe_access.data()) == 0) {
    const bool moved = ::fstat(in, &after) == 0 && same_time(after.st_atim, probe);
    const std::array<timespec, 2> restore{out_status.st_atim, unchanged};
    ::futimens(out, restore.data());
    return moved;
  }
  return ::futimens(out, nullptr) == 0 && ::fstat(in, &after) == 0 &&
         !same_time(after.st_ctim, before.st_ctim);
}

// Whether the opened files are one, though their names were not.
bool same_open_file(int in, const struct stat& in_status, int out, const struct stat& out_status) {
  if (same_identity(in_status, out_status)) {
    return true;
  }
  return S_ISREG(in_status.st_mode) && S_ISREG(out_status.st_mode) &&
         same_file_by_probe(in, out, out_status);
}

// 0, or the errno value of a failed truncation.
int truncate_to_zero(int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Whether a regular input changed while it was read: its size or times moved, or it ended
// before the size it had when it was opened. Nothing stops another process writing it, but
// a copy that mixes two versions is not a success.
bool changed_while_read(int in, const struct stat& at_open, std::uint64_t bytes_read) {
  if (!S_ISREG(at_open.st_mode)) {
    return false;
  }
  struct stat at_end {};
  if (::fstat(in, &at_end) != 0) {
    return true;
  }
  return at_end.st_size != at_open.st_size || !same_time(at_end.st_mtim, at_open.st_mtim) ||
         !same_time(at_end.st_ctim, at_open.st_ctim) ||
         bytes_read < static_cast<std::uint64_t>(at_open.st_size);
}

// Whether a regular output does not hold what was written, as when another process cut or
// extended it meanwhile.
bool changed_while_written(int out, const struct stat& at_open, std::uint64_t bytes_written) {
  if (!S_ISREG(at_open.st_mode)) {
    return false;
  }
  struct stat at_end {};
  return ::fstat(out, &at_end) != 0 || static_cast<std::uint64_t>(at_end.st_size) != bytes_written;
}

// Everything that can fail before the output loses a byte comes first: the same-file
// check by name, the buffers, opening the input and reading its first block. The output is
// opened without truncating it, so that the files actually opened can be compared too: a
// name such as /proc/self/fd/N or /dev/stdout only leads to the input once the input is
// open, and an overlay mount shows one file under two devices.
conversion_result convert(const char* from, const char* to, direction way) {
  const conversion_error same_file = failure_of(conversion_error::kind::same_file, from);
  if (same_file_by_name(from, to)) {
    return same_file;
  }
  const std::optional<copy_buffers> buffers = allocate_copy_buffers(way);
  if (!buffers) {
    return system_error_on(nullptr, ENOMEM);
  }
  const file_descriptor in = open_retrying(from, O_RDONLY);
  if (!in.is_open()) {
    return system_error_on(from, errno);
  }
  struct stat in_status {};
  if (::fstat(in.get(), &in_status) != 0) {
    return system_error_on(from, errno);
  }
  const reading how = reading_for(in_status.st_mode);
  const read_result first = read_block(in.get(), buffers->input(0), how);
  if (first.error != 0) {
    return system_error_on(from, first.error);
  }

  file_descriptor out = open_retrying(to, O_WRONLY | O_CREAT);
  if (!out.is_open()) {
    return system_error_on(to, errno);
  }
  struct stat out_status {};
  if (::fstat(out.get(), &out_status) != 0) {
    return system_error_on(to, errno);
  }
  if (same_open_file(in.get(), in_status, out.get(), out_status)) {
    return same_file;
  }
  // Only a regular file has a length to cut: a FIFO or a device is written as it is. An
  // empty one is left alone: cutting it to zero changes nothing, yet ext4 takes it for a
  // file being replaced and writes the whole new content out when it is closed, which took
  // a fifth of a large conversion.
  const bool regular_output = S_ISREG(out_status.st_mode);
  if (regular_output && out_status.st_size != 0) {
    if (const int error = truncate_to_zero(out.get()); error != 0) {
      return system_error_on(to, error);
    }
  }
  const copy_outcome copied = copy_converted(in.get(), out.get(), way, *buffers, first, how);
  if (copied.failure) {
    const bool input_failed = copied.failure->where == copy_error::stream::input;
    return system_error_on(input_failed ? from : to, copied.failure->error);
  }
  if (changed_while_read(in.get(), in_status, copied.bytes_read)) {
    return failure_of(conversion_error::kind::input_changed, from);
  }
  if (changed_while_written(out.get(), out_status, copied.bytes_written)) {
    return failure_of(conversion_error::kind::output_changed, to);
  }
  // Neither cut nor written, an empty output would keep its old time stamp, and a build
  // rule that compares it with the input's would run again and again.
  if (regular_output && out_status.st_size == 0 && copied.bytes_written == 0 &&
      ::futimens(out.get(), nullptr) != 0) {
    return system_error_on(to, errno);
  }
  if (const int error = out.close(); error != 0) {
    return system_error_on(to, error);
  }
  return std::nullopt;
}

}  // namespace

const char* reason_text(const conversion_error& failure) {
  switch (failure.what) {
    case conversion_error::kind::same_file:
      return "input and output are the same file";
    case conversion_error::kind::input_changed:
      return "file changed as we read it";
    case conversion_error::kind::output_changed:
      return "file changed as we wrote it";
    case conversion_error::kind::system:
      break;
  }
  return std::strerror(failure.error);
}

conversion_result utod() {
  return convert(lf_file, crlf_file, direction::to_crlf);
}

conversion_result dtou() {
  return convert(crlf_file, lf_file, direction::to_lf);
}
