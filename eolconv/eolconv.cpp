#include "eolconv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>

namespace {

constexpr const char* lf_file = "sample.txt";
constexpr const char* crlf_file = "sample2.txt";

constexpr char lf = '\n';
constexpr char cr = '\r';

class conversion_category_impl final : public std::error_category {
public:
  [[nodiscard]] const char* name() const noexcept override { return "conversion"; }
  [[nodiscard]] std::string message(int value) const override {
    if (static_cast<conversion_errc>(value) == conversion_errc::same_file) {
      return "input and output are the same file";
    }
    return "unknown conversion error";
  }
};

// The standard streams keep no error code of their own; the failed system call has just
// left its reason in errno. Should a library ever leave errno clear, say so honestly as
// an I/O error rather than report nothing.
std::error_code last_system_error() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

const char* find_byte(const char* first, const char* last, char byte) {
  return static_cast<const char*>(std::memchr(first, byte, static_cast<std::size_t>(last - first)));
}

// The kernel copies to and from page-aligned buffers markedly faster than to others.
constexpr std::align_val_t page_alignment{4096};

struct page_aligned_delete {
  void operator()(char* bytes) const { ::operator delete(bytes, page_alignment); }
};
using page_buffer = std::unique_ptr<char, page_aligned_delete>;

page_buffer allocate_page_aligned(std::size_t size) {
  return page_buffer(static_cast<char*>(::operator new(size, page_alignment)));
}

bool same_file(const char* first, const char* second) {
  std::error_code ignored;  // a path that cannot be examined is not known to be the input
  return std::filesystem::equivalent(first, second, ignored);
}

conversion_result convert(const char* from, const char* to, direction way) {
  errno = 0;
  std::ifstream in(from);
  if (!in.is_open()) {
    return conversion_error{from, last_system_error()};
  }
  // Reading ahead proves the input readable (a directory, say, opens but cannot be read)
  // before the output is created or truncated.
  errno = 0;
  in.peek();
  if (in.bad()) {
    return conversion_error{from, last_system_error()};
  }
  if (same_file(from, to)) {
    return conversion_error{from, make_error_code(conversion_errc::same_file)};
  }

  errno = 0;
  std::ofstream out(to);
  if (!out.is_open()) {
    return conversion_error{to, last_system_error()};
  }
  if (const auto failure = copy_converted(in, out, way)) {
    return conversion_error{failure->where == copy_error::stream::input ? from : to, failure->code};
  }
  errno = 0;
  out.close();
  if (out.fail()) {
    return conversion_error{to, last_system_error()};
  }
  return std::nullopt;
}

}  // namespace

const std::error_category& conversion_category() {
  static const conversion_category_impl category;
  return category;
}

std::error_code make_error_code(conversion_errc error) {
  return {static_cast<int>(error), conversion_category()};
}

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

std::optional<copy_error> copy_converted(std::istream& in, std::ostream& out, direction way) {
  const page_buffer block = allocate_page_aligned(copy_block_size);
  // Dropping CRs only shrinks a block, in place; adding them needs room for twice its size.
  const page_buffer expanded =
      way == direction::lf_to_crlf ? allocate_page_aligned(2 * copy_block_size) : nullptr;
  do {
    errno = 0;
    in.read(block.get(), static_cast<std::streamsize>(copy_block_size));
    if (in.bad()) {
      return copy_error{copy_error::stream::input, last_system_error()};
    }
    const auto got = static_cast<std::size_t>(in.gcount());
    const char* bytes = block.get();
    std::size_t size = 0;
    if (way == direction::lf_to_crlf) {
      size = add_cr_before_lf(block.get(), got, expanded.get());
      bytes = expanded.get();
    } else {
      size = drop_cr(block.get(), got);
    }
    errno = 0;
    if (!out.write(bytes, static_cast<std::streamsize>(size))) {
      return copy_error{copy_error::stream::output, last_system_error()};
    }
  } while (in);  // a short read means the end of the input and sets failbit
  errno = 0;
  if (!out.flush()) {
    return copy_error{copy_error::stream::output, last_system_error()};
  }
  return std::nullopt;
}

conversion_result utod() {
  return convert(lf_file, crlf_file, direction::lf_to_crlf);
}

conversion_result dtou() {
  return convert(crlf_file, lf_file, direction::crlf_to_lf);
}
