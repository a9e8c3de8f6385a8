#pragma once

#include <unistd.h>

// Owns a descriptor of a test's own, closed when it goes out of scope or on reset().
class unique_fd {
public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&&) = delete;
  unique_fd& operator=(unique_fd&&) = delete;
  ~unique_fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }
  [[nodiscard]] int get() const { return fd_; }

private:
  int fd_;
};
