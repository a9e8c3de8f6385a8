#include "eolconv.h"

#include <exception>
#include <iostream>

int main() try {
  if (const conversion_result failure = dtou()) {
    std::cerr << "eolconv: " << failure->file << ": " << failure->code.message() << '\n';
    return 1;
  }
  return 0;
} catch (const std::exception& error) {
  std::cerr << "eolconv: " << error.what() << '\n';
  return 1;
} catch (...) {
  std::cerr << "eolconv: unexpected failure\n";
  return 1;
}
