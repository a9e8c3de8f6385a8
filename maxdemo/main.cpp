#include "maxdemo.h"

#include <array>
#include <cerrno>
#include <iostream>
#include <system_error>

int main() try {
  std::array<int, 5> values{1, 2, 5, 4, 8};
  errno = 0;
  std::cout << largest(values.data(), static_cast<int>(values.size())) << std::endl;
  if (!std::cout) {
    // The stream keeps no error code; errno still holds the failed write's.
    const int error = errno != 0 ? errno : EIO;
    std::cerr << "maxdemo: stdout: " << std::generic_category().message(error) << '\n';
    return 1;
  }
  return 0;
} catch (...) {
  std::cerr << "maxdemo: unexpected failure\n";
  return 1;
}
