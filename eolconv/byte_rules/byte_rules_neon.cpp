// The Advanced SIMD (NEON) kernel of aarch64: table look-ups, eight bytes at a time.

#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__

#include "byte_rules_impl.h"

#include <arm_neon.h>
#include <array>
#include <cstdint>

namespace eolconv::internal {

namespace {

constexpr std::uint8_t lf = '\n';
constexpr std::uint8_t cr = '\r';

// Advanced SIMD is part of every ARMv8-A CPU, so the kernel needs nothing beyond the
// architecture and no run-time check.
//
// Both rules take 64 bytes at a time: a block without the byte looked for, as one maximum
// across its compare results tells, is copied whole (or, dropping CRs in place before the
// first, left where it is). In any other, each half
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

// Where the output of each of the eight halves of a block goes, from the block's 64-bit
// mask: byte i of `before` is the number of marked bytes in the halves before half i, and
// `all` their number in the whole block. A per-byte popcount gives each half's count, and a
// multiply sums each byte with those below it, none of the sums passing 64.
struct half_places {
  std::uint64_t before;
  std::size_t all;
};

half_places places_of_halves(std::uint64_t marks) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  const std::uint64_t counts = vget_lane_u64(vreinterpret_u64_u8(vcnt_u8(vcreate_u8(marks))), 0);
  const std::uint64_t up_to = counts * ones;  // byte i: the marks of halves 0 to i
  return {.before = up_to << 8U, .all = up_to >> 56U};
}

// Byte `index` of `bytes`.
unsigned byte_of(std::uint64_t bytes, unsigned index) {
  return static_cast<unsigned>(bytes >> (8 * index)) & 0xFFU;
}

// A block's four vectors, and the lanes of each that hold the byte looked for.
struct block_of_64 {
  std::array<uint8x16_t, 4> bytes;
  std::array<uint8x16_t, 4> found;
};

// The block at `at`, compared with `byte` in every lane.
[[gnu::always_inline]] inline block_of_64 load_block(const std::uint8_t* at, uint8x16_t byte) {
  block_of_64 loaded{};
  for (std::size_t i = 0; i < loaded.bytes.size(); ++i) {
    loaded.bytes.at(i) = vld1q_u8(at + i * vector);
    loaded.found.at(i) = vceqq_u8(loaded.bytes.at(i), byte);
  }
  return loaded;
}

// A 64-bit mask of the lanes of a block's compare results, bit i for byte i: each lane
// keeps its own bit of a byte, and three rounds of pairwise adds sum each eight lanes into
// one.
uint64_t mask_of_64(const std::array<uint8x16_t, 4>& found) {
  const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t ab = vpaddq_u8(vandq_u8(found[0], bits), vandq_u8(found[1], bits));
  const uint8x16_t cd = vpaddq_u8(vandq_u8(found[2], bits), vandq_u8(found[3], bits));
  const uint8x16_t quads = vpaddq_u8(ab, cd);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(quads, quads)), 0);
}

// Whether any lane of a block's compare results is set: the test a block takes first,
// which leaves the mask to the blocks that need it.
bool any_of_64(const std::array<uint8x16_t, 4>& found) {
  return vmaxvq_u8(vorrq_u8(vorrq_u8(found[0], found[1]), vorrq_u8(found[2], found[3]))) != 0;
}

void store_64(char* out, const std::array<uint8x16_t, 4>& bytes) {
  auto* const to = reinterpret_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    vst1q_u8(to + i * vector, bytes.at(i));
  }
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

// Adding CRs: for each 8-bit mask of the LFs of a half, the TBX controls that spread its
// eight bytes over 8 + popcount lanes, first for the low half (bytes 0 to 7) and then for
// the high half (8 to 15), with an out-of-range 0x80 where a CR goes, which TBX leaves as
// the CR it starts from, and 0x80 after them too.
constexpr std::size_t spread_entry = 2 * vector;
constexpr std::array<std::uint8_t, 256 * spread_entry> make_spread_table() {
  std::array<std::uint8_t, 256 * spread_entry> table{};
  for (unsigned lfs = 0; lfs < 256; ++lfs) {
    for (unsigned offset = 0; offset < 2 * half; offset += half) {
      const std::size_t first = lfs * spread_entry + std::size_t{2} * offset;
      std::size_t lane = first;
      for (unsigned byte = 0; byte < half; ++byte) {
        if (((lfs >> byte) & 1U) != 0) {
          table.at(lane++) = 0x80;
        }
        table.at(lane++) = static_cast<std::uint8_t>(offset + byte);
      }
      while (lane < first + vector) {
        table.at(lane++) = 0x80;
      }
    }
  }
  return table;
}

// Stores the half of `bytes` that `high` names at `out`, a CR before each LF that the 8-bit
// `lfs` marks, as 16 bytes of which the first 8 + popcount are its output.
[[gnu::always_inline]] inline void spread_half(char* out, uint8x16_t bytes, unsigned lfs,
                                               bool high) {
  alignas(64) static constexpr std::array<std::uint8_t, 256 * spread_entry> controls =
      make_spread_table();
  const uint8x16_t control = vld1q_u8(controls.data() + lfs * spread_entry + (high ? vector : 0));
  vst1q_u8(reinterpret_cast<std::uint8_t*>(out), vqtbx1q_u8(vdupq_n_u8(cr), bytes, control));
}

// Stores the vectors `groups` at `out` with a CR before each LF that `lfs` marks, bit i for
// byte i, each half at its place. Returns the end of the output.
template <std::size_t groups>
[[gnu::always_inline]] inline char* spread_groups(char* out,
                                                  const std::array<uint8x16_t, groups>& bytes,
                                                  std::uint64_t lfs) {
  const half_places places = places_of_halves(lfs);
  for (unsigned i = 0; i < 2 * groups; ++i) {
    spread_half(out + half * i + byte_of(places.before, i), bytes.at(i / 2), byte_of(lfs, i),
                i % 2 != 0);
  }
  return out + groups * vector + places.all;
}

std::size_t to_crlf_neon(const char* in, std::size_t size, char* const start) {
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(in);
  const uint8x16_t lfs = vdupq_n_u8(lf);
  char* out = start;
  std::size_t at = 0;
  for (; at + block <= size; at += block) {
    const block_of_64 loaded = load_block(bytes + at, lfs);
    if (!any_of_64(loaded.found)) {
      store_64(out, loaded.bytes);
      out += block;
      continue;
    }
    out = spread_groups<4>(out, loaded.bytes, mask_of_64(loaded.found));
  }
  for (; at + vector <= size; at += vector) {
    const uint8x16_t group = vld1q_u8(bytes + at);
    out = spread_groups<1>(out, {group}, mask_of_16(vceqq_u8(group, lfs)));
  }
  return static_cast<std::size_t>(out - start) + to_crlf_portable(in + at, size - at, out);
}

// Dropping CRs: for each 8-bit mask of the bytes of a half to keep, the TBL controls that
// gather them in order, first for the low half (bytes 0 to 7) and then for the high half (8
// to 15); the lanes after them are never part of the output.
constexpr std::size_t gather_entry = 2 * half;
constexpr std::array<std::uint8_t, 256 * gather_entry> make_gather_table() {
  std::array<std::uint8_t, 256 * gather_entry> table{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    for (unsigned offset = 0; offset < 2 * half; offset += half) {
      std::size_t lane = keep * gather_entry + offset;
      for (unsigned byte = 0; byte < half; ++byte) {
        if (((keep >> byte) & 1U) != 0) {
          table.at(lane++) = static_cast<std::uint8_t>(offset + byte);
        }
      }
    }
  }
  return table;
}

// Stores the bytes of the half of `bytes` that `high` names and the 8-bit `keep` marks at
// `out`, in order, as eight bytes of which the first popcount are its output.
[[gnu::always_inline]] inline void gather_half(char* out, uint8x16_t bytes, unsigned keep,
                                               bool high) {
  alignas(64) static constexpr std::array<std::uint8_t, 256 * gather_entry> controls =
      make_gather_table();
  const uint8x8_t control = vld1_u8(controls.data() + keep * gather_entry + (high ? half : 0));
  vst1_u8(reinterpret_cast<std::uint8_t*>(out), vqtbl1_u8(bytes, control));
}

// Stores the bytes of the vectors `groups` that `keep` marks, bit i for byte i, at `out`
// in order, each half at its place. Returns the end of the output.
template <std::size_t groups>
[[gnu::always_inline]] inline char* gather_groups(char* out,
                                                  const std::array<uint8x16_t, groups>& bytes,
                                                  std::uint64_t keep) {
  const half_places places = places_of_halves(keep);
  for (unsigned i = 0; i < 2 * groups; ++i) {
    gather_half(out + byte_of(places.before, i), bytes.at(i / 2), byte_of(keep, i), i % 2 != 0);
  }
  return out + places.all;
}

std::size_t to_lf_neon(const char* in, std::size_t size, char* const start) {
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(in);
  const uint8x16_t crs = vdupq_n_u8(cr);
  char* out = start;
  std::size_t at = 0;
  for (; at + block <= size; at += block) {
    const block_of_64 loaded = load_block(bytes + at, crs);
    if (!any_of_64(loaded.found)) {
      if (out != in + at) {  // in place, untouched until the first CR
        store_64(out, loaded.bytes);
      }
      out += block;
      continue;
    }
    out = gather_groups<4>(out, loaded.bytes, ~mask_of_64(loaded.found));
  }
  for (; at + vector <= size; at += vector) {
    const uint8x16_t group = vld1q_u8(bytes + at);
    out = gather_groups<1>(out, {group}, ~mask_of_16(vceqq_u8(group, crs)) & 0xFFFFU);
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
