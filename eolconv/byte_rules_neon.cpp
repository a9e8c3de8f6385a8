// The Advanced SIMD (NEON) kernel of aarch64: table look-ups, eight bytes at a time.

#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__

#include "byte_rules_impl.h"

#include <arm_neon.h>
#include <array>
#include <bit>
#include <cstdint>

namespace eolconv::internal {

namespace {

constexpr std::uint8_t lf = '\n';
constexpr std::uint8_t cr = '\r';

// Advanced SIMD is part of every ARMv8-A CPU, so the kernel needs nothing beyond the
// architecture and no run-time check.
//
// Both rules take 64 bytes at a time: a block without the byte looked for is copied whole
// (or, dropping CRs in place before the first, left where it is). In any other, each half
// of each 16-byte vector is handled without a branch on what it holds: its eight bits of
// line ends index a table of look-up controls, one TBL (TBX) moves its bytes to their
// places, the result is stored whole, and the output moves on by the number of bytes the
// half gives, from a table of counts. The AVX2 kernel's shuffle does the same 16 bytes at
// a time; NEON has no mask move, so the 64 bytes' compare results are folded into one
// 64-bit mask by pairwise adds. What is left after the last whole vector goes to the
// portable rules.
//
// Every store lies inside the bytes the rule's contract gives it:
//  - dropping CRs, the output never passes the input, so eight bytes stored for the half
//    at `p` end by p + 8, inside the half just read (or as many bytes of a separate output);
//  - adding CRs, the output for the half at `p` starts by 2p, and 16 bytes stored there end
//    by 2(p + 8), inside the room for the input up to the half's end.

constexpr std::size_t block = 64;
constexpr std::size_t vector = 16;
constexpr std::size_t half = 8;

// The number of bits of each 8-bit mask, for the output's advance.
constexpr std::array<std::uint8_t, 256> make_count_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned bits = 0; bits < 256; ++bits) {
    table.at(bits) = static_cast<std::uint8_t>(std::popcount(bits));
  }
  return table;
}

unsigned count_bits(unsigned bits) {
  alignas(64) static constexpr std::array<std::uint8_t, 256> counts = make_count_table();
  return counts.at(bits);
}

// A 64-bit mask of the lanes of four compare results, bit i for byte i: each lane keeps
// its own bit of a byte, and three rounds of pairwise adds sum each eight lanes into one.
uint64_t mask_of_64(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
  const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t ab = vpaddq_u8(vandq_u8(a, bits), vandq_u8(b, bits));
  const uint8x16_t cd = vpaddq_u8(vandq_u8(c, bits), vandq_u8(d, bits));
  const uint8x16_t quads = vpaddq_u8(ab, cd);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(quads, quads)), 0);
}

// The same for one compare result, in the low 16 bits.
unsigned mask_of_16(uint8x16_t found) {
  const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  uint8x16_t sums = vandq_u8(found, bits);
  sums = vpaddq_u8(sums, sums);
  sums = vpaddq_u8(sums, sums);
  sums = vpaddq_u8(sums, sums);
  return vgetq_lane_u16(vreinterpretq_u16_u8(sums), 0);
}

// Adding CRs: for each 8-bit mask of the LFs of a half, the TBX control that spreads its
// eight bytes (0 to 7) over 8 + popcount lanes, an out-of-range 0x80 where a CR goes,
// which TBX leaves as the CR it starts from; 0x80 after them too. Adding 8 to an entry
// makes it name the high half's bytes, and leaves 0x80 out of range.
constexpr std::array<std::uint8_t, 256 * vector> make_spread_table() {
  std::array<std::uint8_t, 256 * vector> table{};
  for (unsigned lfs = 0; lfs < 256; ++lfs) {
    std::size_t lane = lfs * vector;
    for (unsigned byte = 0; byte < half; ++byte) {
      if (((lfs >> byte) & 1U) != 0) {
        table.at(lane++) = 0x80;
      }
      table.at(lane++) = static_cast<std::uint8_t>(byte);
    }
    while (lane < (lfs + 1) * vector) {
      table.at(lane++) = 0x80;
    }
  }
  return table;
}

// Stores the half of `bytes` that `offset` (0 or 8) names at `out`, a CR before each LF
// that the 8-bit `lfs` marks, as 16 bytes of which the first 8 + popcount are its output.
// Returns the end of that output.
[[gnu::always_inline]] inline char* spread_half(char* out, uint8x16_t bytes, unsigned lfs,
                                                std::uint8_t offset) {
  alignas(64) static constexpr std::array<std::uint8_t, 256 * vector> controls =
      make_spread_table();
  const uint8x16_t control = vaddq_u8(vld1q_u8(controls.data() + lfs * vector), vdupq_n_u8(offset));
  vst1q_u8(reinterpret_cast<std::uint8_t*>(out), vqtbx1q_u8(vdupq_n_u8(cr), bytes, control));
  return out + half + count_bits(lfs);
}

// Stores the 16 bytes `bytes` at `out` with a CR before each LF that the 16-bit `lfs` marks.
[[gnu::always_inline]] inline char* spread_16(char* out, uint8x16_t bytes, unsigned lfs) {
  out = spread_half(out, bytes, lfs & 0xFFU, 0);
  return spread_half(out, bytes, lfs >> 8U, half);
}

std::size_t to_crlf_neon(const char* in, std::size_t size, char* const start) {
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(in);
  const uint8x16_t lfs = vdupq_n_u8(lf);
  char* out = start;
  std::size_t at = 0;
  for (; at + block <= size; at += block) {
    const uint8x16_t a = vld1q_u8(bytes + at);
    const uint8x16_t b = vld1q_u8(bytes + at + vector);
    const uint8x16_t c = vld1q_u8(bytes + at + 2 * vector);
    const uint8x16_t d = vld1q_u8(bytes + at + 3 * vector);
    const std::uint64_t found =
        mask_of_64(vceqq_u8(a, lfs), vceqq_u8(b, lfs), vceqq_u8(c, lfs), vceqq_u8(d, lfs));
    if (found == 0) {
      vst1q_u8_x4(reinterpret_cast<std::uint8_t*>(out), uint8x16x4_t{{a, b, c, d}});
      out += block;
      continue;
    }
    out = spread_16(out, a, static_cast<unsigned>(found & 0xFFFFU));
    out = spread_16(out, b, static_cast<unsigned>((found >> 16U) & 0xFFFFU));
    out = spread_16(out, c, static_cast<unsigned>((found >> 32U) & 0xFFFFU));
    out = spread_16(out, d, static_cast<unsigned>(found >> 48U));
  }
  for (; at + vector <= size; at += vector) {
    const uint8x16_t group = vld1q_u8(bytes + at);
    out = spread_16(out, group, mask_of_16(vceqq_u8(group, lfs)));
  }
  return static_cast<std::size_t>(out - start) + to_crlf_portable(in + at, size - at, out);
}

// Dropping CRs: for each 8-bit mask of the bytes of a half to keep, the TBL control that
// gathers them (0 to 7) in order; the lanes after them are never part of the output.
constexpr std::array<std::uint8_t, 256 * half> make_gather_table() {
  std::array<std::uint8_t, 256 * half> table{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    std::size_t lane = keep * half;
    for (unsigned byte = 0; byte < half; ++byte) {
      if (((keep >> byte) & 1U) != 0) {
        table.at(lane++) = static_cast<std::uint8_t>(byte);
      }
    }
  }
  return table;
}

// Stores the bytes of the half `bytes` that the 8-bit `keep` marks at `out`, in order, as
// eight bytes of which the first popcount are its output. Returns the end of that output.
[[gnu::always_inline]] inline char* gather_half(char* out, uint8x8_t bytes, unsigned keep) {
  alignas(64) static constexpr std::array<std::uint8_t, 256 * half> controls = make_gather_table();
  vst1_u8(reinterpret_cast<std::uint8_t*>(out),
          vtbl1_u8(bytes, vld1_u8(controls.data() + keep * half)));
  return out + count_bits(keep);
}

// Stores the bytes of the 16 bytes `bytes` that the 16-bit `keep` marks at `out`, in order.
[[gnu::always_inline]] inline char* gather_16(char* out, uint8x16_t bytes, unsigned keep) {
  out = gather_half(out, vget_low_u8(bytes), keep & 0xFFU);
  return gather_half(out, vget_high_u8(bytes), keep >> 8U);
}

std::size_t to_lf_neon(const char* in, std::size_t size, char* const start) {
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(in);
  const uint8x16_t crs = vdupq_n_u8(cr);
  char* out = start;
  std::size_t at = 0;
  for (; at + block <= size; at += block) {
    const uint8x16_t a = vld1q_u8(bytes + at);
    const uint8x16_t b = vld1q_u8(bytes + at + vector);
    const uint8x16_t c = vld1q_u8(bytes + at + 2 * vector);
    const uint8x16_t d = vld1q_u8(bytes + at + 3 * vector);
    const std::uint64_t found =
        mask_of_64(vceqq_u8(a, crs), vceqq_u8(b, crs), vceqq_u8(c, crs), vceqq_u8(d, crs));
    if (found == 0) {
      if (out != in + at) {  // in place, untouched until the first CR
        vst1q_u8_x4(reinterpret_cast<std::uint8_t*>(out), uint8x16x4_t{{a, b, c, d}});
      }
      out += block;
      continue;
    }
    const std::uint64_t keep = ~found;
    out = gather_16(out, a, static_cast<unsigned>(keep & 0xFFFFU));
    out = gather_16(out, b, static_cast<unsigned>((keep >> 16U) & 0xFFFFU));
    out = gather_16(out, c, static_cast<unsigned>((keep >> 32U) & 0xFFFFU));
    out = gather_16(out, d, static_cast<unsigned>(keep >> 48U));
  }
  for (; at + vector <= size; at += vector) {
    const uint8x16_t group = vld1q_u8(bytes + at);
    out = gather_16(out, group, ~mask_of_16(vceqq_u8(group, crs)) & 0xFFFFU);
  }
  return static_cast<std::size_t>(to_lf_into(in + at, in + size, out) - start);
}

bool always_supported() {
  return true;
}

}  // namespace

byte_rule_kernel neon_byte_rules() {
  return {.name = "neon",
          .supported = always_supported,
          .to_crlf = to_crlf_neon,
          .to_lf = to_lf_neon,
          .cpu_needs = ""};
}

}  // namespace eolconv::internal

#endif  // aarch64 with Advanced SIMD, little-endian
