#include "byte_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace eolconv::internal {

namespace {

constexpr char lf = '\n';
constexpr char cr = '\r';

// ---- Portable: memchr finds the next line end, the runs between are copied whole.

const char* find_byte(const char* first, const char* last, char byte) {
  return static_cast<const char*>(std::memchr(first, byte, static_cast<std::size_t>(last - first)));
}

std::size_t add_cr_before_lf_portable(const char* in, std::size_t size, char* out) {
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

// Drops the CRs of [from, end) and writes the other bytes from `out` on, which is `from`
// itself or lies before it. Returns the end of what was written.
char* drop_cr_into(const char* from, const char* end, char* out) {
  for (const char* run = from; run != end;) {
    const char* const found = find_byte(run, end, cr);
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

std::size_t drop_cr_portable(char* data, std::size_t size) {
  return static_cast<std::size_t>(drop_cr_into(data, data + size, data) - data);
}

bool always_supported() {
  return true;
}

#if defined(__x86_64__)

// The vector kernels below work on whole vectors and leave the last partial one to the
// portable code. Every store lies inside the bytes the contract gives the rule:
//  - dropping CRs in place, the write position never passes the read position, so a
//    vector stored at it ends within the vector just loaded;
//  - adding CRs, n input bytes have room for 2n output bytes, and a vector of k input
//    bytes is stored as at most 2k bytes at a position at most twice the bytes consumed.

// ---- AVX2: shuffle tables. Both kernels first test 64 bytes at a time for a line end, a
// branch that long lines nearly always pass, and copy a block without one whole (dropping
// CRs, not at all until the first CR). Dropping CRs gathers each 8-byte half of a 16-byte group
// with one shuffle from a 256-entry table, whatever it holds. Adding CRs spreads a 16-byte
// group that holds at most one LF, as nearly every group of real text does, with one
// shuffle from a 17-entry table indexed by where the LF stands, and a denser group eight
// bytes at a time from a 256-entry table; either branch is well predicted, the first for
// ordinary text and the second for text made mostly of line ends.

#define AVX2_TARGET gnu::target("avx2,bmi,popcnt")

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

[[AVX2_TARGET]] std::size_t drop_cr_avx2(char* data, std::size_t size) {
  char* out = data;
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    const std::uint64_t found = find_in_64(data + at, cr);
    if (found == 0) {
      if (out != data + at) {  // before the first CR every byte is already in place
        copy_64(out, data + at);
      }
      out += 64;
      continue;
    }
    // Each group is loaded from memory still untouched: every store so far ended before it.
    for (std::size_t group = 0; group < 64; group += 16) {
      const auto keep = static_cast<unsigned>(~found >> group) & 0xFFFFU;
      out = compress_16(out, load_16(data + at + group), keep);
    }
  }
  return static_cast<std::size_t>(drop_cr_into(data + at, data + size, out) - data);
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
[[AVX2_TARGET]] char* add_cr_16(char* out, const char* in, unsigned lfs) {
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

[[AVX2_TARGET]] std::size_t add_cr_before_lf_avx2(const char* in, std::size_t size, char* out) {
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
      next = add_cr_16(next, in + at + group, lfs);
    }
  }
  return static_cast<std::size_t>(next - out) + add_cr_before_lf_portable(in + at, size - at, next);
}

#undef AVX2_TARGET

bool avx2_supported() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("popcnt");
}

// ---- AVX-512 VBMI2: compress and expand bytes in registers. The forms that compress or
// expand straight to memory are microcoded on some CPUs and far slower, so every vector is
// built in a register and stored whole. Merge-masking (a real source operand) avoids the
// false dependency zero-masking has on some CPUs.

#define AVX512_VBMI2_TARGET gnu::target("avx512f,avx512bw,avx512vbmi2,bmi2,popcnt")

[[AVX512_VBMI2_TARGET]] std::size_t drop_cr_avx512_vbmi2(char* data, std::size_t size) {
  const __m512i crs = _mm512_set1_epi8(cr);
  char* out = data;
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    const __m512i bytes = _mm512_loadu_si512(data + at);
    const __mmask64 keep = _mm512_cmpneq_epi8_mask(bytes, crs);
    if (keep == ~__mmask64{0} && out == data + at) {  // before the first CR, all in place
      out += 64;
      continue;
    }
    _mm512_storeu_si512(out, _mm512_mask_compress_epi8(bytes, keep, bytes));
    out += _mm_popcnt_u64(keep);
  }
  return static_cast<std::size_t>(drop_cr_into(data + at, data + size, out) - data);
}

// Stores the 32 bytes at the front of `bytes` at `out`, a CR before each LF that `lfs` marks. Seen
// as two slots per input byte, a CR slot present only before an LF and the byte's own slot always,
// pext over the present slots gives the output lanes that take input bytes; the others keep the CR
// of the source operand.
[[AVX512_VBMI2_TARGET]] char* expand_32(char* out, __m512i bytes, std::uint32_t lfs) {
  constexpr std::uint64_t cr_slots = 0x5555555555555555;
  constexpr std::uint64_t byte_slots = 0xAAAAAAAAAAAAAAAA;
  const std::uint64_t present = _pdep_u64(lfs, cr_slots) | byte_slots;
  const std::uint64_t byte_lanes = _pext_u64(byte_slots, present);
  const __m512i spread = _mm512_mask_expand_epi8(_mm512_set1_epi8(cr), byte_lanes, bytes);
  _mm512_storeu_si512(out, spread);
  return out + 32 + _mm_popcnt_u32(lfs);
}

[[AVX512_VBMI2_TARGET]] std::size_t add_cr_before_lf_avx512_vbmi2(const char* in, std::size_t size,
                                                                  char* out) {
  const __m512i lfs = _mm512_set1_epi8(lf);
  char* next = out;
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    const __m512i bytes = _mm512_loadu_si512(in + at);
    const __mmask64 found = _mm512_cmpeq_epi8_mask(bytes, lfs);
    if (found == 0) {
      _mm512_storeu_si512(next, bytes);
      next += 64;
      continue;
    }
    // The upper half is loaded again rather than shuffled down: the load hits the cache.
    next = expand_32(next, bytes, static_cast<std::uint32_t>(found));
    next = expand_32(next, _mm512_maskz_loadu_epi8(0xFFFFFFFF, in + at + 32),
                     static_cast<std::uint32_t>(found >> 32U));
  }
  return static_cast<std::size_t>(next - out) + add_cr_before_lf_portable(in + at, size - at, next);
}

#undef AVX512_VBMI2_TARGET

bool avx512_vbmi2_supported() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}

#endif  // __x86_64__

}  // namespace

std::span<const byte_rule_kernel> byte_rule_kernels() {
  static constexpr std::array kernels {
    byte_rule_kernel{.name = "portable",
                     .supported = always_supported,
                     .to_crlf = add_cr_before_lf_portable,
                     .to_lf = drop_cr_portable},
#if defined(__x86_64__)
        byte_rule_kernel{.name = "avx2",
                         .supported = avx2_supported,
                         .to_crlf = add_cr_before_lf_avx2,
                         .to_lf = drop_cr_avx2},
        byte_rule_kernel{.name = "avx512_vbmi2",
                         .supported = avx512_vbmi2_supported,
                         .to_crlf = add_cr_before_lf_avx512_vbmi2,
                         .to_lf = drop_cr_avx512_vbmi2},
#endif
  };
  return kernels;
}

const byte_rule_kernel& chosen_byte_rule_kernel() {
  static const byte_rule_kernel& chosen = []() -> const byte_rule_kernel& {
    const std::span<const byte_rule_kernel> kernels = byte_rule_kernels();
    return *std::find_if(kernels.rbegin(), kernels.rend(),
                         [](const byte_rule_kernel& kernel) { return kernel.supported(); });
  }();
  return chosen;
}

std::size_t to_crlf(const char* in, std::size_t size, char* out) {
  return chosen_byte_rule_kernel().to_crlf(in, size, out);
}

std::size_t to_lf(char* data, std::size_t size) {
  return chosen_byte_rule_kernel().to_lf(data, size);
}

}  // namespace eolconv::internal
