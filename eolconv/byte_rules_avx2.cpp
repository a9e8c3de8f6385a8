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
// before it. Then it tests 64 bytes at a time for a CR, a branch that long lines nearly
// always pass, and copies a block without one whole; it gathers each 8-byte half of a
// 16-byte group with one shuffle from a 256-entry table, whatever it holds.

// BMI1's bit instructions, which the compiler uses where they help, and popcnt are features
// of their own, neither implied by AVX2.
#define AVX2_NEEDS(first, then) first(avx2) then(bmi) then(popcnt)
#define AVX2_TARGET BYTE_RULES_TARGET(AVX2_NEEDS)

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

[[AVX2_TARGET]] unsigned count_bits(unsigned bits) {
  return static_cast<unsigned>(_mm_popcnt_u32(bits));
}

[[AVX2_TARGET]] __m128i load_16(const void* from) {
  return _mm_loadu_si128(static_cast<const __m128i*>(from));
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

// Adding CRs tests 128 bytes at a time for an LF and copies a block without one whole. It
// spreads every other 16-byte group, whatever it holds, with one shuffle of the group
// repeated in both 128-bit lanes, and no branch: the 32 lanes of control are the low half's
// entry in one table OR'd with a window on the high half's entry in another, the window
// moved back by the number of LFs in the low half so that the high half's bytes follow the
// low half's. Each lane of control names an input byte or has its high bit set for a CR,
// which a blend puts in; the 32 bytes are stored whole and the output advances by 16 plus
// the number of LFs. A branch on the number of LFs in a group would be mispredicted on
// ordinary text, where about one group in twenty holds two.

// For each 8-bit mask of LFs of a group's low half, the control that spreads its eight bytes
// over 8 + popcount lanes; the lanes after them are zero, for the high half's to be OR'd in.
constexpr std::array<std::uint8_t, 256 * 16> make_spread_low_table() {
  std::array<std::uint8_t, 256 * 16> table{};
  for (unsigned lfs = 0; lfs < 256; ++lfs) {
    std::size_t lane = std::size_t{lfs} * 16;
    for (unsigned byte = 0; byte < 8; ++byte) {
      if (((lfs >> byte) & 1U) != 0) {
        table.at(lane++) = 0x80;
      }
      table.at(lane++) = static_cast<std::uint8_t>(byte);
    }
  }
  return table;
}

// For each 8-bit mask of LFs of a group's high half, 16 zero lanes and then the control that
// spreads bytes 8 to 15 over 8 + popcount lanes, zero after them; eight more zero bytes at
// the end, so that a 32-byte window starting up to 8 bytes into the last entry stays inside.
constexpr std::size_t spread_high_entry = 32;
constexpr std::array<std::uint8_t, 256 * spread_high_entry + 8> make_spread_high_table() {
  std::array<std::uint8_t, 256 * spread_high_entry + 8> table{};
  for (unsigned lfs = 0; lfs < 256; ++lfs) {
    std::size_t lane = lfs * spread_high_entry + 16;
    for (unsigned byte = 0; byte < 8; ++byte) {
      if (((lfs >> byte) & 1U) != 0) {
        table.at(lane++) = 0x80;
      }
      table.at(lane++) = static_cast<std::uint8_t>(8 + byte);
    }
  }
  return table;
}

// The control that spreads a 16-byte group whose halves' LFs are marked by `low` and `high`
// (8 bits each): the low half's entry OR'd with the high half's, moved by the low half's
// number of LFs.
[[AVX2_TARGET, gnu::always_inline]] inline __m256i spread_control(unsigned low, unsigned high) {
  alignas(64) static constexpr std::array<std::uint8_t, 256 * 16> low_table =
      make_spread_low_table();
  alignas(64) static constexpr std::array<std::uint8_t, 256 * spread_high_entry + 8> high_table =
      make_spread_high_table();
  const std::ptrdiff_t window =
      static_cast<std::ptrdiff_t>(high * spread_high_entry) - count_bits(low);
  const __m256i low_control = _mm256_zextsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(low_table.data() + low * 16)));
  const __m256i high_control =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high_table.data() + 8 + window));
  return _mm256_or_si256(low_control, high_control);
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
  spread_16(out, in, spread_control(first & 0xFFU, first >> 8U));
  spread_16(out + 16 + count_bits(first), in + 16, spread_control(second & 0xFFU, second >> 8U));
  return 32 + count_bits(lfs);
}

// A mask of where `byte` stands in the 32 bytes of `bytes`, bit i for byte i.
[[AVX2_TARGET]] std::uint32_t find_in_32(__m256i bytes, char byte) {
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(byte))));
}

// Adds CRs to the bytes of [in, end) one at a time; for the few before the first aligned
// vector.
char* add_crs_bytewise(const char* in, const char* end, char* out) {
  for (; in != end; ++in) {
    *out = cr;
    out += *in == lf ? 1 : 0;
    *out++ = *in;
  }
  return out;
}

// A scalar start brings the input to a 32-byte boundary, so that no load of the 128-byte
// blocks splits a cache line. A block without an LF, as long lines nearly always are, is
// copied whole; any other is spread 16 bytes at a time, whatever it holds.
[[AVX2_TARGET]] std::size_t to_crlf_avx2(const char* in, std::size_t size, char* const start) {
  constexpr std::size_t block = 128;
  std::size_t at = size < block ? 0 : (0 - reinterpret_cast<std::uintptr_t>(in)) % 32;
  char* out = add_crs_bytewise(in, in + at, start);
  for (; at + block <= size; at += block) {
    const auto* const vectors = reinterpret_cast<const __m256i*>(in + at);
    const __m256i a = _mm256_load_si256(vectors);
    const __m256i b = _mm256_load_si256(vectors + 1);
    const __m256i c = _mm256_load_si256(vectors + 2);
    const __m256i d = _mm256_load_si256(vectors + 3);
    const __m256i lfs = _mm256_set1_epi8(lf);
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, lfs), _mm256_cmpeq_epi8(b, lfs)),
                        _mm256_or_si256(_mm256_cmpeq_epi8(c, lfs), _mm256_cmpeq_epi8(d, lfs)));
    if (_mm256_testz_si256(any, any) != 0) {
      auto* const to = reinterpret_cast<__m256i*>(out);
      _mm256_storeu_si256(to, a);
      _mm256_storeu_si256(to + 1, b);
      _mm256_storeu_si256(to + 2, c);
      _mm256_storeu_si256(to + 3, d);
      out += block;
      continue;
    }
    const char* const from = in + at;
    out += spread_32(out, from, find_in_32(a, lf));
    out += spread_32(out, from + 32, find_in_32(b, lf));
    out += spread_32(out, from + 64, find_in_32(c, lf));
    out += spread_32(out, from + 96, find_in_32(d, lf));
  }
  for (; at + 16 <= size; at += 16) {
    const auto lfs = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(load_16(in + at), _mm_set1_epi8(lf))));
    spread_16(out, in + at, spread_control(lfs & 0xFFU, lfs >> 8U));
    out += 16 + count_bits(lfs);
  }
  return static_cast<std::size_t>(out - start) + to_crlf_portable(in + at, size - at, out);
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
