// Preloaded (LD_PRELOAD) into a program under test to make its files misbehave the way
// failing disks, odd drivers, signals and other processes do. Each fault is set by a
// variable of the environment, and is off when it is unset. The tests set them through
// the fields of `io_faults` (io_faults.h), which follow this list: a new setting goes in both.
//
// Failing calls, each failure moving nothing:
//   FAILING_CALL=NAME[,NAME]   open, read, write, close, ftruncate, futimens, fstat, fstatfs,
//                              statx or lstat (any of those named) fails; close releases the
//                              descriptor all the same, as Linux's does; lstat, which meets a
//                              name and no descriptor, counts as a call on the input;
//   FAILING_ERRNO=E            with the errno value E (a number; EIO when unset), which
//                              FAILING_READ_AFTER gives too. EINTR plays a signal handled
//                              meanwhile;
//   FAILING_CALL_ON=WHAT       on what: `output` (the default: a descriptor beyond standard
//                              error open for writing, or an open for writing), `input` (one
//                              open for reading only, or an open for reading), `stdout` or
//                              `stderr`;
//   FAILING_CALL_FROM=N        only from the Nth such call on (counted from 1, over the calls
//                              named that meet what FAILING_CALL_ON says; 1 when unset);
//   FAILING_CALL_TIMES=N       only N calls fail, the later ones succeed (every one when unset);
//   FAILING_CALL_AFTER_WRITES=N  only calls made once N writes to regular files were made
//                              fail or count.
// Reads and writes that come short:
//   FAILING_READ_AFTER=N       reads deliver the first N bytes (the last of them perhaps in a
//                              short read), and every further read fails;
//   WRITES_MOVING_NOTHING=N    the first N writes to any descriptor but standard error
//                              return 0, moving nothing;
//   WRITES_CUT_TO=N            every write to any descriptor but standard error moves at most
//                              N bytes, as a pipe or a socket may.
// Another process at work on the files:
//   OVERWRITE_INPUT_AT_READ=N  just before the Nth read of a regular file, another writer
//                              overwrites the first byte of that file;
//   REWRITE_OUTPUT_AFTER_WRITE=N  after the Nth write to a regular file, just before the
//                              next read, another writer overwrites the first byte of that
//                              file, keeping its size: between two of the program's writes;
//   OVERWRITE_KEEPS_TIME=1     either writer then puts the modification time back, as a copy
//                              that keeps time stamps does (the change time still moves);
//   CUT_OUTPUT_AFTER_WRITE=N   just after the Nth write to a regular file, another process
//                              cuts that file to half its size;
//   CUT_OUTPUT_EMPTY=1         that process cuts it to length zero instead;
//   GROW_OUTPUT_AFTER_WRITE=N  just after the Nth write to a regular file, another process
//                              appends a byte to it.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

namespace {

using open_function = int (*)(const char*, int, ...);
using read_function = ssize_t (*)(int, void*, size_t);
using write_function = ssize_t (*)(int, const void*, size_t);
using close_function = int (*)(int);
using ftruncate_function = int (*)(int, off_t);
using futimens_function = int (*)(int, const timespec*);
using fstat_function = int (*)(int, struct stat*);
using fstatfs_function = int (*)(int, struct statfs*);
using statx_function = int (*)(int, const char*, int, unsigned int, struct statx*);
using lstat_function = int (*)(const char*, struct stat*);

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

// Whether FAILING_CALL names `call`, in a list separated by commas.
bool named(std::string_view call) {
  const char* failing = std::getenv("FAILING_CALL");
  for (std::string_view list = failing != nullptr ? failing : ""; !list.empty();) {
    const std::size_t comma = std::min(list.find(','), list.size());
    if (list.substr(0, comma) == call) {
      return true;
    }
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

// Stands for the descriptor of a call that opens one.
constexpr int an_open = -1;

// Whether what a call meets, a descriptor or an open (an_open) of `access_mode`, is what
// FAILING_CALL_ON says.
bool struck(int fd, int access_mode) {
  const char* on = std::getenv("FAILING_CALL_ON");
  const std::string_view what = on != nullptr ? on : "output";
  if (what == "stdout" || what == "stderr") {
    return fd == (what == "stdout" ? STDOUT_FILENO : STDERR_FILENO);
  }
  if (fd != an_open) {
    const int flags = fcntl(fd, F_GETFL);
    if (fd <= STDERR_FILENO || flags < 0) {
      return false;
    }
    access_mode = flags & O_ACCMODE;
  }
  return (access_mode == O_RDONLY) == (what == "input");
}

// Whether this call of `call`, on `fd` (or an_open of `access_mode`), is one that fails,
// counting the calls that could.
bool fails(const char* call, int fd, int access_mode = O_RDONLY) {
  static long long counted = 0;
  if (!named(call) || !struck(fd, access_mode) ||
      regular_writes() < std::max(setting("FAILING_CALL_AFTER_WRITES"), 0LL)) {
    return false;
  }
  const long long from = std::max(setting("FAILING_CALL_FROM"), 1LL);
  const long long times = setting("FAILING_CALL_TIMES");
  ++counted;
  return counted >= from && (times < 0 || counted < from + times);
}

int failing_errno() {
  const long long chosen = setting("FAILING_ERRNO");
  return chosen > 0 ? static_cast<int>(chosen) : EIO;
}

// Writes through a descriptor of its own, as another process would. The system calls
// are made directly, so that none of them meets a fault of this library.
void overwrite_first_byte(int fd) {
  struct stat before {};
  status_of(fd, &before);
  std::array<char, 32> path{};
  std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", fd);
  const auto writer =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.data(), O_WRONLY | O_CLOEXEC));
  if (writer >= 0) {
    // Should the write fail, the program meets no other writer, which the test then shows.
    if (pwrite(writer, "#", 1, 0) == 1 && setting("OVERWRITE_KEEPS_TIME") == 1) {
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
    // As above, a failure here only leaves the program alone.
    const ssize_t appended = pwrite(fd, "+", 1, status.st_size);
    static_cast<void>(appended);
  }
}

void cut(int fd) {
  struct stat status {};
  if (status_of(fd, &status) == 0) {
    syscall(SYS_ftruncate, fd, setting("CUT_OUTPUT_EMPTY") == 1 ? 0 : status.st_size / 2);
  }
}

// The output that REWRITE_OUTPUT_AFTER_WRITE has another writer rewrite at the next read.
int& output_to_rewrite() {
  static int fd = -1;
  return fd;
}

// What other processes do just after the Nth write to a regular file.
void after_a_regular_write(int fd) {
  static const long long cut_after = setting("CUT_OUTPUT_AFTER_WRITE");
  static const long long grow_after = setting("GROW_OUTPUT_AFTER_WRITE");
  static const long long rewrite_after = setting("REWRITE_OUTPUT_AFTER_WRITE");
  const long long made = ++regular_writes();
  if (made == cut_after) {
    cut(fd);
  }
  if (made == grow_after) {
    append_a_byte(fd);
  }
  if (made == rewrite_after) {
    output_to_rewrite() = fd;
  }
}

int opened(const char* path, int flags, mode_t mode, const char* next_name) {
  // Looked up once per name: open and open64 are one call, under two names.
  const auto next = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, next_name));
  if (fails("open", an_open, flags & O_ACCMODE)) {
    errno = failing_errno();
    return -1;
  }
  return next(path, flags, mode);
}

mode_t mode_argument(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): open's own signature
extern "C" int open(const char* file, int oflag, ...) {
  va_list arguments;
  va_start(arguments, oflag);
  const mode_t mode = mode_argument(oflag, arguments);
  va_end(arguments);
  return opened(file, oflag, mode, "open");
}

// NOLINTNEXTLINE(cert-dcl50-cpp): open64's own signature
extern "C" int open64(const char* file, int oflag, ...) {
  va_list arguments;
  va_start(arguments, oflag);
  const mode_t mode = mode_argument(oflag, arguments);
  va_end(arguments);
  return opened(file, oflag, mode, "open64");
}

extern "C" ssize_t read(int fd, void* buf, size_t nbytes) {
  static const auto next_read = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
  static const long long limit = setting("FAILING_READ_AFTER");
  static const long long overwrite_at = setting("OVERWRITE_INPUT_AT_READ");
  static long long total = 0;
  static long long regular_reads = 0;
  if (overwrite_at > 0 && is_regular(fd) && ++regular_reads == overwrite_at) {
    overwrite_first_byte(fd);
  }
  if (output_to_rewrite() >= 0) {
    overwrite_first_byte(std::exchange(output_to_rewrite(), -1));
  }
  if ((limit >= 0 && total >= limit) || fails("read", fd)) {
    errno = failing_errno();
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
  static long long writes_moving_nothing = 0;
  if (fails("write", fd)) {
    errno = failing_errno();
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
  if (put > 0 && is_regular(fd)) {
    after_a_regular_write(fd);
  }
  return put;
}

extern "C" int close(int fd) {
  static const auto next_close = reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
  const bool failing = fails("close", fd);
  const int result = next_close(fd);
  if (failing) {
    errno = failing_errno();
    return -1;
  }
  return result;
}

extern "C" int ftruncate(int fd, off_t length) {
  static const auto next_ftruncate =
      reinterpret_cast<ftruncate_function>(dlsym(RTLD_NEXT, "ftruncate"));
  if (fails("ftruncate", fd)) {
    errno = failing_errno();
    return -1;
  }
  return next_ftruncate(fd, length);
}

extern "C" int futimens(int fd, const timespec* times) {
  static const auto next_futimens =
      reinterpret_cast<futimens_function>(dlsym(RTLD_NEXT, "futimens"));
  if (fails("futimens", fd)) {
    errno = failing_errno();
    return -1;
  }
  return next_futimens(fd, times);
}

extern "C" int fstat(int fd, struct stat* buf) {
  static const auto next_fstat = reinterpret_cast<fstat_function>(dlsym(RTLD_NEXT, "fstat"));
  if (fails("fstat", fd)) {
    errno = failing_errno();
    return -1;
  }
  return next_fstat(fd, buf);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): libc names them
extern "C" int fstatfs(int fd, struct statfs* buf) {
  static const auto next_fstatfs = reinterpret_cast<fstatfs_function>(dlsym(RTLD_NEXT, "fstatfs"));
  if (fails("fstatfs", fd)) {
    errno = failing_errno();
    return -1;
  }
  return next_fstatfs(fd, buf);
}

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) {
  static const auto next_statx = reinterpret_cast<statx_function>(dlsym(RTLD_NEXT, "statx"));
  if (fails("statx", dirfd)) {
    errno = failing_errno();
    return -1;
  }
  return next_statx(dirfd, path, flags, mask, buf);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): libc names them
extern "C" int lstat(const char* path, struct stat* buf) {
  static const auto next_lstat = reinterpret_cast<lstat_function>(dlsym(RTLD_NEXT, "lstat"));
  if (fails("lstat", an_open, O_RDONLY)) {
    errno = failing_errno();
    return -1;
  }
  return next_lstat(path, buf);
}
