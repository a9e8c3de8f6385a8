// Preloaded (LD_PRELOAD) into a program under test to make its input fail part-way, the
// way a failing disk does: reads deliver the first FAILING_READ_AFTER bytes (the last of
// them perhaps in a short read), and every further read fails with EIO.

#include <dlfcn.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

using read_function = ssize_t (*)(int, void*, size_t);

long long read_limit() {
  const char* text = std::getenv("FAILING_READ_AFTER");
  return text != nullptr ? std::atoll(text) : -1;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t nbytes) {
  static const auto next_read = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
  static const long long limit = read_limit();
  static long long total = 0;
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
