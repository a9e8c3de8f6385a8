#include "eolconv.h"
#include "byte_rules.h"
#include "eolconv_internal.h"
#include "file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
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
  // With `watching`, the first look at the output, which must be empty: 0, or the errno
  // value of a failed look, or copy_error::changed.
  int start(int fd, bool watching) {
    fd_ = fd;
    watching_ = watching;
    return record(0);
  }

  // Before a write: 0 when the output is as the last look left it, else the errno value of
  // a failed look, or copy_error::changed.
  [[nodiscard]] int check() const {
    if (!watching_) {
      return 0;
    }
    const std::optional<file_status> now = status_of(fd_);
    if (!now) {
      return errno;
    }
    return now->size == last_.size && same_time(now->changed, last_.changed) ? 0
                                                                             : copy_error::changed;
  }

  // After a write: 0 when the output holds the `written` bytes, else the errno value of a
  // failed look, or copy_error::changed.
  int record(std::uint64_t written) {
    if (!watching_) {
      return 0;
    }
    const std::optional<file_status> now = status_of(fd_);
    return now ? take(*now, written) : errno;
  }

private:
  int take(const file_status& status, std::uint64_t written) {
    last_ = status;
    return status.size == written ? 0 : copy_error::changed;
  }

  int fd_ = -1;
  bool watching_ = false;
  file_status last_{};
};

}  // namespace

copy_outcome copy_converted(int in, int out, direction way, const copy_buffers& buffers,
                            read_result first, reading how, bool watch_output) {
  char* const output = buffers.output();
  copy_outcome outcome{.failure = std::nullopt, .bytes_written = 0};
  const auto output_failure = [&](int error) {
    outcome.failure = copy_error{.where = copy_error::stream::output, .error = error};
    return outcome;
  };
  output_watch watch;
  if (const int error = watch.start(out, watch_output); error != 0) {
    return output_failure(error);
  }
  std::size_t held_back = 0;  // output bytes at `output` not yet written
  for (read_result last = first;;) {
    const bool finished = last.at_end || last.error != 0;
    const std::size_t converted =
        way == direction::to_crlf ? to_crlf(buffers.input(held_back), last.size, output + held_back)
                                  : to_lf(buffers.input(held_back), last.size, output + held_back);
    const std::size_t total = held_back + converted;
    const bool whole_pages_only = how == reading::whole_blocks && !finished;
    const std::size_t page = buffers.page_size;
    const std::size_t ready = whole_pages_only ? total / page * page : total;
    if (const int changed = watch.check(); changed != 0) {
      return output_failure(changed);
    }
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
      return output_failure(write_error);
    }
    if (const int changed = watch.record(outcome.bytes_written); changed != 0) {
      return output_failure(changed);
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

// Opens `name` as the link rule for it allows. A name that was no link when looked at is
// opened without following one, so that a link planted since is not followed either.
file_descriptor open_retrying(const char* name, int flags, link_rule rule) {
  const int extra = O_CLOEXEC | (rule == link_rule::no_follow ? O_NOFOLLOW : 0);
  while (true) {
    const int fd = ::open(name, flags | extra, 0666);
    if (fd >= 0 || errno != EINTR) {
      return file_descriptor(fd);
    }
  }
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

// The kind of file system `fd` lies on, asked of the files that hold storage, which the
// same-file checks compare; the rest are taken as local.
std::optional<file_system_kind> file_system_for(int fd, const file_status& status) {
  if (!status.regular() && !status.block_device()) {
    return file_system_kind::local;
  }
  return file_system_of(fd);
}

// Whether a regular input changed while it was read: its size or times moved. Nothing
// stops another process writing it, but a copy that mixes two versions is no success.
conversion_result input_changed(int in, const file_status& at_open, const char* from) {
  if (!at_open.regular()) {
    return std::nullopt;
  }
  const std::optional<file_status> now = status_of(in);
  if (!now) {
    return system_error_on(from, errno);
  }
  if (now->size != at_open.size || !same_time(now->modified, at_open.modified) ||
      !same_time(now->changed, at_open.changed)) {
    return failure_of(conversion_error::kind::input_changed, from);
  }
  return std::nullopt;
}

conversion_error failure_of_copy(const copy_error& failure, const char* from, const char* to) {
  if (failure.where == copy_error::stream::input) {
    return system_error_on(from, failure.error);
  }
  return failure.error == copy_error::changed
             ? failure_of(conversion_error::kind::output_changed, to)
             : system_error_on(to, failure.error);
}

// A symbolic link that another user planted is refused, for either file, before anything
// is opened or created.
conversion_result follow_links_allowed(const char* from, const char* to,
                                       std::array<link_rule, 2>& rules) {
  const std::array<const char*, 2> names{from, to};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::optional<link_rule> rule = link_rule_for(names.at(i));
    if (!rule) {
      return system_error_on(names.at(i), errno);
    }
    if (*rule == link_rule::refuse) {
      return failure_of(conversion_error::kind::foreign_link, names.at(i));
    }
    rules.at(i) = *rule;
  }
  return std::nullopt;
}

// Everything that can fail before the output loses a byte comes first: the links' owners,
// the same-file check by name, the buffers, opening the input and reading its first block.
// The output is opened without truncating it, so that the files actually opened can be
// compared too: a name such as /proc/self/fd/N or /dev/stdout only leads to the input once
// the input is open, and an overlay mount shows one file under two devices.
conversion_result convert(const char* from, const char* to, direction way) {
  std::array<link_rule, 2> rules{};
  if (const conversion_result refused = follow_links_allowed(from, to, rules)) {
    return refused;
  }
  const conversion_error same_file = failure_of(conversion_error::kind::same_file, from);
  if (same_file_by_name(from, to) == sameness::same) {
    return same_file;
  }
  const std::optional<copy_buffers> buffers = allocate_copy_buffers(way);
  if (!buffers) {
    return system_error_on(nullptr, ENOMEM);
  }
  const file_descriptor in = open_retrying(from, O_RDONLY, rules[0]);
  if (!in.is_open()) {
    return system_error_on(from, errno);
  }
  const std::optional<file_status> in_status = status_of(in.get());
  if (!in_status) {
    return system_error_on(from, errno);
  }
  const std::optional<file_system_kind> in_file_system = file_system_for(in.get(), *in_status);
  if (!in_file_system) {
    return system_error_on(from, errno);
  }
  const reading how = reading_for(in_status->mode);
  const read_result first = read_block(in.get(), buffers->input(0), how);
  if (first.error != 0) {
    return system_error_on(from, first.error);
  }

  file_descriptor out = open_retrying(to, O_WRONLY | O_CREAT, rules[1]);
  if (!out.is_open()) {
    return system_error_on(to, errno);
  }
  const std::optional<file_status> out_status = status_of(out.get());
  if (!out_status) {
    return system_error_on(to, errno);
  }
  // Asked before the output is cut, as all that can fail early is.
  const std::optional<file_system_kind> out_file_system = file_system_for(out.get(), *out_status);
  if (!out_file_system) {
    return system_error_on(to, errno);
  }
  switch (
      same_file_opened({.fd = in.get(), .status = *in_status, .file_system = *in_file_system},
                       {.fd = out.get(), .status = *out_status, .file_system = *out_file_system})) {
    case sameness::same:
      return same_file;
    case sameness::unknown:
      return failure_of(conversion_error::kind::identity_unknown, to);
    case sameness::distinct:
      break;
  }
  // Only a regular file has a length to cut: a FIFO or a device is written as it is. An
  // empty one is left alone: cutting it to zero changes nothing, yet ext4 takes it for a
  // file being replaced and writes the whole new content out when it is closed, which took
  // a fifth of a large conversion.
  if (out_status->regular() && out_status->size != 0) {
    if (const int error = truncate_to_zero(out.get()); error != 0) {
      return system_error_on(to, error);
    }
  }
  const copy_outcome copied =
      copy_converted(in.get(), out.get(), way, *buffers, first, how,
                     out_status->regular() && *out_file_system != file_system_kind::pseudo);
  if (copied.failure) {
    return failure_of_copy(*copied.failure, from, to);
  }
  if (const conversion_result changed = input_changed(in.get(), *in_status, from)) {
    return changed;
  }
  // Neither cut nor written, an empty output would keep its old time stamp, and a build
  // rule that compares it with the input's would run again and again.
  if (out_status->regular() && out_status->size == 0 && copied.bytes_written == 0 &&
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
    case conversion_error::kind::identity_unknown:
      // Named on the output: the other file of the pair is the input.
      return std::strcmp(failure.file, lf_file) == 0
                 ? "cannot tell whether it is sample2.txt seen another way"
                 : "cannot tell whether it is sample.txt seen another way";
    case conversion_error::kind::foreign_link:
      return "not following a symbolic link of another user in a shared folder";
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
