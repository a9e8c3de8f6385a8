#include "eolconv.h"
#include "byte_rules.h"
#include "eolconv_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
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

read_result read_block(int fd, char* block) {
  std::size_t size = 0;
  while (size < copy_block_size) {
    const ssize_t got = ::read(fd, block + size, copy_block_size - size);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {.size = size, .error = errno};
    }
    if (got == 0) {
      break;
    }
    size += static_cast<std::size_t>(got);
  }
  return {.size = size, .error = 0};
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
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

std::optional<copy_error> copy_converted(int in, int out, direction way,
                                         const copy_buffers& buffers, std::size_t size) {
  char* const output = buffers.output();
  std::size_t held_back = 0;  // output bytes at `output` not yet written
  int read_error = 0;         // what ended the last read, if not the end of the input
  while (true) {
    // read_block stops short only at the end of the input or at a read error.
    const bool at_end = size < copy_block_size;
    const std::size_t converted = way == direction::to_crlf
                                      ? to_crlf(buffers.input(held_back), size, output + held_back)
                                      : to_lf(buffers.input(held_back), size);
    const std::size_t total = held_back + converted;
    const std::size_t ready = at_end ? total : total / page_size * page_size;
    // The bytes read before a read error are written all the same; the read error, which
    // came first, is the one reported.
    const int write_error = write_all(out, output, ready);
    if (read_error != 0) {
      return copy_error{.where = copy_error::stream::input, .error = read_error};
    }
    if (write_error != 0) {
      return copy_error{.where = copy_error::stream::output, .error = write_error};
    }
    if (at_end) {
      return std::nullopt;
    }
    held_back = total - ready;
    std::memmove(output, output + ready, held_back);
    const read_result next = read_block(in, buffers.input(held_back));
    size = next.size;
    read_error = next.error;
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

// 0, or the errno value of a failed truncation. Only a regular file has a length to cut:
// a FIFO or a device as output is written as it is. An empty one is left alone: cutting
// it to zero changes nothing, yet ext4 takes it for a file being replaced and writes the
// whole new content out when it is closed, which took a fifth of a large conversion.
int truncate_if_regular(int fd, const struct stat& status) {
  if (!S_ISREG(status.st_mode) || status.st_size == 0) {
    return 0;
  }
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Everything that can fail before the output loses a byte comes first: the same-file
// check by name, the buffers, opening the input and reading its whole first block. The
// output is opened without truncating it, so that the files actually opened can be
// compared too: a name such as /proc/self/fd/N or /dev/stdout only leads to the input
// once the input is open.
conversion_result convert(const char* from, const char* to, direction way) {
  const conversion_error same_file{
      .what = conversion_error::kind::same_file, .file = from, .error = 0};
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
  const read_result first = read_block(in.get(), buffers->input(0));
  if (first.error != 0) {
    return system_error_on(from, first.error);
  }

  file_descriptor out = open_retrying(to, O_WRONLY | O_CREAT);
  if (!out.is_open()) {
    return system_error_on(to, errno);
  }
  struct stat in_status {};
  struct stat out_status {};
  if (::fstat(in.get(), &in_status) != 0) {
    return system_error_on(from, errno);
  }
  if (::fstat(out.get(), &out_status) != 0) {
    return system_error_on(to, errno);
  }
  if (same_identity(in_status, out_status)) {
    return same_file;
  }
  if (const int error = truncate_if_regular(out.get(), out_status); error != 0) {
    return system_error_on(to, error);
  }
  if (const auto failure = copy_converted(in.get(), out.get(), way, *buffers, first.size)) {
    return system_error_on(failure->where == copy_error::stream::input ? from : to, failure->error);
  }
  if (const int error = out.close(); error != 0) {
    return system_error_on(to, error);
  }
  return std::nullopt;
}

}  // namespace

const char* reason_text(const conversion_error& failure) {
  return failure.what == conversion_error::kind::same_file ? "input and output are the same file"
                                                           : std::strerror(failure.error);
}

conversion_result utod() {
  return convert(lf_file, crlf_file, direction::to_crlf);
}

conversion_result dtou() {
  return convert(crlf_file, lf_file, direction::to_lf);
}
