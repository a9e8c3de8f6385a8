// Preloaded (LD_PRELOAD) into a program under test to make its files misbehave the way
// failing disks, odd drivers and other processes do. Each fault is set by a variable of
// the environment, and is off when it is unset:
//   FAILING_READ_AFTER=N       reads deliver the first N bytes (the last of them perhaps in a
//                              short read), and every further read fails with EIO;
//   OVERWRITE_INPUT_AT_READ=N  just before the Nth read of a regular file, another writer
//                              overwrites the first byte of that file;
//   OVERWRITE_KEEPS_TIME=1     that writer then puts the modification time back, as a copy
//                              that keeps time stamps does (the change time still moves);
//   CUT_OUTPUT_AFTER_WRITE=N   just after the Nth write to a regular file, another process
//                              cuts that file to half its size;
//   GROW_OUTPUT_AFTER_WRITE=N  just after the Nth write to a regular file, another process
//                              appends a byte to it;
//   WRITES_MOVING_NOTHING=N    the first N writes to any descriptor but standard error
//                              return 0, moving nothing;
//   WRITES_CUT_TO=N            every write to any descriptor but standard error moves at most
//                              N bytes, as a pipe or a socket may;
//   WRITES_INTERRUPTED=N       the first N writes to any descriptor fail with EINTR, moving
//                              nothing, as a signal handled meanwhile makes them;
//   FTRUNCATE_INTERRUPTED=N    the first N calls of ftruncate fail with EINTR;
//   FAILING_CALL=NAME          close, ftruncate or futimens (the NAME) of a descriptor open
//                              for writing fails with EIO; close releases the descriptor all
//                              the same, as Linux's does.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using read_function = ssize_t (*)(int, void*, size_t);
using write_function = ssize_t (*)(int, const void*, size_t);
using close_function = int (*)(int);
using ftruncate_function = int (*)(int, off_t);
using futimens_function = int (*)(int, const timespec*);

long long setting(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : -1;
}

bool is_regular(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool open_for_writing(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return fd > STDERR_FILENO && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Whether FAILING_CALL names `call` and `fd` is open for writing.
bool fails(const char* call, int fd) {
  const char* failing = std::getenv("FAILING_CALL");
  return failing != nullptr && std::strcmp(failing, call) == 0 && open_for_writing(fd);
}

// Writes through a descriptor of its own, as another process would. The system calls
// are made directly, so that none of them meets a fault of this library.
void overwrite_first_byte(int fd) {
  struct stat before {};
  fstat(fd, &before);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (writer >= 0) {
    pwrite(writer, "#", 1, 0);
    if (setting("OVERWRITE_KEEPS_TIME") == 1) {
      const std::array<timespec, 2> times{timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                          before.st_mtim};
      syscall(SYS_utimensat, writer, nullptr, times.data(), 0);
    }
    syscall(SYS_close, writer);
  }
}

void append_a_byte(int fd) {
  struct stat status {};
  if (fstat(fd, &status) == 0) {
    pwrite(fd, "+", 1, status.st_size);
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
  static const long long cut_to = setting("WRITES_CUT_TO");
  static const long long interrupted = setting("WRITES_INTERRUPTED");
  static const long long cut_after = setting("CUT_OUTPUT_AFTER_WRITE");
  static const long long grow_after = setting("GROW_OUTPUT_AFTER_WRITE");
  static long long writes_moving_nothing = 0;
  static long long writes_interrupted = 0;
  static long long regular_writes = 0;
  if (writes_interrupted < interrupted) {
    ++writes_interrupted;
    errno = EINTR;
    return -1;
  }
  if (fd != STDERR_FILENO && n > 0 && writes_moving_nothing < moving_nothing) {
    ++writes_moving_nothing;
    return 0;
  }
  if (fd != STDERR_FILENO && cut_to > 0) {
    n = std::min(n, static_cast<size_t>(cut_to));
  }
  const ssize_t put = next_write(fd, buf, n);
  if (put > 0 && (cut_after > 0 || grow_after > 0) && is_regular(fd)) {
    ++regular_writes;
    if (regular_writes == cut_after) {
      cut_to_half(fd);
    }
    if (regular_writes == grow_after) {
      append_a_byte(fd);
    }
  }
  return put;
}

extern "C" int close(int fd) {
  static const auto next_close = reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
  const bool failing = fails("close", fd);
  const int result = next_close(fd);
  if (failing) {
    errno = EIO;
    return -1;
  }
  return result;
}

extern "C" int ftruncate(int fd, off_t length) {
  static const auto next_ftruncate =
      reinterpret_cast<ftruncate_function>(dlsym(RTLD_NEXT, "ftruncate"));
  static const long long interrupted = setting("FTRUNCATE_INTERRUPTED");
  static long long calls_interrupted = 0;
  if (calls_interrupted < interrupted) {
    ++calls_interrupted;
    errno = EINTR;
    return -1;
  }
  if (fails("ftruncate", fd)) {
    errno = EIO;
    return -1;
  }
  return next_ftruncate(fd, length);
}

extern "C" int futimens(int fd, const timespec* times) {
  static const auto next_futimens =
      reinterpret_cast<futimens_function>(dlsym(RTLD_NEXT, "futimens"));
  if (fails("futimens", fd)) {
    errno = EIO;
    return -1;
  }
  return next_futimens(fd, times);
}
