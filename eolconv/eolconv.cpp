#include "eolconv.h"
#include "byte_rules.h"
#include "eolconv_internal.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace eolconv::internal {

namespace {

page_buffer allocate_page_aligned(std::size_t size) {
  return page_buffer(static_cast<char*>(::operator new(size, page_alignment)));
}

// The standard streams keep no error code of their own; the failed system call has just
// left its reason in errno. Should a library ever leave errno clear, say so honestly as
// an I/O error rather than report nothing.
int last_errno() {
  return errno != 0 ? errno : EIO;
}

}  // namespace

copy_buffers allocate_copy_buffers(direction way) {
  // Dropping CRs only shrinks a block, in place; adding them needs room for twice its size.
  return {.block = allocate_page_aligned(copy_block_size),
          .converted =
              way == direction::to_crlf ? allocate_page_aligned(2 * copy_block_size) : nullptr};
}

std::optional<std::size_t> read_block(std::istream& in, char* block) {
  errno = 0;
  in.read(block, static_cast<std::streamsize>(copy_block_size));
  if (in.bad()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(in.gcount());
}

std::optional<copy_error> copy_converted(std::istream& in, std::ostream& out, direction way,
                                         const copy_buffers& buffers, std::size_t size) {
  while (true) {
    const char* bytes = buffers.block.get();
    if (way == direction::to_crlf) {
      size = to_crlf(buffers.block.get(), size, buffers.converted.get());
      bytes = buffers.converted.get();
    } else {
      size = to_lf(buffers.block.get(), size);
    }
    errno = 0;
    if (!out.write(bytes, static_cast<std::streamsize>(size))) {
      return copy_error{copy_error::stream::output, last_errno()};
    }
    if (in.eof()) {  // the last read was short: that was the end of the input
      break;
    }
    const std::optional<std::size_t> got = read_block(in, buffers.block.get());
    if (!got) {
      return copy_error{copy_error::stream::input, last_errno()};
    }
    size = *got;
  }
  errno = 0;
  if (!out.flush()) {
    return copy_error{copy_error::stream::output, last_errno()};
  }
  return std::nullopt;
}

}  // namespace eolconv::internal

namespace {

using namespace eolconv::internal;

constexpr const char* lf_file = "sample.txt";
constexpr const char* crlf_file = "sample2.txt";

conversion_error system_error_on(const char* file, int error) {
  return {.file = file, .reason = std::strerror(error)};
}

// By device and inode, for every kind of file, so that a FIFO or a device under both names
// is caught too. A name that cannot be examined is not known to be the other.
bool same_file(const char* first, const char* second) {
  struct stat one {};
  struct stat other {};
  return stat(first, &one) == 0 && stat(second, &other) == 0 && one.st_dev == other.st_dev &&
         one.st_ino == other.st_ino;
}

// Everything that can fail before the output is touched comes first: the same-file check
// (before either file is opened, so a FIFO under both names cannot block the open), the
// buffers, opening the input and reading its whole first block.
conversion_result convert_files(const char* from, const char* to, direction way) {
  if (same_file(from, to)) {
    return conversion_error{.file = from, .reason = "input and output are the same file"};
  }
  const copy_buffers buffers = allocate_copy_buffers(way);
  errno = 0;
  std::ifstream in(from);
  if (!in.is_open()) {
    return system_error_on(from, last_errno());
  }
  const std::optional<std::size_t> first = read_block(in, buffers.block.get());
  if (!first) {
    return system_error_on(from, last_errno());
  }

  errno = 0;
  std::ofstream out(to);
  if (!out.is_open()) {
    return system_error_on(to, last_errno());
  }
  if (const auto failure = copy_converted(in, out, way, buffers, *first)) {
    return system_error_on(failure->where == copy_error::stream::input ? from : to, failure->error);
  }
  errno = 0;
  out.close();
  if (out.fail()) {
    return system_error_on(to, last_errno());
  }
  return std::nullopt;
}

conversion_result convert(const char* from, const char* to, direction way) {
  try {
    return convert_files(from, to, way);
  } catch (const std::bad_alloc&) {
    return conversion_error{.file = {}, .reason = std::strerror(ENOMEM)};
  }
}

}  // namespace

conversion_result utod() {
  return convert(lf_file, crlf_file, direction::to_crlf);
}

conversion_result dtou() {
  return convert(crlf_file, lf_file, direction::to_lf);
}
