// The portable byte rules: memchr finds the next line end, and the runs between are copied
// whole. All that other architectures than x86-64 get, and how the vector kernels finish a
// block.

#include "byte_rules_impl.h"

#include <algorithm>
#include <cstring>

namespace eolconv::internal {

namespace {

const char* find_byte(const char* first, const char* last, char byte) {
  return static_cast<const char*>(std::memchr(first, byte, static_cast<std::size_t>(last - first)));
}

std::size_t to_lf_portable(char* data, std::size_t size) {
  return static_cast<std::size_t>(to_lf_into(data, data + size, data) - data);
}

bool always_supported() {
  return true;
}

}  // namespace

std::size_t to_crlf_portable(const char* in, std::size_t size, char* out) {
  const char* const end = in + size;
  char* next = out;
  for (const char* run = in; run != end;) {
    const char* const newline = find_byte(run, end, '\n');
    if (newline == nullptr) {
      next = std::copy(run, end, next);
      break;
    }
    next = std::copy(run, newline, next);
    *next++ = '\r';
    *next++ = '\n';
    run = newline + 1;
  }
  return static_cast<std::size_t>(next - out);
}

char* to_lf_into(const char* from, const char* end, char* out) {
  for (const char* run = from; run != end;) {
    const char* const found = find_byte(run, end, '\r');
    const char* const stop = found != nullptr ? found : end;
    const auto length = static_cast<std::size_t>(stop - run);
    if (out != run) {  // untouched until the first CR
      std::memmove(out, run, length);
    }
    out += length;
    run = found != nullptr ? found + 1 : end;
  }
  return out;
}

byte_rule_kernel portable_byte_rules() {
  return {.name = "portable",
          .supported = always_supported,
          .to_crlf = to_crlf_portable,
          .to_lf = to_lf_portable,
          .cpu_needs = ""};
}

}  // namespace eolconv::internal
