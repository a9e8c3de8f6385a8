// Preloaded (LD_PRELOAD) into a program under test to make its files misbehave the way
// failing disks, odd drivers and other processes do. Each fault is set by a variable of
// the environment, and is off when it is unset:
//   FAILING_READ_AFTER=N       reads deliver the first N bytes (the last of them perhaps in a
//                              short read), and every further read fails with EIO;
//   OVERWRITE_INPUT_AT_READ=N  just before the Nth read of a regular file, another writer
//                              overwrites the first byte of that file;
//   CUT_OUTPUT_AFTER_WRITE=N   just after the Nth write to a regular file, another process
//                              cuts that file to half its size;
//   WRITES_MOVING_NOTHING=N    the first N writes to any descriptor but standard error
//                              return 0, moving nothing.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using read_function = ssize_t (*)(int, void*, size_t);
using write_function = ssize_t (*)(int, const void*, size_t);

long long setting(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : -1;
}

bool is_regular(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Writes through a descriptor of its own, as another process would.
void overwrite_first_byte(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (writer >= 0) {
    pwrite(writer, "#", 1, 0);
    close(writer);
  }
}

void cut_to_half(int fd) {
  struct stat status {};
  if (fstat(fd, &status) == 0) {
    ftruncate(fd, status.st_size / 2);
  }
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t nbytes) {
  static const auto next_read = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
  static const long long limit = setting("FAILING_READ_AFTER");
  static const long long overwrite_at = setting("OVERWRITE_INPUT_AT_READ");
  static long long total = 0;
  static long long regular_reads = 0;
  if (overwrite_at > 0 && is_regular(fd) && ++regular_reads == overwrite_at) {
    overwrite_first_byte(fd);
  }
  if (limit >= 0 && total >= limit) {
    errno = EIO;
    return -1;
  }
  if (limit >= 0) {
    nbytes = std::min(nbytes, static_cast<size_t>(limit - total));
  }
  const ssize_t got = next_read(fd, buf, nbytes);
  if (got > 0) {
    total += got;
  }
  return got;
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto next_write = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
  static const long long moving_nothing = setting("WRITES_MOVING_NOTHING");
  static const long long cut_after = setting("CUT_OUTPUT_AFTER_WRITE");
  static long long writes_moving_nothing = 0;
  static long long regular_writes = 0;
  if (fd != STDERR_FILENO && n > 0 && writes_moving_nothing < moving_nothing) {
    ++writes_moving_nothing;
    return 0;
  }
  const ssize_t put = next_write(fd, buf, n);
  if (put > 0 && cut_after > 0 && is_regular(fd) && ++regular_writes == cut_after) {
    cut_to_half(fd);
  }
  return put;
}
