// The AVX-512 VBMI2 kernel: compress and expand bytes in registers, 64 at a time.

#if defined(__x86_64__)

#include "byte_rules_kernels.h"

#include <immintrin.h>
#include <cstdint>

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

// The forms of compress and expand that write straight to memory are microcoded on some
// CPUs and far slower, so every vector is built in a register and stored whole. Merge-masking (a
// real source operand) avoids the false dependency zero-masking has on some CPUs.

#define AVX512_VBMI2_NEEDS(first, then) \
  first(avx512f) then(avx512bw) then(avx512vbmi2) then(bmi2) then(popcnt)
#define AVX512_VBMI2_TARGET BYTE_RULES_TARGET(AVX512_VBMI2_NEEDS)

[[AVX512_VBMI2_TARGET]] std::size_t to_lf_avx512_vbmi2(char* data, std::size_t size) {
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
  return static_cast<std::size_t>(to_lf_into(data + at, data + size, out) - data);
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

[[AVX512_VBMI2_TARGET]] std::size_t to_crlf_avx512_vbmi2(const char* in, std::size_t size,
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
  return static_cast<std::size_t>(next - out) + to_crlf_portable(in + at, size - at, next);
}

#undef AVX512_VBMI2_TARGET

bool avx512_vbmi2_supported() {
  return BYTE_RULES_CPU_HAS_ALL(AVX512_VBMI2_NEEDS);
}

}  // namespace

byte_rule_kernel avx512_vbmi2_byte_rules() {
  return {.name = "avx512_vbmi2",
          .supported = avx512_vbmi2_supported,
          .to_crlf = to_crlf_avx512_vbmi2,
          .to_lf = to_lf_avx512_vbmi2,
          .cpu_needs = BYTE_RULES_FEATURES(AVX512_VBMI2_NEEDS)};
}

}  // namespace eolconv::internal

#endif  // __x86_64__
