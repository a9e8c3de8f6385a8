// The portable byte rules. All that other architectures than x86-64 get, and how the vector
// kernels finish a block.

#include "byte_rules_impl.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace eolconv::internal {

namespace {

// Each rule switches between two ways of working by the runs it meets. Where line ends
// lie far apart, memchr finds the next one and the run before it is copied whole, at the
// speed of the C library's vector code. Where they lie close together, a call per line
// end would cost more than the bytes between, so the rule goes through the text a 64-bit
// word at a time, without a branch on where the line ends stand: a word with at most one
// line end, as nearly every word of ordinary text is, is converted by shifts, masks and
// sums alone, whether it holds one or none, and only a word with more (blank lines, short
// ones) takes a slower way. A run of fewer than dense_run bytes found by memchr sends a rule
// to the words, and a block of them without a line end sends it back; the words go in
// blocks, written out whole, between two looks at the block's length.
constexpr std::size_t word = 8;
// The words of a block, for both rules: on the benchmark, 16 words and a test for a line end
// after each block added CRs faster than 8 and a count of the bytes since the last one, and
// 32 no faster.
constexpr std::size_t block_words = 16;
constexpr std::size_t block = block_words * word;
constexpr std::size_t dense_run = 64;
constexpr std::size_t short_copy = 64;
constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t low_bits = ones * 0x7F;

const char* find_byte(const char* first, const char* last, char byte) {
  return static_cast<const char*>(std::memchr(first, byte, static_cast<std::size_t>(last - first)));
}

// A word with its bytes in the other order; its own inverse.
constexpr std::uint64_t reversed_bytes(std::uint64_t bytes) {
  bytes = ((bytes & 0x00FF00FF00FF00FF) << 8U) | ((bytes >> 8U) & 0x00FF00FF00FF00FF);
  bytes = ((bytes & 0x0000FFFF0000FFFF) << 16U) | ((bytes >> 16U) & 0x0000FFFF0000FFFF);
  return (bytes << 32U) | (bytes >> 32U);
}

// A word as loaded, with its bytes in memory order from the lowest bits up; its own inverse.
// Every word below is held so: "down" is toward the first byte, whatever the CPU's order.
constexpr std::uint64_t in_memory_order(std::uint64_t bytes) {
  return std::endian::native == std::endian::big ? reversed_bytes(bytes) : bytes;
}

// The eight bytes at `from`, the first in the lowest bits.
std::uint64_t load_word(const char* from) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, from, word);
  return in_memory_order(bytes);
}

// Stores `bytes` at `to`, the lowest bits first, as load_word reads them.
void store_word(char* to, std::uint64_t bytes) {
  bytes = in_memory_order(bytes);
  std::memcpy(to, &bytes, word);
}

// The high bit of each byte of `bytes` that is `byte`, and no other bit. Adding 0x7F to the
// low seven bits of each byte sets its high bit where they are not all zero, and never
// carries into the next byte, so that a byte above a match is never marked too.
constexpr std::uint64_t equal_bytes(std::uint64_t bytes, char byte) {
  const std::uint64_t differs = bytes ^ (ones * static_cast<unsigned char>(byte));
  const std::uint64_t nonzero = ((differs & low_bits) + low_bits) | differs;
  return ~nonzero & ~low_bits;
}

// The high bit of each byte of `bytes` that is `byte`, and perhaps of bytes above one that
// is: subtracting 1 from each byte borrows from the next byte at a zero one, which marks a
// next byte of 1 too (CR then 0x0C, LF then 0x0B), and so on. Fewer instructions than
// equal_bytes, and exact where it marks at most one byte, for a byte below every match is
// never marked: no mark means no match, and one mark means that match alone. For a `byte`
// below 0x80, as CR and LF are, the high bits of ~differs are those of ~bytes, which saves
// the loop a register for a constant.
constexpr std::uint64_t candidate_bytes(std::uint64_t bytes, char byte) {
  const std::uint64_t differs = bytes ^ (ones * static_cast<unsigned char>(byte));
  return (differs - ones) & ~bytes & ~low_bits;
}

// Whether `marks` marks more than one byte.
constexpr bool more_than_one(std::uint64_t marks) {
  return (marks & (marks - 1)) != 0;
}

// All ones in the byte `marks` marks and those above it, where it marks at most one byte;
// none where it marks none.
constexpr std::uint64_t from_mark(std::uint64_t marks) {
  return 0 - (marks >> 7U);
}

// 1 where from_mark found a mark, else 0: its top bit.
constexpr std::size_t any_mark(std::uint64_t from) {
  return static_cast<std::size_t>(from >> 63U);
}

// The marks of a word as eight bits, bit i for byte i: a multiply gathers the top bit of each
// byte into the top byte, none of its partial products overlapping another.
unsigned mark_bits(std::uint64_t marks) {
  return static_cast<unsigned>(((marks >> 7U) * 0x0102040810204080U) >> 56U);
}

// Where a rule has got to in its input and its output.
struct progress {
  const char* in;
  char* out;
};

// The first eight bytes of a word with at most one LF, `lfs` marking it, with a CR before
// it: the bytes from the LF on (`moving`) move up one place, the last out of the word, and a
// CR goes into the place the LF leaves. Both come of one product: x times 0xFF is x one byte
// up less x, and cr_over_255 times 0xFF is '\r' modulo 2^64, where all this is worked out, so
// that the LF's place times cr_over_255, added to `moving`, brings the CR. With no LF, the
// word itself.
constexpr std::uint64_t add_cr_to_word(std::uint64_t bytes, std::uint64_t lfs) {
  constexpr std::uint64_t cr_over_255 = 0xF2F2F2F2F2F2F2F3;
  static_assert(cr_over_255 * 0xFF == '\r');
  const std::uint64_t moving = bytes & from_mark(lfs);
  return bytes + (moving + (lfs >> 7U) * cr_over_255) * 0xFF;
}

// Copies the word at `in` to `out` with a CR before each LF. A word with two, as a blank
// line or a short one brings, is stored three times, each a byte lower than the one before
// and right where that one is not: as it is two bytes on, with the CR of its second LF one
// byte on, and with both CRs at its place. A word with more goes without a branch on where
// they are: 16 CRs are stored first, and then each byte at its place, i plus the number of
// LFs up to it, so that the slot before each LF keeps its CR. Returns the end of the output.
[[gnu::noinline]] char* add_crs_to_word(const char* in, char* out) {
  constexpr std::array<char, word> crs{'\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r'};
  const std::uint64_t bytes = load_word(in);
  const std::uint64_t lfs = equal_bytes(bytes, '\n');
  const std::uint64_t first = lfs & (0 - lfs);
  const std::uint64_t second = lfs ^ first;
  if (!more_than_one(second)) {
    const std::uint64_t upper = add_cr_to_word(bytes, second);
    store_word(out + 2, bytes);
    store_word(out + 1, upper);
    store_word(out, add_cr_to_word(upper, first));
    return out + word + 1 + any_mark(from_mark(second));
  }
  std::memcpy(out, crs.data(), word);
  std::memcpy(out + word, crs.data(), word);
  const std::uint64_t lfs_up_to = (lfs >> 7U) * ones;  // byte i: the LFs of bytes 0 to i
  std::uint64_t places = 0x0706050403020100 + lfs_up_to;
  for (std::size_t byte = 0; byte < word; ++byte) {
    out[places & 0xFFU] = in[byte];
    places >>= 8U;
  }
  return out + word + (lfs_up_to >> 56U);
}

// Copies the word `at` bytes into the block at `in` with a CR before each LF, writing from
// `base + at` on, `base` being where the block's output would begin if no LF came before the
// word. A word with at most one LF is stored twice: one byte further on as it is, which
// leaves its last byte as the ninth, and then its first eight bytes with the CR; where it
// has no LF, the next word's stores overwrite that ninth byte. A word of LFs alone, as blank
// lines are, is stored as two words of CR LF pairs, and a word of other LFs goes to
// add_crs_to_word. Returns `base` moved on by the CRs added, so that each word's stores are
// at a fixed distance from it.
template <std::size_t at>
[[gnu::always_inline]] inline char* add_crs_to_word_at(const char* in, char* base) {
  const std::uint64_t bytes = load_word(in + at);
  const std::uint64_t lfs = candidate_bytes(bytes, '\n');
  if (more_than_one(lfs)) [[unlikely]] {
    if (bytes == ones * '\n') {
      constexpr std::uint64_t pairs = 0x0A0D0A0D0A0D0A0D;
      store_word(base + at, pairs);
      store_word(base + at + word, pairs);
      return base + word;
    }
    return add_crs_to_word(in + at, base + at) - at - word;
  }
  store_word(base + at + 1, bytes);
  store_word(base + at, add_cr_to_word(bytes, lfs));
  return base + any_mark(from_mark(lfs));
}

// Copies the block at `in` to `out` with a CR before each LF, word after word (a fold, so
// that every word's code is written out, without a loop). Returns the end of the output.
template <std::size_t... words>
[[gnu::always_inline]] inline char* add_crs_to_block(const char* in, char* out,
                                                     std::index_sequence<words...> /*unused*/) {
  ((out = add_crs_to_word_at<words * word>(in, out)), ...);
  return out + sizeof...(words) * word;
}

// Adds CRs a block at a time from `in` on, until a block holds no LF or less than a block
// is left. `out` never passes twice the bytes consumed, so the stores of a block, which
// reach at most 2 * block bytes past `out`, stay inside the output.
progress add_crs_by_words(const char* in, const char* end, char* out) {
  for (auto blocks = static_cast<std::size_t>(end - in) / block; blocks != 0; --blocks) {
    char* const next = add_crs_to_block(in, out, std::make_index_sequence<block_words>());
    const bool added = next != out + block;
    in += block;
    out = next;
    if (!added) {
      break;
    }
  }
  return {in, out};
}

// The bytes of a word with at most one CR, `crs` marking it, without it: those after it move
// down one place, taken from `next`, the word one byte further on. With no CR, the word
// itself.
constexpr std::uint64_t drop_cr_from_word(std::uint64_t bytes, std::uint64_t next,
                                          std::uint64_t crs) {
  return bytes ^ ((bytes ^ next) & from_mark(crs));
}

// How to gather the bytes of a word that a mask of eight bits keeps: the number kept, and
// three steps that move each kept byte down by 1, 2 and 4 bytes where the number of dropped
// bytes before it has that bit. At each step a byte either stays or moves into a place that
// no byte kept stays in, as the numbers dropped before the kept bytes never fall.
struct alignas(64) gather_steps {        // a cache line each, found by a shift
  std::array<std::uint64_t, 3> staying;  // at each step, the bytes that stay where they are
  std::array<std::uint64_t, 3> moved;    // and where the bytes that move land
  std::uint64_t kept;
};

constexpr std::array<gather_steps, 256> make_gather_table() {
  std::array<gather_steps, 256> table{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    std::array<unsigned, word> place{};
    std::array<unsigned, word> dropped_before{};
    unsigned dropped = 0;
    for (unsigned byte = 0; byte < word; ++byte) {
      place.at(byte) = byte;
      dropped_before.at(byte) = dropped;
      dropped += ((keep >> byte) & 1U) == 0 ? 1U : 0U;
    }
    for (unsigned step = 0; step < 3; ++step) {
      for (unsigned byte = 0; byte < word; ++byte) {
        if (((keep >> byte) & 1U) == 0) {
          continue;
        }
        const bool moves = ((dropped_before.at(byte) >> step) & 1U) != 0;
        place.at(byte) -= moves ? 1U << step : 0U;
        (moves ? table.at(keep).moved : table.at(keep).staying).at(step) |= std::uint64_t{0xFF}
                                                                            << (8 * place.at(byte));
      }
    }
    table.at(keep).kept = word - dropped;
  }
  return table;
}

// Drops the CRs of the word at `in`, writing from `out` on, which is at or before `in` or
// apart from it: the kept bytes are gathered in a register and stored as one word, by
// dropping the second CR and then the first where there are two, as a blank line or a short
// one brings, else by the gather table. Returns the end of the output.
[[gnu::noinline]] char* drop_crs_from_word(const char* in, char* out) {
  static constexpr std::array<gather_steps, 256> table = make_gather_table();
  std::uint64_t bytes = load_word(in);
  const std::uint64_t crs = equal_bytes(bytes, '\r');
  const std::uint64_t first = crs & (0 - crs);
  const std::uint64_t second = crs ^ first;
  if (!more_than_one(second)) {
    const std::uint64_t upper = drop_cr_from_word(bytes, bytes >> 8U, second);
    store_word(out, drop_cr_from_word(upper, upper >> 8U, first));
    return out + word - 1 - any_mark(from_mark(second));
  }
  const gather_steps& steps = table.at(mark_bits(~crs & ~low_bits));
  bytes = (bytes & steps.staying[0]) | ((bytes >> 8U) & steps.moved[0]);
  bytes = (bytes & steps.staying[1]) | ((bytes >> 16U) & steps.moved[1]);
  bytes = (bytes & steps.staying[2]) | ((bytes >> 32U) & steps.moved[2]);
  store_word(out, bytes);
  return out + steps.kept;
}

// Drops the CRs of the word `at` bytes into a block of `length` bytes at `in`, writing from
// `top - (length - at)` on, `top` being where the block's output would end if no CR came
// after the word (a pointer inside the output, where a pointer to its start less the CRs
// dropped could fall before the buffer). A word with at most one CR is stored with the bytes
// after it moved down; a word of CR LF pairs, as blank lines are, as its four LFs; a word of
// other CRs goes to drop_crs_from_word. Returns `top` less the CRs dropped, so that each
// word's store is at a fixed distance from it.
template <std::size_t at, std::size_t length>
[[gnu::always_inline]] inline char* drop_crs_from_word_at(const char* in, char* top) {
  constexpr std::size_t after = length - at;  // from the word's output to `top`
  const std::uint64_t bytes = load_word(in + at);
  const std::uint64_t crs = candidate_bytes(bytes, '\r');
  if (more_than_one(crs)) [[unlikely]] {
    if (bytes == 0x0A0D0A0D0A0D0A0D || bytes == 0x0D0A0D0A0D0A0D0A) {
      store_word(top - after, ones * '\n');
      return top - word / 2;
    }
    return drop_crs_from_word(in + at, top - after) + (after - word);
  }
  store_word(top - after, drop_cr_from_word(bytes, load_word(in + at + 1), crs));
  return top - any_mark(from_mark(crs));
}

// Drops the CRs of the block at `in`, writing from `out` on, word after word (a fold, so
// that every word's code is written out, without a loop). Returns the end of the output.
template <std::size_t... words>
[[gnu::always_inline]] inline char* drop_crs_from_block(const char* in, char* out,
                                                        std::index_sequence<words...> /*unused*/) {
  constexpr std::size_t length = sizeof...(words) * word;
  char* top = out + length;
  ((top = drop_crs_from_word_at<words * word, length>(in, top)), ...);
  return top;
}

// Drops CRs a block at a time from `in` on, until a block holds no CR or less than a block
// and the byte after it are left: each word's next word, one byte on, is loaded rather than
// shifted out of it, one instruction fewer. `out` never passes the bytes consumed, so each
// word stored there ends inside the word just read, or inside as many bytes of a separate
// output, and never reaches a byte not yet loaded.
progress drop_crs_by_words(const char* in, const char* end, char* out) {
  const auto left = static_cast<std::size_t>(end - in);
  for (auto blocks = left > block ? (left - 1) / block : 0; blocks != 0; --blocks) {
    char* const next = drop_crs_from_block(in, out, std::make_index_sequence<block_words>());
    const bool dropped = next != out + block;
    in += block;
    out = next;
    if (!dropped) {
      break;
    }
  }
  return {in, out};
}

// Copies the line [from, to) to `out` before its CR LF. A short line with at least 16 bytes
// of input after it, and so room for at least 30 bytes of output after its CR LF, is copied
// 16 bytes at a time; the up to 13 bytes it stores past the CR LF stay inside the output's
// room, where what follows overwrites them.
[[gnu::always_inline]] inline char* copy_line(const char* from, const char* to, const char* end,
                                              char* out) {
  const auto length = static_cast<std::size_t>(to - from);
  if (length > short_copy || end - to < 16) {
    return std::copy(from, to, out);
  }
  for (std::size_t copied = 0; copied < length; copied += 16) {
    std::memcpy(out + copied, from + copied, 16);
  }
  return out + length;
}

std::size_t to_lf_portable(const char* in, std::size_t size, char* out) {
  return static_cast<std::size_t>(to_lf_into(in, in + size, out) - out);
}

bool always_supported() {
  return true;
}

}  // namespace

std::size_t to_crlf_portable(const char* in, std::size_t size, char* out) {
  const char* const end = in + size;
  progress at{in, out};
  while (at.in != end) {
    const char* const newline = find_byte(at.in, end, '\n');
    if (newline == nullptr) {
      at.out = std::copy(at.in, end, at.out);
      break;
    }
    const bool close = newline - at.in < static_cast<std::ptrdiff_t>(dense_run);
    at.out = copy_line(at.in, newline, end, at.out);
    *at.out++ = '\r';
    *at.out++ = '\n';
    at.in = newline + 1;
    if (close) {
      at = add_crs_by_words(at.in, end, at.out);
    }
  }
  return static_cast<std::size_t>(at.out - out);
}

char* to_lf_into(const char* from, const char* end, char* out) {
  while (from != end) {
    const char* const found = find_byte(from, end, '\r');
    const char* const stop = found != nullptr ? found : end;
    const auto length = static_cast<std::size_t>(stop - from);
    if (out != from) {  // untouched until the first CR
      std::memmove(out, from, length);
    }
    out += length;
    if (found == nullptr) {
      break;
    }
    from = found + 1;
    if (length < dense_run) {
      const progress dense = drop_crs_by_words(from, end, out);
      from = dense.in;
      out = dense.out;
    }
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
