// A str's characters, read in place as the units of its UCS-1, UCS-2 or UCS-4 form (native byte
// order), written as the text of a JSON string in UTF-8 with the escapes json.dumps writes ('"',
// '\\' and characters below U+0020), and the table of these writers per instruction set.
#pragma once

#include "cpu_features.hpp"
#include "simd/platform.hpp"

#include <cstddef>
#include <cstdint>

namespace quoril::json {

// Each writes the characters of `count` units at `out`, which has room for
// 6 * count + kUtf8Slack bytes, and returns the end, or null at a surrogate, which UTF-8 cannot
// hold.
inline constexpr std::size_t kUtf8Slack = 64;

// Whether none of the `count` characters of one or two bytes at `units` needs an escape or is a
// surrogate, in one pass without a branch, which compilers vectorise.
template <class Unit, std::size_t kCount>
QUORIL_SIMD_ALWAYS_INLINE bool plain_group(const Unit* units) noexcept {
  Unit flagged = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    const Unit unit = units[i];
    flagged |= static_cast<Unit>((unit < 0x20) | (unit == '"') | (unit == '\\') |
                                 ((unit & 0xF800) == 0xD800));
  }
  return flagged == 0;
}

// The same for `count` characters: groups of 64, then the last 64 again, so that no character
// is left to a loop of one at a time (which took as long as the groups on strs of 127, as did
// groups of 16, which compilers leave unvectorised); one at a time only below 64, where the
// plan sends no str here.
template <class Unit>
QUORIL_SIMD_ALWAYS_INLINE bool plain_units(const Unit* units, std::size_t count) noexcept {
  constexpr std::size_t kGroup = 64;
  if (count < kGroup) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!plain_group<Unit, 1>(units + i)) return false;
    }
    return true;
  }
  std::size_t i = 0;
  for (; i + kGroup <= count; i += kGroup) {
    if (!plain_group<Unit, kGroup>(units + i)) return false;
  }
  return i == count || plain_group<Unit, kGroup>(units + count - kGroup);
}

// The baseline writers: SSE2 on x86-64, plain loops elsewhere.
char* utf8_from_ucs1_blocks(char* out, const std::uint8_t* units, std::size_t count) noexcept;
char* utf8_from_ucs2_blocks(char* out, const std::uint16_t* units, std::size_t count) noexcept;
char* utf8_from_ucs4_blocks(char* out, const std::uint32_t* units, std::size_t count) noexcept;

#if defined(QUORIL_SIMD_X86_64)
// With AVX-512 VBMI2 (call only where avx512_vbmi2_available()): each group of characters'
// UTF-8 compressed in one step, which costs about what copying a str's UTF-8 form costs.
#define QUORIL_UTF8_VBMI2 QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET ",avx512vbmi2")
QUORIL_UTF8_VBMI2 char* utf8_from_ucs1_vbmi2(char* out, const std::uint8_t* units,
                                             std::size_t count) noexcept;
QUORIL_UTF8_VBMI2 char* utf8_from_ucs2_vbmi2(char* out, const std::uint16_t* units,
                                             std::size_t count) noexcept;
QUORIL_UTF8_VBMI2 char* utf8_from_ucs4_vbmi2(char* out, const std::uint32_t* units,
                                             std::size_t count) noexcept;
#endif

// The writers of one instruction set: the baseline ones for SSE2 on x86-64 (and for every level
// elsewhere), and for AVX2 (and AVX-512 without VBMI2, or when `with_vbmi2` is false) with the
// AVX2 plain_ucs2, the compressing ones for AVX-512 where the processor has VBMI2; null for any
// other level, or one this processor cannot run.
// utf8_from_units_kernels() are the best this processor runs, chosen on first use: those of
// best_isa(), or the baseline's where that level has none of its own.
struct Utf8FromUnitsKernels {
  char* (*from_ucs1)(char* out, const std::uint8_t* units, std::size_t count) noexcept;
  char* (*from_ucs2)(char* out, const std::uint16_t* units, std::size_t count) noexcept;
  char* (*from_ucs4)(char* out, const std::uint32_t* units, std::size_t count) noexcept;
  // plain_units over two bytes a character: compiled for the baseline, and on x86-64 for AVX2
  // (twice the characters a step; 64 characters with an escape last took 15% of such a str's
  // time at the baseline), which the AVX2 and AVX-512 tables hold.
  bool (*plain_ucs2)(const std::uint16_t* units, std::size_t count) noexcept;
  // Whether they compress each group of characters in one step (AVX-512 VBMI2): only then do
  // they cost about what copying the interpreter's UTF-8 form of the str costs.
  bool compressing;
};
const Utf8FromUnitsKernels* utf8_from_units_kernels_for(Isa isa, bool with_vbmi2 = true) noexcept;
const Utf8FromUnitsKernels& utf8_from_units_kernels() noexcept;

}  // namespace quoril::json
