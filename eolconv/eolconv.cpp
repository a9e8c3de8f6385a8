#include "eolconv.h"
#include "byte_rules.h"
#include "eolconv_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Whether another process has cut or extended a regular output while it is written: before
// each write, and after the last, the file must hold exactly what was written. A file that
// keeps no size (one of /proc, still of size 0 after its first write) must keep none: a
// regular file emptied after its first write gains one again with the next.
class output_watch {
public:
  explicit output_watch(int fd) : fd_(fd) {
    struct stat status {};
    watching_ = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  }

  // 0 when the output holds `written` bytes (or is not watched), else the errno value of a
  // failed look at it, or copy_error::changed when it holds another number of bytes.
  int check(std::uint64_t written) {
    if (!watching_) {
      return 0;
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
      return errno;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size == 0 && written != 0 && !written_before_) {
      keeps_no_size_ = true;
    }
    written_before_ = written != 0;
    return size == (keeps_no_size_ ? 0 : written) ? 0 : copy_error::changed;
  }

private:
  int fd_;
  bool watching_ = false;
  bool written_before_ = false;
  bool keeps_no_size_ = false;
};

}  // namespace

copy_outcome copy_converted(int in, int out, direction way, const copy_buffers& buffers,
                            read_result first, reading how) {
  char* const output = buffers.output();
  output_watch watch(out);
  copy_outcome outcome{.failure = std::nullopt, .bytes_written = 0};
  const auto output_failure = [&](int error) {
    outcome.failure = copy_error{.where = copy_error::stream::output, .error = error};
    return outcome;
  };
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
    if (const int changed = watch.check(outcome.bytes_written); changed != 0) {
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
    if (finished) {
      if (const int changed = watch.check(outcome.bytes_written); changed != 0) {
        return output_failure(changed);
      }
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

timespec time_of(const statx_timestamp& stamp) {
  return {.tv_sec = stamp.tv_sec, .tv_nsec = stamp.tv_nsec};
}

// What the checks compare of an open file, asked of the file system itself: a network or
// FUSE file system would otherwise answer from a cache, blind to a change made elsewhere.
struct file_status {
  dev_t device;
  ino_t inode;
  mode_t mode;
  std::uint64_t size;
  timespec accessed;
  timespec modified;
  timespec changed;

  [[nodiscard]] bool regular() const { return S_ISREG(mode); }
  [[nodiscard]] bool same_file(const file_status& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The status of `fd`, or std::nullopt with errno set.
std::optional<file_status> status_of(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &status) != 0) {
    return std::nullopt;
  }
  return file_status{.device = makedev(status.stx_dev_major, status.stx_dev_minor),
                     .inode = status.stx_ino,
                     .mode = status.stx_mode,
                     .size = status.stx_size,
                     .accessed = time_of(status.stx_atime),
                     .modified = time_of(status.stx_mtime),
                     .changed = time_of(status.stx_ctime)};
}

// Whether two regular files that differ by device or inode are one file all the same, as
// a file seen through an overlay mount and in the layer below it are: a time stamp set on
// the output must then show on the input. The owner of the output sets its access time to
// a value the input does not hold, and puts it back, changing no byte and no modification
// time. Anyone else, and a file system that keeps no access time set alone, may only set
// both times to now, after which the input's times must be the output's, its change time
// moved. Where no probe can be made, the files are not known to be one.
bool same_file_by_probe(int in, int out, const file_status& out_status) {
  const std::optional<file_status> before = status_of(in);
  if (!before) {
    return false;
  }
  timespec probe = before->accessed;
  probe.tv_sec += probe.tv_sec > 0 ? -1 : 1;
  constexpr timespec unchanged{.tv_sec = 0, .tv_nsec = UTIME_OMIT};
  const std::array<timespec, 2> probe_access{probe, unchanged};
  if (::futimens(out, probe_access.data()) == 0) {
    const std::optional<file_status> probed = status_of(out);
    if (probed && same_time(probed->accessed, probe)) {
      const std::optional<file_status> after = status_of(in);
      const std::array<timespec, 2> restore{out_status.accessed, unchanged};
      ::futimens(out, restore.data());
      return after && same_time(after->accessed, probe);
    }
    // Some file systems (FUSE ones) take an access time alone and keep nothing of it.
  }
  if (::futimens(out, nullptr) != 0) {
    return false;
  }
  const std::optional<file_status> touched = status_of(out);
  const std::optional<file_status> after = status_of(in);
  return touched && after && !same_time(after->changed, before->changed) &&
         same_time(after->changed, touched->changed) &&
         same_time(after->modified, touched->modified);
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
  const std::optional<file_status> in_status = status_of(in.get());
  if (!in_status) {
    return system_error_on(from, errno);
  }
  const reading how = reading_for(in_status->mode);
  const read_result first = read_block(in.get(), buffers->input(0), how);
  if (first.error != 0) {
    return system_error_on(from, first.error);
  }

  file_descriptor out = open_retrying(to, O_WRONLY | O_CREAT);
  if (!out.is_open()) {
    return system_error_on(to, errno);
  }
  const std::optional<file_status> out_status = status_of(out.get());
  if (!out_status) {
    return system_error_on(to, errno);
  }
  if (in_status->same_file(*out_status) || (in_status->regular() && out_status->regular() &&
                                            same_file_by_probe(in.get(), out.get(), *out_status))) {
    return same_file;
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
  const copy_outcome copied = copy_converted(in.get(), out.get(), way, *buffers, first, how);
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
