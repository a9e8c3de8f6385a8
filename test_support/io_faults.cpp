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
//   CUT_OUTPUT_EMPTY=1         that process cuts it to length zero instead;
//   GROW_OUTPUT_AFTER_WRITE=N  just after the Nth write to a regular file, another process
//                              appends a byte to it;
//   WRITES_MOVING_NOTHING=N    the first N writes to any descriptor but standard error
//                              return 0, moving nothing;
//   WRITES_CUT_TO=N            every write to any descriptor but standard error moves at most
//                              N bytes, as a pipe or a socket may;
//   WRITES_INTERRUPTED=N       the first N writes to any descriptor fail with EINTR, moving
//                              nothing, as a signal handled meanwhile makes them;
//   FTRUNCATE_INTERRUPTED=N    the first N calls of ftruncate fail with EINTR;
//   FAILING_CALL=NAME          close, ftruncate, futimens, fstat or statx (the NAME) of a
//                              descriptor open for writing fails with EIO; close releases the
//                              descriptor all the same, as Linux's does;
//   FAILING_CALL_ON_INPUT=1    that call fails on descriptors open for reading only instead;
//   FAILING_CALL_AFTER_WRITES=N  that call fails only once N writes to regular files were made.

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
using fstat_function = int (*)(int, struct stat*);
using statx_function = int (*)(int, const char*, int, unsigned int, struct statx*);

long long setting(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : -1;
}

// The status of `fd`, by a call that none of the faults below meets.
int status_of(int fd, struct stat* status) {
  return fstatat(fd, "", status, AT_EMPTY_PATH);
}

bool is_regular(int fd) {
  struct stat status {};
  return status_of(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// How many writes to regular files have been made, counted where a fault needs it.
long long& regular_writes() {
  static long long count = 0;
  return count;
}

// Whether `fd` is of the kind FAILING_CALL strikes: open for writing, or with
// FAILING_CALL_ON_INPUT open for reading only.
bool struck(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (fd <= STDERR_FILENO || flags < 0) {
    return false;
  }
  const bool for_reading_only = (flags & O_ACCMODE) == O_RDONLY;
  return for_reading_only == (setting("FAILING_CALL_ON_INPUT") == 1);
}

// Whether FAILING_CALL names `call`, `fd` is of the kind struck, and enough writes were made.
bool fails(const char* call, int fd) {
  const char* failing = std::getenv("FAILING_CALL");
  return failing != nullptr && std::strcmp(failing, call) == 0 && struck(fd) &&
         regular_writes() >= std::max(setting("FAILING_CALL_AFTER_WRITES"), 0LL);
}

// Writes through a descriptor of its own, as another process would. The system calls
// are made directly, so that none of them meets a fault of this library.
void overwrite_first_byte(int fd) {
  struct stat before {};
  status_of(fd, &before);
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
  if (status_of(fd, &status) == 0) {
    pwrite(fd, "+", 1, status.st_size);
  }
}

void cut(int fd) {
  struct stat status {};
  if (status_of(fd, &status) == 0) {
    syscall(SYS_ftruncate, fd, setting("CUT_OUTPUT_EMPTY") == 1 ? 0 : status.st_size / 2);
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
  static const long long fail_after = setting("FAILING_CALL_AFTER_WRITES");
  static long long writes_moving_nothing = 0;
  static long long writes_interrupted = 0;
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
  if (put > 0 && (cut_after > 0 || grow_after > 0 || fail_after > 0) && is_regular(fd)) {
    const long long made = ++regular_writes();
    if (made == cut_after) {
      cut(fd);
    }
    if (made == grow_after) {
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

extern "C" int fstat(int fd, struct stat* buf) {
  static const auto next_fstat = reinterpret_cast<fstat_function>(dlsym(RTLD_NEXT, "fstat"));
  if (fails("fstat", fd)) {
    errno = EIO;
    return -1;
  }
  return next_fstat(fd, buf);
}

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) {
  static const auto next_statx = reinterpret_cast<statx_function>(dlsym(RTLD_NEXT, "statx"));
  if (fails("statx", dirfd)) {
    errno = EIO;
    return -1;
  }
  return next_statx(dirfd, path, flags, mask, buf);
}
