// The AVX2 kernel: 32-byte groups with at most two line ends by blends and overlapping
// stores, any other by shuffle tables, 16 bytes at a time.

#if defined(__x86_64__)

#include "byte_rules_impl.h"

#include <immintrin.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace eolconv::internal {

namespace {

constexpr char lf = '\n';
constexpr char cr = '\r';

// The kernel works on whole vectors and leaves the last partial one to the portable code.
// Every store lies inside the bytes the contract gives the rule:
//  - dropping CRs in place, the write position never passes the read position, so a
//    vector stored at it ends within the vector just loaded, and the loads a byte or two
//    further on read bytes no store has reached;
//  - adding CRs, n input bytes have room for 2n output bytes, the output of the bytes
//    consumed stands at most twice as far, and the stores of 64 bytes (or of a group of
//    32) reach at most 98 bytes past their output (67 for a group), only where 96 bytes of
//    input from them on (65) are left, whose room covers them.

// Both rules test a block at a time for a line end, a branch that long lines nearly always
// pass, and copy a block without one whole: adding CRs, 128 bytes from wherever the input
// starts; dropping CRs, 128 aligned bytes, after looking for the first CR with the C
// library's search, touching nothing before it.
//
// Prose and code have a line end every 40 bytes or so: nearly every 32-byte group holds at
// most two (98% of the benchmark's word lines, 97% of compare_with_cat.sh's text), and
// nearly every 64 bytes at most three (97% of word lines). Such a group, or such 64 bytes
// adding CRs, go without a table indexed by a mask and without a branch on how many line
// ends they hold: dropping CRs, a group's bytes come from loads of the input a byte or two
// further on, blended from each CR's lane on with a mask that is a window on one small
// table; adding CRs, the bytes are stored as they are, and again from each LF on a byte or
// more further on, the stores overlapping. Any other goes by the shuffle tables, on a branch
// that ordinary text rarely takes. What limits the kernel there is that branch: on text the
// CPU has not seen before it mispredicts for nearly every such group, and each costs about
// as much as ten groups without one, so that text of short and uneven lines gains less than
// text of even ones. Each block is loaded and tested a block ahead, so that the branches on
// it need not wait for its loads and a misprediction loses less work. A block whose first
// group (first 64 bytes, adding CRs) holds more line ends goes by the shuffle tables whole:
// text of many line ends then takes one predictable branch a block.
//
// The benchmark converts the same block again and again, so that the CPU learns its
// branches: a form with more of them (a branch for groups without a line end, say) measures
// faster there than it runs on a file. Forms are compared on fresh text too.

// BMI1's bit instructions, which the compiler uses where they help, and popcnt are features
// of their own, neither implied by AVX2.
#define AVX2_NEEDS(first, then) first(avx2) then(bmi) then(popcnt)
#define AVX2_TARGET BYTE_RULES_TARGET(AVX2_NEEDS)

[[AVX2_TARGET]] unsigned count_bits(unsigned bits) {
  return static_cast<unsigned>(std::popcount(bits));
}

[[AVX2_TARGET]] __m128i load_16(const void* from) {
  return _mm_loadu_si128(static_cast<const __m128i*>(from));
}

[[AVX2_TARGET]] __m256i load_32(const void* from) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(from));
}

[[AVX2_TARGET]] void store_32(void* to, __m256i bytes) {
  _mm256_storeu_si256(static_cast<__m256i*>(to), bytes);
}

// A mask of where `byte` stands in the 32 bytes of `bytes`, bit i for byte i.
[[AVX2_TARGET]] std::uint32_t find_in_32(__m256i bytes, char byte) {
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(byte))));
}

// A mask of the lanes from `lane` - `back` on (`lane` from `back` to 32, or 64) of a
// 32-byte vector, none from 32 on: a window on a table of zero bytes and then set ones,
// placed so that the window never crosses a cache line, which would make it two loads. The
// empty asm keeps the mask a register, which GCC otherwise turns, in a blend, into a compare
// and a blend.
template <std::size_t back>
[[AVX2_TARGET, gnu::always_inline]] inline __m256i lanes_from(std::size_t lane) {
  alignas(64) static constexpr std::array<std::uint8_t, 128> steps = [] {
    std::array<std::uint8_t, 128> table{};
    for (std::size_t i = 96 - back; i < table.size(); ++i) {
      table.at(i) = 0xFF;
    }
    return table;
  }();
  __m256i mask = load_32(steps.data() + 96 - lane);
  asm("" : "+x"(mask));
  return mask;
}

// `marks` without its first mark.
[[AVX2_TARGET]] std::uint64_t but_first(std::uint64_t marks) {
  return marks & (marks - 1);
}

// Where the first mark of `marks` stands, 64 where there is none.
[[AVX2_TARGET]] std::size_t first_of(std::uint64_t marks) {
  return _tzcnt_u64(marks);
}

// Whether `marks` marks more than two bytes.
[[AVX2_TARGET]] bool more_than_two(std::uint32_t marks) {
  return count_bits(marks) > 2;
}

// Adding CRs spreads every 16-byte group of a 32-byte group with more than two LFs, or of the
// last 65 bytes, with one shuffle of the group repeated in both 128-bit lanes. Each lane of control
// names an input byte or has its high bit set for a CR, which a blend puts in; the 32 bytes are
// stored whole and the output advances by 16 plus the number of LFs. A group with at most one LF,
// as most groups of short lines are, takes its control from a small table indexed by where the LF
// stands. Any other takes the low half's entry in one table OR'd with a window on the high half's
// entry in another, the window moved back by the number of LFs in the low half so that the high
// half's bytes follow the low half's. Taking every group the second way, without the branch,
// measured slower on short and ordinary lines, though the branch is mispredicted where a group
// holds two LFs.

// For each position of a group's one LF (16 for none), the control that puts a CR before
// it: lanes before the LF name their own byte, the LF's lane is the CR, and the lanes after
// it name the byte before them. Lanes past the group's output are CRs too.
constexpr std::size_t add_one_entry = 32;
constexpr std::array<std::uint8_t, 17 * add_one_entry> make_add_one_table() {
  std::array<std::uint8_t, 17 * add_one_entry> table{};
  for (unsigned found = 0; found <= 16; ++found) {
    for (unsigned lane = 0; lane < add_one_entry; ++lane) {
      const unsigned from = lane < found ? lane : lane - 1;
      table.at(found * add_one_entry + lane) =
          static_cast<std::uint8_t>(lane == found || from >= 16 ? 0x80 : from);
    }
  }
  return table;
}

// For each 8-bit mask of the LFs of eight bytes, `first` to `first` + 7 of a group, the
// control that spreads them over 8 + popcount lanes from `lead` lanes into an entry of
// `entry` lanes, zero elsewhere; `slack` more zero bytes after the last entry.
template <std::size_t entry, std::size_t lead, unsigned first, std::size_t slack>
constexpr std::array<std::uint8_t, 256 * entry + slack> make_spread_table() {
  std::array<std::uint8_t, 256 * entry + slack> table{};
  for (unsigned lfs = 0; lfs < 256; ++lfs) {
    std::size_t lane = lfs * entry + lead;
    for (unsigned byte = 0; byte < 8; ++byte) {
      if (((lfs >> byte) & 1U) != 0) {
        table.at(lane++) = 0x80;
      }
      table.at(lane++) = static_cast<std::uint8_t>(first + byte);
    }
  }
  return table;
}

// A group's low half: its entry's lanes after its bytes are zero, for the high half's to be
// OR'd in. Its high half: 16 zero lanes and then the control for bytes 8 to 15, with eight
// zero bytes after the last entry, so that a 32-byte window starting up to 8 bytes into it
// stays inside.
constexpr std::size_t spread_low_entry = 16;
constexpr std::size_t spread_high_entry = 32;

// The control that spreads a 16-byte group whose halves' LFs are marked by `low` and `high`
// (8 bits each): the low half's entry OR'd with the high half's, moved by the low half's
// number of LFs.
[[AVX2_TARGET, gnu::always_inline]] inline __m256i spread_control(unsigned low, unsigned high) {
  alignas(64) static constexpr auto low_table = make_spread_table<spread_low_entry, 0, 0, 0>();
  alignas(64) static constexpr auto high_table = make_spread_table<spread_high_entry, 16, 8, 8>();
  const std::ptrdiff_t window =
      static_cast<std::ptrdiff_t>(high * spread_high_entry) - count_bits(low);
  const __m256i low_control = _mm256_zextsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(low_table.data() + low * spread_low_entry)));
  const __m256i high_control =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high_table.data() + 8 + window));
  return _mm256_or_si256(low_control, high_control);
}

// The control that spreads a 16-byte group whose LFs `lfs` marks (16 bits).
[[AVX2_TARGET, gnu::always_inline]] inline __m256i group_control(unsigned lfs) {
  alignas(64) static constexpr std::array<std::uint8_t, 17 * add_one_entry> add_one =
      make_add_one_table();
  if ((lfs & (lfs - 1)) == 0) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(
        add_one.data() + add_one_entry * _tzcnt_u32(lfs | 0x10000U)));
  }
  return spread_control(lfs & 0xFFU, lfs >> 8U);
}

// Stores the 16 bytes at `in` at `out` by `control`, as 32 bytes of which the first 16 plus
// the group's number of LFs are its output.
[[AVX2_TARGET, gnu::always_inline]] inline void spread_16(char* out, const char* in,
                                                          __m256i control) {
  const __m256i bytes = _mm256_broadcastsi128_si256(load_16(in));
  const __m256i spread =
      _mm256_blendv_epi8(_mm256_shuffle_epi8(bytes, control), _mm256_set1_epi8(cr), control);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), spread);
}

// Stores the 32 bytes at `in` at `out`, a CR before each LF that `lfs` marks. Returns the
// number of bytes of output, 32 plus the number of LFs.
[[AVX2_TARGET, gnu::always_inline]] inline std::size_t spread_32(char* out, const char* in,
                                                                 std::uint32_t lfs) {
  const unsigned first = lfs & 0xFFFFU;
  const unsigned second = lfs >> 16U;
  spread_16(out, in, group_control(first));
  spread_16(out + 16 + count_bits(first), in + 16, group_control(second));
  return 32 + count_bits(lfs);
}

// Stores the 32 bytes `bytes` read at `in` at `out` with a CR before each of the at most two
// LFs that `lfs` marks, without a branch on how many there are, as three overlapping
// stores and two of a CR: the group as it is; a CR in the first LF's lane and the input
// from that LF on after it; and a CR in the lane after the second LF's and the input from
// that LF on after it. Where there is no second LF (or no LF), the stores it gives land past
// the group's output, which the next group's stores overwrite. Reads up to 65 bytes from
// `in`, and writes up to 67 from `out`. Returns the number of bytes of output.
[[AVX2_TARGET, gnu::always_inline]] inline std::size_t add_few_crs_32(char* out, const char* in,
                                                                      __m256i bytes,
                                                                      std::uint32_t lfs) {
  // Two marks past the group, so that a missing first LF stands at 32 and a missing second
  // at 32 or 33, never further.
  const std::uint64_t marks = lfs | std::uint64_t{3} << 32U;
  const std::size_t first = first_of(marks);
  const std::size_t second = first_of(but_first(marks));
  store_32(out, bytes);
  out[first] = cr;
  store_32(out + first + 1, load_32(in + first));
  out[second + 1] = cr;
  store_32(out + second + 2, load_32(in + second));
  return 32 + count_bits(lfs);
}

// Adds the CRs of the 32 bytes `bytes` read at `in`, whose LFs `lfs` marks, from `out` on;
// reads up to 65 bytes from `in`. Returns the number of bytes of output.
[[AVX2_TARGET, gnu::always_inline]] inline std::size_t add_crs_32(char* out, const char* in,
                                                                  __m256i bytes,
                                                                  std::uint32_t lfs) {
  if (more_than_two(lfs)) [[unlikely]] {
    return spread_32(out, in, lfs);
  }
  return add_few_crs_32(out, in, bytes, lfs);
}

// Where the LFs of 64 bytes stand, bit i for byte i.
using marks_64 = std::uint64_t;

[[AVX2_TARGET]] marks_64 marks_of_64(std::uint32_t low, std::uint32_t high) {
  return low | marks_64{high} << 32U;
}

// Whether `marks` marks more than three bytes.
[[AVX2_TARGET]] bool more_than_three(marks_64 marks) {
  return std::popcount(marks) > 3;
}

// Stores the 64 bytes `low` and `high` read at `in` at `out` with a CR before each of the at
// most three LFs that `lfs` marks, without a branch on how many there are, as five
// overlapping stores and one of a CR: each half as it is, the high half after the LFs of the
// low one and of its own first byte; a CR in the first LF's lane and the input from that LF
// on after it; and for the second and the third LF, from where its CR goes on, the input
// from the byte before it on, loaded a byte early, its first byte made a CR. A store of 32
// bytes measured about a cycle on a Zen 5, more than the rest of the work on its bytes, so
// 64 bytes with up to three LFs take five where two groups of 32 with up to two each took
// six. Where there are fewer LFs, the stores the missing ones give land past the output,
// which the next stores overwrite. Reads up to 96 bytes from `in`, and writes up to 98 from
// `out`. Returns the number of bytes of output.
[[AVX2_TARGET, gnu::always_inline]] inline std::size_t add_few_crs_64(char* out, const char* in,
                                                                      __m256i low, __m256i high,
                                                                      marks_64 lfs) {
  const __m256i first_lane = _mm256_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i crs = _mm256_set1_epi8(cr);
  // A missing LF stands at 64.
  const std::size_t first = first_of(lfs);
  const std::size_t second = first_of(but_first(lfs));
  const std::size_t third = first_of(but_first(but_first(lfs)));
  store_32(out, low);
  // Where the high half's first byte is an LF and the last one, no later store covers the
  // half's last byte: this one does, moved past that LF's CR too.
  store_32(out + 32 + static_cast<std::size_t>(std::popcount(lfs << 31U)), high);
  out[first] = cr;
  store_32(out + first + 1, load_32(in + first));
  store_32(out + second + 1, _mm256_blendv_epi8(load_32(in + second - 1), crs, first_lane));
  store_32(out + third + 2, _mm256_blendv_epi8(load_32(in + third - 1), crs, first_lane));
  return 64 + static_cast<std::size_t>(std::popcount(lfs));
}

// Adds the CRs of the 64 bytes `low` and `high` read at `in`, whose LFs `lfs` marks, from
// `out` on; reads up to 96 bytes from `in`. Returns the number of bytes of output.
[[AVX2_TARGET, gnu::always_inline]] inline std::size_t add_crs_64(char* out, const char* in,
                                                                  __m256i low, __m256i high,
                                                                  marks_64 lfs) {
  if (more_than_three(lfs)) [[unlikely]] {
    const std::size_t done = spread_32(out, in, static_cast<std::uint32_t>(lfs));
    return done + spread_32(out + done, in + 32, static_cast<std::uint32_t>(lfs >> 32U));
  }
  return add_few_crs_64(out, in, low, high, lfs);
}

// 128 bytes in four vectors, the unit dropping CRs tests for a CR and copies whole where
// there is none.
struct block_128 {
  __m256i a, b, c, d;
};

// Loads the 128 bytes at `from`, which is 32-byte aligned.
[[AVX2_TARGET]] block_128 load_block_128(const char* from) {
  const auto* const vectors = reinterpret_cast<const __m256i*>(from);
  return {_mm256_load_si256(vectors), _mm256_load_si256(vectors + 1),
          _mm256_load_si256(vectors + 2), _mm256_load_si256(vectors + 3)};
}

[[AVX2_TARGET]] void store_block_128(char* to, const block_128& block) {
  auto* const vectors = reinterpret_cast<__m256i*>(to);
  _mm256_storeu_si256(vectors, block.a);
  _mm256_storeu_si256(vectors + 1, block.b);
  _mm256_storeu_si256(vectors + 2, block.c);
  _mm256_storeu_si256(vectors + 3, block.d);
}

// 128 bytes and where their LFs are, a mask for each 32.
struct marked_128 {
  block_128 bytes;
  std::uint32_t lfs_a, lfs_b, lfs_c, lfs_d;
};

[[AVX2_TARGET, gnu::always_inline]] inline marked_128 mark_lfs_128(const char* from) {
  const block_128 bytes = {load_32(from), load_32(from + 32), load_32(from + 64),
                           load_32(from + 96)};
  return {bytes, find_in_32(bytes.a, lf), find_in_32(bytes.b, lf), find_in_32(bytes.c, lf),
          find_in_32(bytes.d, lf)};
}

// Adds the CRs of `block`, read at `in`, from `out` on; reads up to 160 bytes from `in`.
// Returns the end of the output.
[[AVX2_TARGET, gnu::always_inline]] inline char* add_crs_128(char* out, const char* in,
                                                             const marked_128& block) {
  const block_128& bytes = block.bytes;
  if ((block.lfs_a | block.lfs_b | block.lfs_c | block.lfs_d) == 0) {
    store_block_128(out, bytes);
    return out + 128;
  }
  const marks_64 first = marks_of_64(block.lfs_a, block.lfs_b);
  // A block whose first 64 bytes hold more than three LFs is spread whole, as to_lf_avx2
  // does.
  if (more_than_three(first)) [[unlikely]] {
    out += spread_32(out, in, block.lfs_a);
    out += spread_32(out, in + 32, block.lfs_b);
    out += spread_32(out, in + 64, block.lfs_c);
    return out + spread_32(out, in + 96, block.lfs_d);
  }
  out += add_few_crs_64(out, in, bytes.a, bytes.b, first);
  return out + add_crs_64(out, in + 64, bytes.c, bytes.d, marks_of_64(block.lfs_c, block.lfs_d));
}

// A 128-byte block without an LF, as long lines nearly always are, is copied whole; any
// other goes 64 bytes at a time, each half's few-LF stores reading up to 32 bytes past it.
// Blocks of 64 bytes were copied whole more often, on a branch that text of ordinary lines
// mispredicts where the CPU has not seen it: about a fifth slower on fresh word lines. Each
// block is loaded and marked a block ahead, as in to_lf_avx2. The loads are unaligned:
// bringing the input to a vector boundary first measured slower.
[[AVX2_TARGET]] std::size_t to_crlf_avx2(const char* in, std::size_t size, char* const start) {
  constexpr std::size_t group = 32;
  constexpr std::size_t block = 128;
  char* out = start;
  std::size_t at = 0;
  // The next block's loads reach as far as the current one's last group's few-LF stores
  // read, and further.
  if (2 * block <= size) {
    const char* from = in;
    const char* const last = in + size - 2 * block;
    marked_128 next = mark_lfs_128(from);
    for (; from <= last; from += block) {
      const marked_128 current = next;
      next = mark_lfs_128(from + block);
      out = add_crs_128(out, from, current);
    }
    at = static_cast<std::size_t>(from - in);
  }
  // A group's few-LF stores read a byte past the next group.
  for (; at + 2 * group + 1 <= size; at += group) {
    const __m256i bytes = load_32(in + at);
    out += add_crs_32(out, in + at, bytes, find_in_32(bytes, lf));
  }
  for (; at + 16 <= size; at += 16) {
    const auto group_lfs = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(load_16(in + at), _mm_set1_epi8(lf))));
    spread_16(out, in + at, group_control(group_lfs));
    out += 16 + count_bits(group_lfs);
  }
  return static_cast<std::size_t>(out - start) + to_crlf_portable(in + at, size - at, out);
}

// Dropping CRs gathers the bytes a 16-byte group keeps with one shuffle, whatever it holds,
// where its 32-byte group holds more than two CRs and in the last bytes: the control is the low
// half's entry in one table OR'd with a window on the high half's entry in another, the window
// moved by the number of bytes the low half keeps. The 16 bytes are stored whole and the output
// advances by the number kept.

// For each 8-bit mask of eight bytes of a group to keep, `first` to `first` + 7, their
// indexes in order from `lead` lanes into an entry of `entry` lanes, zero elsewhere;
// `slack` more zero bytes after the last entry.
template <std::size_t entry, std::size_t lead, unsigned first, std::size_t slack>
constexpr std::array<std::uint8_t, 256 * entry + slack> make_gather_table() {
  std::array<std::uint8_t, 256 * entry + slack> table{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    std::size_t lane = keep * entry + lead;
    for (unsigned byte = 0; byte < 8; ++byte) {
      if (((keep >> byte) & 1U) != 0) {
        table.at(lane++) = static_cast<std::uint8_t>(first + byte);
      }
    }
  }
  return table;
}

// A group's low half: its entry's lanes after its indexes are zero, for the high half's to
// be OR'd in. Its high half: 8 zero lanes and then the indexes of bytes 8 to 15, with eight
// zero bytes after the last entry, so that a 16-byte window starting up to 8 bytes into it
// stays inside.
constexpr std::size_t gather_low_entry = 8;
constexpr std::size_t gather_high_entry = 16;

// The control that gathers the bytes of a 16-byte group whose halves' bytes to keep are
// marked by `low` and `high` (8 bits each).
[[AVX2_TARGET, gnu::always_inline]] inline __m128i gather_control(unsigned low, unsigned high) {
  alignas(64) static constexpr auto low_table = make_gather_table<gather_low_entry, 0, 0, 0>();
  alignas(64) static constexpr auto high_table = make_gather_table<gather_high_entry, 8, 8, 8>();
  const std::ptrdiff_t window =
      static_cast<std::ptrdiff_t>(high * gather_high_entry) - count_bits(low);
  const __m128i low_control =
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(low_table.data() + low * gather_low_entry));
  const __m128i high_control =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high_table.data() + 8 + window));
  return _mm_or_si128(low_control, high_control);
}

// Stores the bytes of the 16 at `in` that `keep` marks (16 bits) at `out`, as 16 bytes of
// which the first popcount(keep) are the output.
[[AVX2_TARGET, gnu::always_inline]] inline void gather_16(char* out, const char* in,
                                                          unsigned keep) {
  const __m128i kept = _mm_shuffle_epi8(load_16(in), gather_control(keep & 0xFFU, keep >> 8U));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), kept);
}

// Stores the 32 bytes at `in` at `out` without the CRs that `crs` marks. Returns the number
// of bytes of output.
[[AVX2_TARGET, gnu::always_inline]] inline std::size_t gather_32(char* out, const char* in,
                                                                 std::uint32_t crs) {
  const std::uint32_t keep = ~crs;
  gather_16(out, in, keep & 0xFFFFU);
  gather_16(out + count_bits(keep & 0xFFFFU), in + 16, keep >> 16U);
  return count_bits(keep);
}

// Stores the 32 bytes `bytes` read at `in` at `out` without the at most two CRs that `crs`
// marks, in one store and without a branch on how many there are: from the first CR on,
// each lane takes the input one byte further on, and from the lane before the second CR on,
// two bytes further on. Reads up to 34 bytes from `in`, and writes 32 from `out`, which is at
// or before `in`, or apart. Returns the number of CRs.
[[AVX2_TARGET, gnu::always_inline]] inline std::size_t drop_two_crs_32(char* out, const char* in,
                                                                       __m256i bytes,
                                                                       std::uint32_t crs) {
  // 64 where there is no first or no second CR.
  const std::size_t first = first_of(crs);
  const std::size_t second = first_of(but_first(crs));
  const __m256i once = _mm256_blendv_epi8(bytes, load_32(in + 1), lanes_from<0>(first));
  store_32(out, _mm256_blendv_epi8(once, load_32(in + 2), lanes_from<1>(second)));
  return count_bits(crs);
}

// Drops the CRs that `crs` marks of the 32 bytes `bytes` read at `in`, writing from `out`
// on, as drop_two_crs_32 does, or, for the rare group with more, by the shuffle tables.
// Returns the number of CRs.
[[AVX2_TARGET, gnu::always_inline]] inline std::size_t drop_crs_32(char* out, const char* in,
                                                                   __m256i bytes,
                                                                   std::uint32_t crs) {
  if (more_than_two(crs)) [[unlikely]] {
    return 32 - gather_32(out, in, crs);
  }
  return drop_two_crs_32(out, in, bytes, crs);
}

// 128 aligned bytes, and whether they hold a CR.
struct checked_block {
  block_128 bytes;
  bool holds_cr;
};

[[AVX2_TARGET, gnu::always_inline]] inline checked_block check_block_128(const char* from) {
  const block_128 bytes = load_block_128(from);
  const __m256i crs = _mm256_set1_epi8(cr);
  const __m256i any = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(bytes.a, crs), _mm256_cmpeq_epi8(bytes.b, crs)),
      _mm256_or_si256(_mm256_cmpeq_epi8(bytes.c, crs), _mm256_cmpeq_epi8(bytes.d, crs)));
  return {bytes, _mm256_testz_si256(any, any) == 0};
}

// Drops the CRs of `block`, read at `in`, writing from `out` on, which is at or before `in`,
// or apart; reads up to 130 bytes from `in`. Returns the end of the output.
[[AVX2_TARGET, gnu::always_inline]] inline char* drop_crs_128(char* out, const char* in,
                                                              const checked_block& block) {
  const block_128& bytes = block.bytes;
  if (!block.holds_cr) {
    store_block_128(out, bytes);
    return out + 128;
  }
  const std::uint32_t first = find_in_32(bytes.a, cr);
  // A block whose first group holds more than two CRs goes by the shuffle tables whole,
  // without a branch for each group: text of many line ends does not pay for the branches,
  // and ordinary text takes no more branches than a branch for each group would.
  if (more_than_two(first)) [[unlikely]] {
    out += gather_32(out, in, first);
    out += gather_32(out, in + 32, find_in_32(bytes.b, cr));
    out += gather_32(out, in + 64, find_in_32(bytes.c, cr));
    return out + gather_32(out, in + 96, find_in_32(bytes.d, cr));
  }
  // Each group is stored 32 bytes after the last, less the CRs dropped so far.
  out -= drop_two_crs_32(out, in, bytes.a, first);
  out -= drop_crs_32(out + 32, in + 32, bytes.b, find_in_32(bytes.b, cr));
  out -= drop_crs_32(out + 64, in + 64, bytes.c, find_in_32(bytes.c, cr));
  out -= drop_crs_32(out + 96, in + 96, bytes.d, find_in_32(bytes.d, cr));
  return out + 128;
}

// Drops the CRs of [in, end) one at a time, writing from `out` on (at or before `in`, or
// apart); for the few before the first aligned vector.
char* drop_crs_bytewise(const char* in, const char* end, char* out) {
  for (; in != end; ++in) {
    *out = *in;
    out += *in != cr ? 1 : 0;
  }
  return out;
}

// Where the first CR is, or `size` if there is none; 0 where there is less than a block.
// The C library's search is as fast as a loop here and, on a CPU with wider vectors,
// faster: text without a CR is only read, never slower than the portable rules read it.
std::size_t first_cr(const char* data, std::size_t size, std::size_t block) {
  if (size < block) {  // `data` may then even be null
    return 0;
  }
  const void* const first = std::memchr(data, cr, size);
  return first != nullptr ? static_cast<std::size_t>(static_cast<const char*>(first) - data) : size;
}

// After the part before the first CR, a scalar start brings the input to a 32-byte
// boundary. In place, the output never passes the input, so a group is always loaded from
// bytes no store has reached yet, and a block copied whole is loaded before it is stored.
[[AVX2_TARGET]] std::size_t to_lf_avx2(const char* in, std::size_t size, char* const start) {
  constexpr std::size_t block = 128;
  std::size_t at = first_cr(in, size, block);
  if (start != in && at != 0) {  // in place, every byte before it is where it belongs
    std::memcpy(start, in, at);
  }
  const std::size_t aligned =
      std::min(size, at + (0 - reinterpret_cast<std::uintptr_t>(in + at)) % 32);
  char* out = drop_crs_bytewise(in + at, in + aligned, start + at);
  at = aligned;
  // Each block is loaded and checked a block ahead, so that the branches on it need not
  // wait for its loads: where they mispredict, as they do on the few groups that hold more
  // than two CRs, less work is lost. The last group of a block reads two bytes past it; the
  // stores of a block never reach the next, which is loaded before them.
  if (at + 2 * block + 2 <= size) {
    const char* from = in + at;
    const char* const last = in + size - (2 * block + 2);
    checked_block next = check_block_128(from);
    for (; from <= last; from += block) {
      const checked_block current = next;
      next = check_block_128(from + block);
      out = drop_crs_128(out, from, current);
    }
    at = static_cast<std::size_t>(from - in);
  }
  for (; at + 32 + 2 <= size; at += 32) {
    const __m256i bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(in + at));
    out += 32 - drop_crs_32(out, in + at, bytes, find_in_32(bytes, cr));
  }
  for (; at + 16 <= size; at += 16) {
    const auto keep = static_cast<unsigned>(
                          ~_mm_movemask_epi8(_mm_cmpeq_epi8(load_16(in + at), _mm_set1_epi8(cr)))) &
                      0xFFFFU;
    gather_16(out, in + at, keep);
    out += count_bits(keep);
  }
  return static_cast<std::size_t>(to_lf_into(in + at, in + size, out) - start);
}

#undef AVX2_TARGET

bool avx2_supported() {
  return BYTE_RULES_CPU_HAS_ALL(AVX2_NEEDS);
}

}  // namespace

byte_rule_kernel avx2_byte_rules() {
  return {.name = "avx2",
          .supported = avx2_supported,
          .to_crlf = to_crlf_avx2,
          .to_lf = to_lf_avx2,
          .cpu_needs = BYTE_RULES_FEATURES(AVX2_NEEDS)};
}

}  // namespace eolconv::internal

#endif  // __x86_64__
