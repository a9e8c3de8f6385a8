// The AVX-512 VBMI2 kernel: bytes permuted and compressed in registers, 64 at a time.

#if defined(__x86_64__)

#include "byte_rules_impl.h"

#include <immintrin.h>
#include <cstdint>
#include <cstring>

namespace eolconv::internal {

namespace {

constexpr char lf = '\n';
constexpr char cr = '\r';

// The kernel works on whole vectors and leaves the last partial one to the portable code.
// Every store lies inside the bytes the contract gives the rule:
//  - dropping CRs, the write position never passes the bytes consumed, so a vector stored
//    at it ends within the vector just loaded, or within as many bytes of the output;
//  - adding CRs, n input bytes have room for 2n output bytes, and a vector of k input
//    bytes is stored as at most 2k bytes at a position at most twice the bytes consumed.

// Dropping CRs looks for the first CR 256 bytes at a time, touching nothing before it, then
// compresses every vector. Adding CRs stores 256 bytes without an LF as they are, and
// otherwise doubles each half of each vector into pairs of slots and compresses the slots
// it keeps. The form of compress that writes straight to memory is microcoded on some CPUs
// and far slower, so every vector is built in a register and stored whole.

// vpermb is VBMI's, vpcompressb VBMI2's.
#define AVX512_VBMI2_NEEDS(first, then) \
  first(avx512f) then(avx512bw) then(avx512vbmi) then(avx512vbmi2) then(popcnt)
#define AVX512_VBMI2_TARGET BYTE_RULES_TARGET(AVX512_VBMI2_NEEDS)

[[AVX512_VBMI2_TARGET]] __m512i load_64(const char* from) {
  return _mm512_loadu_si512(from);
}

[[AVX512_VBMI2_TARGET]] __mmask64 find_in_64(__m512i bytes, char byte) {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(byte));
}

// The offset of the first 64-byte vector from `at` on that holds a CR, or of the first
// that does not fit before `size`. Reads four vectors per test: a file without CR goes at
// the speed of the loads, and nothing is written before the first CR.
[[AVX512_VBMI2_TARGET]] std::size_t first_vector_with_cr(const char* data, std::size_t at,
                                                         std::size_t size) {
  for (; at + 256 <= size; at += 256) {
    const __mmask64 any =
        find_in_64(load_64(data + at), cr) | find_in_64(load_64(data + at + 64), cr) |
        find_in_64(load_64(data + at + 128), cr) | find_in_64(load_64(data + at + 192), cr);
    if (any != 0) {
      break;
    }
  }
  for (; at + 64 <= size; at += 64) {
    if (find_in_64(load_64(data + at), cr) != 0) {
      break;
    }
  }
  return at;
}

[[AVX512_VBMI2_TARGET]] std::size_t to_lf_avx512_vbmi2(const char* in, std::size_t size,
                                                       char* const start) {
  std::size_t at = first_vector_with_cr(in, 0, size);
  if (start != in && at != 0) {  // in place, every byte before it is where it belongs
    std::memcpy(start, in, at);
  }
  char* out = start + at;
  for (; at + 64 <= size; at += 64) {
    const __m512i bytes = load_64(in + at);
    const __mmask64 keep = ~find_in_64(bytes, cr);
    // Merge-masking (a real source operand) avoids the false dependency on the destination
    // that zero-masking has on some CPUs.
    _mm512_storeu_si512(out, _mm512_mask_compress_epi8(bytes, keep, bytes));
    out += _mm_popcnt_u64(keep);
  }
  return static_cast<std::size_t>(to_lf_into(in + at, in + size, out) - start);
}

// Stores 32 input bytes at `out`, a CR before each LF, and returns the end of what it
// stored. `pairs` has put each of the bytes in two slots, (2i, 2i + 1) for byte i; XOR
// turns the first slot into a CR where the byte is an LF, and the slots kept are every
// second one and the first of each LF's pair (the other first slots, changed by the XOR too,
// are dropped), packed together in order.
[[AVX512_VBMI2_TARGET]] char* to_crlf_32(char* out, __m512i pairs, std::uint32_t lfs) {
  constexpr std::int16_t lf_in_first = lf;             // 0x000A: LF in the even slot
  constexpr std::int16_t first_slot = 0x00FF;          // the even slot's bits
  constexpr std::int16_t lf_to_cr_in_first = lf ^ cr;  // 0x0007
  const __mmask64 keep = _mm512_testn_epi8_mask(
      _mm512_xor_si512(pairs, _mm512_set1_epi16(lf_in_first)), _mm512_set1_epi16(first_slot));
  const __m512i with_cr = _mm512_xor_si512(pairs, _mm512_set1_epi16(lf_to_cr_in_first));
  _mm512_storeu_si512(out, _mm512_mask_compress_epi8(with_cr, keep, with_cr));
  return out + 32 + _mm_popcnt_u32(lfs);
}

// vpermb: byte i of the result is byte indexes[i] of `bytes`. (The masked form with every
// lane selected, because GCC 12 warns of an undefined operand inside the plain one.)
[[AVX512_VBMI2_TARGET]] __m512i permute(__m512i indexes, __m512i bytes) {
  return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, indexes, bytes);
}

// The index vector that puts byte `first + i` in slots 2i and 2i + 1.
[[AVX512_VBMI2_TARGET]] __m512i pair_indexes(char first) {
  const __m512i slots = _mm512_set_epi8(
      63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
      40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
      17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm512_add_epi8(_mm512_srli_epi16(_mm512_and_si512(slots, _mm512_set1_epi8(0x7E)), 1),
                         _mm512_set1_epi8(first));
}

// Adds the CRs of the 64 bytes `bytes`, whose LFs `lfs` marks, from `next` on; returns the
// end of the output.
[[AVX512_VBMI2_TARGET]] char* to_crlf_64(char* next, __m512i bytes, __mmask64 lfs) {
  next = to_crlf_32(next, permute(pair_indexes(0), bytes), static_cast<std::uint32_t>(lfs));
  return to_crlf_32(next, permute(pair_indexes(32), bytes), static_cast<std::uint32_t>(lfs >> 32U));
}

// Text of long lines goes 256 bytes without an LF at a time, stored as they are; any other
// 256 bytes go through the pairs and compress, whether a vector holds an LF or not. A branch
// for each vector without an LF mispredicts on ordinary text, where about one vector in
// twelve holds none, and costs more than the work it saves; 256 bytes of such text all but
// never lack one.
[[AVX512_VBMI2_TARGET]] std::size_t to_crlf_avx512_vbmi2(const char* in, std::size_t size,
                                                         char* out) {
  char* next = out;
  std::size_t at = 0;
  for (; at + 256 <= size; at += 256) {
    const __m512i a = load_64(in + at);
    const __m512i b = load_64(in + at + 64);
    const __m512i c = load_64(in + at + 128);
    const __m512i d = load_64(in + at + 192);
    const __mmask64 a_lfs = find_in_64(a, lf);
    const __mmask64 b_lfs = find_in_64(b, lf);
    const __mmask64 c_lfs = find_in_64(c, lf);
    const __mmask64 d_lfs = find_in_64(d, lf);
    if ((a_lfs | b_lfs | c_lfs | d_lfs) == 0) {
      _mm512_storeu_si512(next, a);
      _mm512_storeu_si512(next + 64, b);
      _mm512_storeu_si512(next + 128, c);
      _mm512_storeu_si512(next + 192, d);
      next += 256;
      continue;
    }
    next = to_crlf_64(next, a, a_lfs);
    next = to_crlf_64(next, b, b_lfs);
    next = to_crlf_64(next, c, c_lfs);
    next = to_crlf_64(next, d, d_lfs);
  }
  for (; at + 64 <= size; at += 64) {
    const __m512i bytes = load_64(in + at);
    next = to_crlf_64(next, bytes, find_in_64(bytes, lf));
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
