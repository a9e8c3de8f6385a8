// The portable byte rules. All that other architectures than x86-64 get, and how the vector
// kernels finish a block.

#include "byte_rules_impl.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace eolconv::internal {

namespace {

// Each rule switches between two ways of working by the runs it meets. Where line ends
// lie far apart, memchr finds the next one and the run before it is copied whole, at the
// speed of the C library's vector code. Where they lie close together, a call per line
// end would cost more than the bytes between, so the rule goes through the text eight
// bytes at a time: a word without a line end is copied as it is, and one with a line end
// is converted without a branch on where they stand. Dropping CRs gathers the kept bytes in
// a register, by shifts and masks from a table indexed by which bytes are CRs, and stores
// one word; adding CRs stores each byte at its place after a word of CRs, or, where one or
// two LFs lie in 16 bytes, stores the rest of the block again one byte further on after
// each LF's CR. Dropping CRs, a run of fewer than cr_free bytes found by memchr sends the
// rule to the words, and a run of cr_free bytes without a CR sends it back. Adding CRs, whose
// words cost more than a search on lines of ordinary length, a line of fewer than
// short_line bytes sends it to the words, and a run of lf_free bytes without an LF back;
// there a short line is copied 16 bytes at a time, past its end, rather than by a call.
constexpr std::size_t word = 8;
constexpr std::size_t block = 2 * word;
constexpr std::size_t cr_free = 64;
constexpr std::size_t short_line = 16;
constexpr std::size_t lf_free = 32;
constexpr std::size_t short_copy = 64;
constexpr std::uint64_t ones = 0x0101010101010101;

const char* find_byte(const char* first, const char* last, char byte) {
  return static_cast<const char*>(std::memchr(first, byte, static_cast<std::size_t>(last - first)));
}

std::uint64_t load_word(const char* from) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, from, word);
  return bytes;
}

void store_word(char* to, std::uint64_t bytes) {
  std::memcpy(to, &bytes, word);
}

// The high bit of each byte of `bytes` that is `byte`, and no other bit, each at its byte.
std::uint64_t equal_bytes(std::uint64_t bytes, char byte) {
  constexpr std::uint64_t low_bits = ones * 0x7F;
  const std::uint64_t differs = bytes ^ (ones * static_cast<unsigned char>(byte));
  const std::uint64_t nonzero = ((differs & low_bits) + low_bits) | differs;
  return ~nonzero & ~low_bits;
}

// A word as loaded, with its bytes in memory order from the lowest bits up; its own inverse.
std::uint64_t in_memory_order(std::uint64_t bytes) {
  if constexpr (std::endian::native == std::endian::big) {
    return __builtin_bswap64(bytes);
  }
  return bytes;
}

// The high bit of each byte of `bytes` that is `byte`, and no other bit, in the order of
// the bytes in memory from the lowest bit up.
std::uint64_t marked_bytes(std::uint64_t bytes, char byte) {
  return in_memory_order(equal_bytes(bytes, byte));
}

// The marks of a word as eight bits, bit i for byte i: a multiply gathers the top bit of each
// byte into the top byte, none of its partial products overlapping another.
unsigned mark_bits(std::uint64_t marks) {
  return static_cast<unsigned>(((marks >> 7U) * 0x0102040810204080U) >> 56U);
}

// The index in memory order of the first byte `marks` marks.
unsigned first_marked_byte(std::uint64_t marks) {
  return static_cast<unsigned>(std::countr_zero(marks)) / 8;
}

// Where a rule has got to in its input and its output.
struct progress {
  const char* in;
  char* out;
};

// Whether `marks` marks more than two bytes.
bool more_than_two(std::uint64_t marks) {
  const std::uint64_t but_first = marks & (marks - 1);
  return (but_first & (but_first - 1)) != 0;
}

// Copies the word at `in` to `out` with a CR before each LF, without a branch on where they
// are: 16 CRs are stored first, and then each byte at its place, i plus the number of LFs up
// to it, so that the slot before each LF keeps its CR. A word of LFs alone, as blank lines
// are, is stored as two words of CR LF pairs. Returns the end of the output.
[[gnu::always_inline]] inline char* add_crs_to_word(const char* in, char* out) {
  constexpr std::array<char, word> crs{'\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r'};
  constexpr std::array<char, word> pairs{'\r', '\n', '\r', '\n', '\r', '\n', '\r', '\n'};
  const std::uint64_t lfs = marked_bytes(load_word(in), '\n');
  if (lfs == ones * 0x80) {
    std::memcpy(out, pairs.data(), word);
    std::memcpy(out + word, pairs.data(), word);
    return out + 2 * word;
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

// Copies the block at `in` to `out` with a CR before each LF, a word at a time.
char* add_crs_to_block(const char* in, char* out) {
  return add_crs_to_word(in + word, add_crs_to_word(in, out));
}

// The marks of the LFs of the two words of a block, its low word's at the high bit of each
// byte and its high word's one bit lower, so that either can be counted in one.
struct block_lfs {
  std::uint64_t low;
  std::uint64_t high;
  [[nodiscard]] std::uint64_t both() const { return low | high >> 1U; }
};

block_lfs lfs_of_block(const char* in) {
  return {marked_bytes(load_word(in), '\n'), marked_bytes(load_word(in + word), '\n')};
}

// Adds CRs byte by byte to the blocks from `in` on that hold more than two LFs each, while
// more than a block is left.
progress add_crs_to_dense_blocks(const char* in, const char* end, char* out) {
  while (end - in >= static_cast<std::ptrdiff_t>(2 * block) &&
         more_than_two(lfs_of_block(in).both())) {
    out = add_crs_to_block(in, out);
    in += block;
  }
  return {in, out};
}

// Adds CRs a block at a time from `in` on, until a run of lf_free bytes holds no LF
// or less than two blocks are left. A block is stored whole, and then each of its LFs (up to
// two) gets its CR, and the rest of the block is stored again one byte further on; blocks
// with more LFs go byte by byte. `out` never passes twice the bytes consumed, so the stores
// of a block, which reach at most 26 bytes past `out`, stay inside the output.
progress add_crs_by_blocks(const char* in, const char* end, char* out) {
  std::size_t free_run = 0;
  while (end - in >= static_cast<std::ptrdiff_t>(2 * block) && free_run < lf_free) {
    block_lfs lfs = lfs_of_block(in);
    std::memcpy(out, in, block);
    if ((lfs.low | lfs.high) == 0) {
      free_run += block;
      out += block;
      in += block;
      continue;
    }
    free_run = 0;
    if (more_than_two(lfs.both())) {
      const progress dense = add_crs_to_dense_blocks(in, end, out);
      in = dense.in;
      out = dense.out;
      continue;
    }
    for (; lfs.low != 0; lfs.low &= lfs.low - 1) {
      const unsigned at = first_marked_byte(lfs.low);
      out[at] = '\r';
      store_word(out + at + 1, load_word(in + at));
      store_word(out + at + 1 + word, load_word(in + at + word));
      ++out;
    }
    for (; lfs.high != 0; lfs.high &= lfs.high - 1) {
      const unsigned at = word + first_marked_byte(lfs.high);
      out[at] = '\r';
      store_word(out + at + 1, load_word(in + at));
      ++out;
    }
    out += block;
    in += block;
  }
  return {in, out};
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
// apart from it: the kept bytes are gathered in a register and stored as one word. Returns
// the end of the output.
[[gnu::always_inline]] inline char* drop_crs_from_word(const char* in, char* out) {
  static constexpr std::array<gather_steps, 256> table = make_gather_table();
  std::uint64_t bytes = in_memory_order(load_word(in));
  const gather_steps& steps = table.at(mark_bits(~equal_bytes(bytes, '\r') & ~(ones * 0x7F)));
  bytes = (bytes & steps.staying[0]) | ((bytes >> 8U) & steps.moved[0]);
  bytes = (bytes & steps.staying[1]) | ((bytes >> 16U) & steps.moved[1]);
  bytes = (bytes & steps.staying[2]) | ((bytes >> 32U) & steps.moved[2]);
  store_word(out, in_memory_order(bytes));
  return out + steps.kept;
}

// Drops the CRs of the block at `in`, writing from `out` on, which is at or before `in` or
// apart from it: each word is stored at or before where it was read.
char* drop_crs_from_block(const char* in, char* out) {
  return drop_crs_from_word(in + word, drop_crs_from_word(in, out));
}

// Drops CRs a block at a time from `in` on, until a run of cr_free bytes holds no CR
// or less than a block is left. `out` never passes the bytes consumed, so a block stored
// there ends inside the block just read, or inside as many bytes of a separate output.
progress drop_crs_by_blocks(const char* in, const char* end, char* out) {
  std::size_t free_run = 0;
  while (end - in >= static_cast<std::ptrdiff_t>(block) && free_run < cr_free) {
    const std::uint64_t low = load_word(in);
    const std::uint64_t high = load_word(in + word);
    if ((marked_bytes(low, '\r') | marked_bytes(high, '\r')) == 0) {
      store_word(out, low);
      store_word(out + word, high);
      out += block;
      free_run += block;
    } else {
      out = drop_crs_from_block(in, out);
      free_run = 0;
    }
    in += block;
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
    const bool close = newline - at.in < static_cast<std::ptrdiff_t>(short_line);
    at.out = copy_line(at.in, newline, end, at.out);
    *at.out++ = '\r';
    *at.out++ = '\n';
    at.in = newline + 1;
    if (close) {
      at = add_crs_by_blocks(at.in, end, at.out);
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
    if (length < cr_free) {
      const progress dense = drop_crs_by_blocks(from, end, out);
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
