#include "byte_rules.h"

#include <algorithm>
#include <cstring>

namespace eolconv::internal {

namespace {

constexpr char lf = '\n';
constexpr char cr = '\r';

const char* find_byte(const char* first, const char* last, char byte) {
  return static_cast<const char*>(std::memchr(first, byte, static_cast<std::size_t>(last - first)));
}

}  // namespace

std::size_t add_cr_before_lf(const char* in, std::size_t size, char* out) {
  const char* const end = in + size;
  char* next = out;
  for (const char* run = in; run != end;) {
    const char* const newline = find_byte(run, end, lf);
    if (newline == nullptr) {
      next = std::copy(run, end, next);
      break;
    }
    next = std::copy(run, newline, next);
    *next++ = cr;
    *next++ = lf;
    run = newline + 1;
  }
  return static_cast<std::size_t>(next - out);
}

std::size_t drop_cr(char* data, std::size_t size) {
  const char* const end = data + size;
  const char* found = find_byte(data, end, cr);
  if (found == nullptr) {
    return size;
  }
  // Slide each run that follows a CR down over the gaps the dropped CRs left.
  char* next = data + (found - data);
  while (found != nullptr) {
    const char* const run = found + 1;
    found = find_byte(run, end, cr);
    next = std::copy(run, found != nullptr ? found : end, next);
  }
  return static_cast<std::size_t>(next - data);
}

}  // namespace eolconv::internal
