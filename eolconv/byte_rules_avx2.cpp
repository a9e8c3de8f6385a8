// The AVX2 kernel: shuffle tables, 16 bytes at a time.

#if defined(__x86_64__)

#include "byte_rules_impl.h"

#include <immintrin.h>
#include <array>
#include <cstdint>
#include <cstring>

namespace eolconv::internal {

namespace {

constexpr char lf = '\n';
constexpr char cr = '\r';

// The kernel works on whole vectors and leaves the last partial one to the portable code.
// Every store lies inside the bytes the contract gives the rule:
//  - dropping CRs in place, the write position never passes the read position, so a
//    vector stored at it ends within the vector just loaded;
//  - adding CRs, n input bytes have room for 2n output bytes, and a vector of k input
//    bytes is stored as at most 2k bytes at a position at most twice the bytes consumed.

// Dropping CRs first looks for the first CR with the C library's search, touching nothing
// before it. Then both rules test 64 bytes at a time for a line end, a branch that long
// lines nearly always pass, and copy a block without one whole. Dropping CRs gathers each
// 8-byte half of a 16-byte group with one shuffle from a 256-entry table, whatever it
// holds. Adding CRs spreads a 16-byte group that holds at most one LF, as nearly every
// group of real text does, with one shuffle from a 17-entry table indexed by where the LF
// stands, and a denser group eight bytes at a time from a 256-entry table; either branch
// is well predicted, the first for ordinary text and the second for text made mostly of
// line ends.

// tzcnt is BMI1's and popcnt its own feature, neither implied by AVX2.
#define AVX2_NEEDS(first, then) first(avx2) then(bmi) then(popcnt)
#define AVX2_TARGET BYTE_RULES_TARGET(AVX2_NEEDS)

// For each position of the one LF (16 for none), the shuffle that makes room for its CR:
// the CR's lane has its high bit set. The last input byte, pushed out of the 16 lanes by
// the CR, is written separately.
constexpr std::array<std::array<std::uint8_t, 16>, 17> make_add_one_table() {
  std::array<std::array<std::uint8_t, 16>, 17> table{};
  for (unsigned found = 0; found <= 16; ++found) {
    for (unsigned lane = 0; lane < 16; ++lane) {
      const unsigned from = lane < found ? lane : lane - 1;
      table.at(found).at(lane) = static_cast<std::uint8_t>(lane == found ? 0x80 : from);
    }
  }
  return table;
}

// For each 8-bit mask of the bytes to keep, the shuffle indexes that gather those bytes
// to the front, in order; the unused lanes select zero.
constexpr std::array<std::uint64_t, 256> make_compress_table() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    std::uint64_t indexes = 0x8080808080808080;
    unsigned lane = 0;
    for (unsigned byte = 0; byte < 8; ++byte) {
      if (((keep >> byte) & 1U) != 0) {
        const unsigned shift = 8 * lane++;
        indexes = (indexes & ~(std::uint64_t{0xFF} << shift)) | std::uint64_t{byte} << shift;
      }
    }
    table.at(keep) = indexes;
  }
  return table;
}

// For each 8-bit mask of LFs, the shuffle that spreads eight bytes over 8 + popcount
// lanes: each lane names its input byte, or has its high bit set where a CR goes.
constexpr std::array<std::array<std::uint8_t, 16>, 256> make_expand_table() {
  std::array<std::array<std::uint8_t, 16>, 256> table{};
  for (unsigned lfs = 0; lfs < 256; ++lfs) {
    std::array<std::uint8_t, 16> lanes{};
    lanes.fill(0x80);
    unsigned lane = 0;
    for (unsigned byte = 0; byte < 8; ++byte) {
      if (((lfs >> byte) & 1U) != 0) {
        ++lane;  // the CR's lane keeps its high bit
      }
      lanes.at(lane++) = static_cast<std::uint8_t>(byte);
    }
    table.at(lfs) = lanes;
  }
  return table;
}

[[AVX2_TARGET]] unsigned count_bits(unsigned bits) {
  return static_cast<unsigned>(_mm_popcnt_u32(bits));
}

[[AVX2_TARGET]] __m128i load_16(const void* from) {
  return _mm_loadu_si128(static_cast<const __m128i*>(from));
}

[[AVX2_TARGET]] void store_16(void* to, __m128i bytes) {
  _mm_storeu_si128(static_cast<__m128i*>(to), bytes);
}

[[AVX2_TARGET]] __m128i load_8(const void* from) {
  return _mm_loadl_epi64(static_cast<const __m128i*>(from));
}

[[AVX2_TARGET]] void store_8(void* to, __m128i bytes) {
  _mm_storel_epi64(static_cast<__m128i*>(to), bytes);
}

// Stores the bytes of `bytes` that `keep` marks (16 bits) contiguously at `out`, each
// half gathered by its own shuffle.
[[AVX2_TARGET]] char* compress_16(char* out, __m128i bytes, unsigned keep) {
  static constexpr std::array<std::uint64_t, 256> table = make_compress_table();
  const unsigned low = keep & 0xFFU;
  const unsigned high = keep >> 8U;
  const __m128i low_kept = _mm_shuffle_epi8(bytes, load_8(&table[low]));
  const __m128i high_kept = _mm_shuffle_epi8(_mm_srli_si128(bytes, 8), load_8(&table[high]));
  store_8(out, low_kept);
  out += count_bits(low);
  store_8(out, high_kept);
  return out + count_bits(high);
}

// A mask of where `byte` stands in the 64 bytes at `from`, bit i for byte i.
[[AVX2_TARGET]] std::uint64_t find_in_64(const char* from, char byte) {
  const __m256i wanted = _mm256_set1_epi8(byte);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
  const auto found_low =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
  const auto found_high =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
  return std::uint64_t{found_high} << 32U | found_low;
}

// Copies 64 bytes; both halves are loaded before either is stored, so `to` may lie
// before `from` within them.
[[AVX2_TARGET]] void copy_64(char* to, const char* from) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), high);
}

// The offset of the 64-byte block that holds the first CR, or of the first that does not
// fit before `size`. The C library's search is as fast as a loop here and, on a CPU with
// wider vectors, faster: text without a CR is only read, never slower than the portable
// rules read it.
std::size_t first_block_with_cr(const char* data, std::size_t size) {
  if (size < 64) {  // no whole block; `data` may then even be null
    return 0;
  }
  const void* const first = std::memchr(data, cr, size);
  const std::size_t found =
      first != nullptr ? static_cast<std::size_t>(static_cast<const char*>(first) - data) : size;
  return found / 64 * 64;
}

[[AVX2_TARGET]] std::size_t to_lf_avx2(const char* in, std::size_t size, char* const start) {
  std::size_t at = first_block_with_cr(in, size);
  if (start != in && at != 0) {  // in place, every byte before it is where it belongs
    std::memcpy(start, in, at);
  }
  char* out = start + at;
  for (; at + 64 <= size; at += 64) {
    const std::uint64_t found = find_in_64(in + at, cr);
    if (found == 0) {
      copy_64(out, in + at);
      out += 64;
      continue;
    }
    // Each group is loaded from memory still untouched: every store so far ended before it.
    for (std::size_t group = 0; group < 64; group += 16) {
      const auto keep = static_cast<unsigned>(~found >> group) & 0xFFFFU;
      out = compress_16(out, load_16(in + at + group), keep);
    }
  }
  return static_cast<std::size_t>(to_lf_into(in + at, in + size, out) - start);
}

// Stores the eight bytes at the front of `bytes` at `out`, a CR before each LF that `lfs`
// (8 bits) marks.
[[AVX2_TARGET]] char* expand_8(char* out, __m128i bytes, unsigned lfs) {
  static constexpr std::array<std::array<std::uint8_t, 16>, 256> table = make_expand_table();
  const __m128i shuffle = load_16(table[lfs].data());
  store_16(out, _mm_blendv_epi8(_mm_shuffle_epi8(bytes, shuffle), _mm_set1_epi8(cr), shuffle));
  return out + 8 + count_bits(lfs);
}

// Stores the 16 bytes at `in` at `out`, a CR before each LF that `lfs` marks.
[[AVX2_TARGET]] char* to_crlf_16(char* out, const char* in, unsigned lfs) {
  static constexpr std::array<std::array<std::uint8_t, 16>, 17> add_one = make_add_one_table();
  const __m128i bytes = load_16(in);
  if ((lfs & (lfs - 1)) != 0) {
    out = expand_8(out, bytes, lfs & 0xFFU);
    return expand_8(out, _mm_srli_si128(bytes, 8), lfs >> 8U);
  }
  const unsigned found = _tzcnt_u32(lfs | 0x10000U);
  const __m128i shuffle = load_16(add_one[found].data());
  store_16(out, _mm_blendv_epi8(_mm_shuffle_epi8(bytes, shuffle), _mm_set1_epi8(cr), shuffle));
  out[16] = in[15];  // past the output where there is no LF, and overwritten next
  return out + 16 + (lfs != 0 ? 1 : 0);
}

[[AVX2_TARGET]] std::size_t to_crlf_avx2(const char* in, std::size_t size, char* out) {
  char* next = out;
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    const std::uint64_t found = find_in_64(in + at, lf);
    if (found == 0) {
      copy_64(next, in + at);
      next += 64;
      continue;
    }
    for (std::size_t group = 0; group < 64; group += 16) {
      const auto lfs = static_cast<unsigned>(found >> group) & 0xFFFFU;
      next = to_crlf_16(next, in + at + group, lfs);
    }
  }
  return static_cast<std::size_t>(next - out) + to_crlf_portable(in + at, size - at, next);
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
