#pragma once

// Test cases only: the inputs of the exhaustive check of the byte-rule kernels, and the
// check of one kernel on one input, shared by the native test (byte_rules_exhaustive_test.cpp)
// and the bare-metal one. Freestanding: no library but the memory functions, and only the
// caller's buffers.
//
// Both rules are byte-local, so the path a kernel takes through its vectors and blocks is
// set by where the CRs and LFs stand in them and where the input ends; a finite set of
// inputs reaches every path. Those here: every string over {CR, LF, other} up to a length
// across the 16-, 32- and 64-byte boundaries, with filler before and after, and the shorter
// ones alone and ending an input; every 64-byte block whose CRs and LFs stand at up to two
// places each; the same about the boundary of two blocks; runs of CRs, LFs and CR LF pairs
// of every length at every start; every length up to five blocks; and every split of an
// input into two calls. Every byte that is neither CR nor LF differs from those near it,
// so that a byte moved to the wrong place shows. A scope sets how far each family goes:
// all of it natively, parts under emulators.

#include "byte_rules.h"

#include <cstddef>
#include <cstring>

namespace eolconv::internal::exhaustive {

constexpr char cr = '\r';
constexpr char lf = '\n';

// The widest unit any kernel takes at once (AVX-512's vector, the AVX2 and NEON blocks).
constexpr std::size_t block = 64;

// The boundaries a string is placed across.
inline constexpr std::size_t boundaries[] = {16, 32, 64};

// The size of an input in which a string across a boundary, or a block, is followed by
// filler: two blocks after the first, for the AVX2 kernel's block after a block and its
// 128 bytes after the first CR, and a few bytes beyond for the portable rules. Where the
// input ends at a page's end, that puts it off every vector's alignment.
constexpr std::size_t long_size = 3 * block + 9;

// The size of an input in which a run is followed by filler: beyond the AVX-512 kernel's
// first 256 bytes, which it looks through for a CR before anything else.
constexpr std::size_t longer_size = 4 * block + 9;

// The longest input of every length: past the AVX-512 kernel's first 256 bytes by a vector.
constexpr std::size_t every_length = 5 * block;

// The largest input of any case.
constexpr std::size_t largest = every_length;

// The byte at `index` of an input where no CR or LF stands: a different one at each of 256
// places in a row (167 is odd, so index * 167 takes every value), CR's and LF's values
// turned into 0x8D and 0x8A, which differ from them in the high bit alone.
constexpr char other_at(std::size_t index) {
  const auto value = static_cast<unsigned char>(index * 167U + 0x41U);
  const bool line_end =
      value == static_cast<unsigned char>(cr) || value == static_cast<unsigned char>(lf);
  return static_cast<char>(line_end ? value | 0x80U : value);
}

// How far the check goes: all of it natively, less under an emulator.
struct scope {
  std::size_t string_length;  // every string over {CR, LF, other} this long across a boundary
  std::size_t ending_length;  // and up to this long where they end an input
  std::size_t mask_bits;      // a block's CRs and LFs at up to this many places each (1 or 2)
  std::size_t straddle;       // two blocks: line ends within this many bytes of their boundary
  std::size_t run_span;       // runs: every one within this many bytes (up to two blocks)
  std::size_t split_length;   // splits: every string this long across each boundary
};

// All of the check, for the native tests: about three seconds a kernel.
inline constexpr scope whole{.string_length = 13,
                             .ending_length = 10,
                             .mask_bits = 2,
                             .straddle = 16,
                             .run_span = 2 * block,
                             .split_length = 5};

// A part, where the tests run tens of times slower than natively: under qemu-user (the
// aarch64 build), AddressSanitizer or valgrind.
inline constexpr scope slowed{.string_length = 11,
                              .ending_length = 6,
                              .mask_bits = 1,
                              .straddle = 8,
                              .run_span = 2 * block,
                              .split_length = 3};

// A smaller part, for the bare-metal test, which Bochs runs some hundreds of times slower.
inline constexpr scope under_bochs{.string_length = 8,
                                   .ending_length = 5,
                                   .mask_bits = 1,
                                   .straddle = 8,
                                   .run_span = block + 16,
                                   .split_length = 3};

// Fills the first `size` bytes of `input` with the bytes that stand where no CR or LF does.
inline void fill_other(char* input, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    input[i] = other_at(i);
  }
}

// Calls visit() with every string over {other, CR, LF} of `length` bytes at `at` of `input`,
// counting in base 3, and leaves them other bytes again.
template <class Visit>
void for_each_string(char* input, std::size_t at, std::size_t length, Visit&& visit) {
  fill_other(input, at + length);
  for (;;) {
    visit();
    std::size_t i = at;
    for (; i < at + length && input[i] == lf; ++i) {
      input[i] = other_at(i);  // carried
    }
    if (i == at + length) {
      return;
    }
    input[i] = input[i] == cr ? lf : cr;
  }
}

// Calls visit() with `byte` at every set of `fewest` to `most` (at most 2) places in
// [first, last) of `input` that the byte `keep` does not take, in turn, and leaves them as
// they were.
template <class Visit>
void for_each_placement(char* input, std::size_t first, std::size_t last, std::size_t fewest,
                        std::size_t most, char byte, char keep, Visit&& visit) {
  if (fewest == 0) {
    visit();
  }
  for (std::size_t i = first; i < last && most > 0; ++i) {
    if (input[i] == keep) {
      continue;
    }
    const char was_i = input[i];
    input[i] = byte;
    if (fewest <= 1) {
      visit();
    }
    for (std::size_t j = i + 1; most > 1 && j < last; ++j) {
      if (input[j] == keep) {
        continue;
      }
      const char was_j = input[j];
      input[j] = byte;
      visit();
      input[j] = was_j;
    }
    input[i] = was_i;
  }
}

// How many CRs and LFs a placement puts down.
struct counts {
  std::size_t fewest_crs, most_crs, fewest_lfs, most_lfs;
};

// CRs and LFs at every placement of `among` in [first, last) of `input`, in turn.
template <class Visit>
void for_each_cr_and_lf_placement(char* input, std::size_t first, std::size_t last,
                                  const counts& among, Visit&& visit) {
  for_each_placement(input, first, last, among.fewest_crs, among.most_crs, cr, lf, [&] {
    for_each_placement(input, first, last, among.fewest_lfs, among.most_lfs, lf, cr, visit);
  });
}

// Every string of `string_length` across each boundary, half of it before, in an input of
// long_size bytes (and so every shorter one at every place about the boundary); every
// string up to `ending_length` long as a whole input, and every one of that length across
// each boundary in an input that ends with it. visit(size) each time, the input being the
// first `size` bytes of `input` (room for `largest`).
template <class Visit>
void strings(const scope& reach, char* input, Visit&& visit) {
  for (std::size_t length = 0; length <= reach.ending_length; ++length) {
    for_each_string(input, 0, length, [&] { visit(length); });
  }
  fill_other(input, largest);
  for (const std::size_t boundary : boundaries) {
    for_each_string(input, boundary - reach.string_length / 2, reach.string_length,
                    [&] { visit(long_size); });
    const std::size_t at = boundary - reach.ending_length / 2;
    for_each_string(input, at, reach.ending_length, [&] { visit(at + reach.ending_length); });
  }
}

// Every 64-byte block whose CRs and LFs stand at up to mask_bits places each, as the whole
// input; and followed by filler, those whose CRs stand at up to mask_bits places and LFs at
// up to one, or the other way about. Each rule's path is set by the places of the byte it
// looks for alone, which so takes every placement there too, with the other byte at every
// place, as a rule that took one for the other would show (four line ends there would
// cost a second per kernel).
template <class Visit>
void blocks(const scope& reach, char* input, Visit&& visit) {
  fill_other(input, largest);
  const std::size_t most = reach.mask_bits;
  for_each_cr_and_lf_placement(input, 0, block, {0, most, 0, most}, [&] { visit(block); });
  const auto followed = [&] { visit(long_size); };
  for_each_cr_and_lf_placement(input, 0, block, {0, most, 0, 1}, followed);
  if (most > 1) {
    for_each_cr_and_lf_placement(input, 0, block, {0, 1, 2, most}, followed);
  }
}

// Two blocks whose CRs and LFs stand at up to mask_bits places each within `straddle` bytes
// of their boundary: in an input that ends where they end, in one of the two blocks, and in
// one with filler after them.
template <class Visit>
void block_pairs(const scope& reach, char* input, Visit&& visit) {
  fill_other(input, largest);
  const std::size_t most = reach.mask_bits;
  for_each_cr_and_lf_placement(input, block - reach.straddle, block + reach.straddle,
                               {0, most, 0, most}, [&] {
                                 visit(block + reach.straddle);
                                 visit(2 * block);
                                 visit(long_size);
                               });
}

// The kinds of run: CRs, LFs, and CR LF pairs, each its bytes repeated.
struct run_kind {
  const char* bytes;
  std::size_t period;
};
inline constexpr run_kind run_kinds[] = {{"\r", 1}, {"\n", 1}, {"\r\n", 2}};

// A run of each kind of every length at every start within the first run_span bytes (all
// CRs and all LFs among them; the pairs from one whole pair on, since a CR alone is a run of
// CRs), in an input that ends with the run and in one of longer_size bytes.
template <class Visit>
void runs(const scope& reach, char* input, Visit&& visit) {
  for (const run_kind& kind : run_kinds) {
    for (std::size_t start = 0; start < reach.run_span; ++start) {
      fill_other(input, largest);
      for (std::size_t end = start + 1; end <= reach.run_span; ++end) {
        input[end - 1] = kind.bytes[(end - 1 - start) % kind.period];
        if (end - start >= kind.period) {
          visit(end);
          visit(longer_size);
        }
      }
    }
  }
}

// Line ends at an input's first and last bytes: none, a CR, an LF, a CR LF pair.
inline constexpr const char* input_ends[] = {"", "\r", "\n", "\r\n"};

// Every length up to every_length, for the tails of every vector and block and the end of
// the AVX-512 kernel's search for a first CR: the filler alone, and with each of the
// input_ends at its start, and at its end where that is another place.
template <class Visit>
void lengths(char* input, Visit&& visit) {
  for (std::size_t size = 0; size <= every_length; ++size) {
    for (const char* const ends : input_ends) {
      const std::size_t length = ends[0] == '\0' ? 0 : ends[1] == '\0' ? 1 : 2;
      for (const bool at_start : {true, false}) {
        if (at_start ? length > size : length == 0 || length >= size) {
          continue;
        }
        fill_other(input, size);
        for (std::size_t i = 0; i < length; ++i) {
          input[at_start ? i : size - length + i] = ends[i];
        }
        visit(size);
      }
    }
  }
}

// The inputs split in two: every string of split_length across each boundary in an input
// of three blocks. visit(size) each time, for the caller to split at every place.
template <class Visit>
void split_inputs(const scope& reach, char* input, Visit&& visit) {
  fill_other(input, largest);
  for (const std::size_t boundary : boundaries) {
    for_each_string(input, boundary - reach.split_length / 2, reach.split_length,
                    [&] { visit(3 * block); });
  }
}

// The rules read one byte at a time, into `out` (room for 2 * size bytes for to_crlf).
// Each byte goes to its place, which moves only at a line end: most inputs here are filler,
// and the check spends much of its time in these loops.
inline std::size_t plain_to_lf(const char* in, std::size_t size, char* out) {
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (in[i] == cr) {
      ++dropped;
      continue;
    }
    out[i - dropped] = in[i];
  }
  return size - dropped;
}

inline std::size_t plain_to_crlf(const char* in, std::size_t size, char* out) {
  std::size_t added = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (in[i] == lf) {
      out[i + added++] = cr;
    }
    out[i + added] = in[i];
  }
  return size + added;
}

// The calls a check makes, a bit each in what it returns.
enum call : unsigned {
  to_lf_apart = 1U << 0U,        // output between guard bytes
  to_lf_in_place = 1U << 1U,     // at the end of its buffer
  to_crlf_apart = 1U << 2U,      // output between guard bytes
  to_lf_at_page_end = 1U << 3U,  // output ending where its page does
  to_crlf_at_page_end = 1U << 4U,
  input_changed = 1U << 5U,  // the input is not what it was after all of them
  to_lf_split = 1U << 6U,    // two calls give other bytes than one, or than the plain rule
  to_lf_in_place_split = 1U << 7U,
  to_crlf_split = 1U << 8U,
};

inline const char* call_name(call which) {
  switch (which) {
    case to_lf_apart:
      return "to_lf, output between guard bytes";
    case to_lf_in_place:
      return "to_lf in place";
    case to_crlf_apart:
      return "to_crlf, output between guard bytes";
    case to_lf_at_page_end:
      return "to_lf, output ending at a page's end";
    case to_crlf_at_page_end:
      return "to_crlf, output ending at a page's end";
    case input_changed:
      return "the input changed";
    case to_lf_split:
      return "to_lf in two calls";
    case to_lf_in_place_split:
      return "to_lf in place in two calls";
    case to_crlf_split:
      return "to_crlf in two calls";
  }
  return "?";
}

// Guard bytes on each side of an output, and the pattern they take (each check from a new
// place in it, so that a stray store of any one value shows).
constexpr std::size_t guard = block;
constexpr std::size_t pattern_size = 4 * guard + 4 * largest + 256;

// The caller's buffers, each with room for `largest` bytes of input (or 2 * largest of
// output) and `guard` bytes on each side, but where an end is said to be a page's.
struct arena {
  char* input_end;      // the input goes just before it
  char* in_place_end;   // to_lf in place, just before it
  bool ends_are_pages;  // the two ends, and outputs_end, are those of a page before one not
                        // mapped: the bytes beyond are left to the page, not guarded
  char* outputs_end;    // outputs that end where the room the rule is given ends; null for none
  char* guarded;        // outputs between guard bytes, from guard bytes in
  char* expected_lf;    // the plain rules' output
  char* expected_crlf;
  char* pattern;  // pattern_size bytes, filled by fill_pattern
};

inline void fill_pattern(char* pattern) {
  for (std::size_t i = 0; i < pattern_size; ++i) {
    pattern[i] = static_cast<char>((i * 89U + 0x5AU) ^ (i >> 8U));
  }
}

// One kernel's calls on one input, each checked for the plain rule's bytes and for stores
// outside the room the rule is given.
class checker {
public:
  explicit checker(const arena& buffers) : at_(buffers) {}

  // Takes the input of the next checks: copies it to the end of its buffer and works out
  // the plain rules' output.
  void take(const char* input, std::size_t size) {
    size_ = size;
    in_ = at_.input_end - size;
    std::memmove(in_, input, size);
    lf_size_ = plain_to_lf(in_, size, at_.expected_lf);
    crlf_size_ = plain_to_crlf(in_, size, at_.expected_crlf);
    salt_ = (salt_ + 7) % (pattern_size - 2 * guard - 2 * largest);
  }

  [[nodiscard]] const char* input() const { return in_; }
  [[nodiscard]] std::size_t size() const { return size_; }

  // The calls of `kernel` on the input that went wrong.
  [[nodiscard]] unsigned check(const byte_rule_kernel& kernel) const {
    unsigned wrong =
        unless(apart(kernel.to_lf, lf_size_, at_.expected_lf, size_), to_lf_apart) |
        unless(apart(kernel.to_crlf, crlf_size_, at_.expected_crlf, 2 * size_), to_crlf_apart) |
        unless(in_place(kernel), to_lf_in_place);
    if (at_.outputs_end != nullptr) {
      wrong |=
          unless(at_page_end(kernel.to_lf, lf_size_, at_.expected_lf, size_), to_lf_at_page_end) |
          unless(at_page_end(kernel.to_crlf, crlf_size_, at_.expected_crlf, 2 * size_),
                 to_crlf_at_page_end);
    }
    return wrong;
  }

  // The calls of `kernel` that give other bytes when the input is split at `at`.
  [[nodiscard]] unsigned check_split(const byte_rule_kernel& kernel, std::size_t at) const {
    return unless(split_apart(kernel.to_lf, at, lf_size_, at_.expected_lf, size_), to_lf_split) |
           unless(split_apart(kernel.to_crlf, at, crlf_size_, at_.expected_crlf, 2 * size_),
                  to_crlf_split) |
           unless(split_in_place(kernel, at), to_lf_in_place_split);
  }

  // Whether the input is still what take() was given, after the kernels have read it.
  [[nodiscard]] bool input_kept(const char* input) const { return same(in_, input, size_); }

private:
  using rule = std::size_t (*)(const char*, std::size_t, char*);

  static unsigned unless(bool right, call which) { return right ? 0U : unsigned{which}; }

  // memcmp's equality, in a loop that never reads past either end: the C library's memcmp
  // takes a slow path near a page's end, where most of these comparisons are.
  static bool same(const char* first, const char* second, std::size_t size) {
    char differ = 0;
    for (std::size_t i = 0; i < size; ++i) {
      differ = static_cast<char>(differ | (first[i] ^ second[i]));
    }
    return differ == 0;
  }

  [[nodiscard]] const char* pattern(std::size_t offset) const {
    return at_.pattern + salt_ + offset;
  }

  // Guard bytes before `out`, the first `filled` bytes of the room after it (those the rule
  // must write; it may write the rest) and `after` bytes beyond the room, from the pattern.
  void guard_room(char* out, std::size_t filled, std::size_t room, std::size_t after) const {
    std::memcpy(out - guard, pattern(0), guard + filled);
    std::memcpy(out + room, pattern(guard + room), after);
  }

  [[nodiscard]] bool guards_kept(const char* out, std::size_t room, std::size_t after) const {
    return same(out - guard, pattern(0), guard) && same(out + room, pattern(guard + room), after);
  }

  static bool wrote(const char* out, std::size_t got, const char* expected, std::size_t size) {
    return got == size && same(out, expected, size);
  }

  bool apart(rule convert, std::size_t size, const char* expected, std::size_t room) const {
    char* const out = at_.guarded + guard;
    guard_room(out, size, room, guard);
    const std::size_t got = convert(in_, size_, out);
    return wrote(out, got, expected, size) && guards_kept(out, room, guard);
  }

  bool at_page_end(rule convert, std::size_t size, const char* expected, std::size_t room) const {
    char* const out = at_.outputs_end - room;
    guard_room(out, size, room, 0);
    const std::size_t got = convert(in_, size_, out);
    return wrote(out, got, expected, size) && guards_kept(out, room, 0);
  }

  [[nodiscard]] std::size_t after_end() const { return at_.ends_are_pages ? 0 : guard; }

  [[nodiscard]] bool in_place(const byte_rule_kernel& kernel) const {
    char* const data = at_.in_place_end - size_;
    guard_room(data, 0, size_, after_end());
    std::memcpy(data, in_, size_);
    const std::size_t got = kernel.to_lf(data, size_, data);
    return wrote(data, got, at_.expected_lf, lf_size_) && guards_kept(data, size_, after_end());
  }

  // The two parts' outputs one after the other in the room of the whole.
  bool split_apart(rule convert, std::size_t at, std::size_t size, const char* expected,
                   std::size_t room) const {
    char* const out = at_.guarded + guard;
    guard_room(out, size, room, guard);
    const std::size_t first = convert(in_, at, out);
    const std::size_t second = convert(in_ + at, size_ - at, out + first);
    return wrote(out, first + second, expected, size) && guards_kept(out, room, guard);
  }

  // Each part in place, the second then moved up to the first's end.
  [[nodiscard]] bool split_in_place(const byte_rule_kernel& kernel, std::size_t at) const {
    char* const data = at_.in_place_end - size_;
    guard_room(data, 0, size_, after_end());
    std::memcpy(data, in_, size_);
    const std::size_t first = kernel.to_lf(data, at, data);
    const std::size_t second = kernel.to_lf(data + at, size_ - at, data + at);
    std::memmove(data + first, data + at, second);
    return wrote(data, first + second, at_.expected_lf, lf_size_) &&
           guards_kept(data, size_, after_end());
  }

  arena at_;
  char* in_ = nullptr;
  std::size_t size_ = 0;
  std::size_t lf_size_ = 0;
  std::size_t crlf_size_ = 0;
  std::size_t salt_ = 0;
};

}  // namespace eolconv::internal::exhaustive
