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
// elsewhere), the compressing ones for AVX-512 where the processor has VBMI2 (unless
// `with_vbmi2` is false); null for any other level, or one this processor cannot run.
// utf8_from_units_kernels() are the best this processor runs, chosen on first use: those of
// best_isa(), or the baseline's where that level has none of its own.
struct Utf8FromUnitsKernels {
  char* (*from_ucs1)(char* out, const std::uint8_t* units, std::size_t count) noexcept;
  char* (*from_ucs2)(char* out, const std::uint16_t* units, std::size_t count) noexcept;
  char* (*from_ucs4)(char* out, const std::uint32_t* units, std::size_t count) noexcept;
  // Whether they compress each group of characters in one step (AVX-512 VBMI2): only then do
  // they cost about what copying the interpreter's UTF-8 form of the str costs.
  bool compressing;
};
const Utf8FromUnitsKernels* utf8_from_units_kernels_for(Isa isa, bool with_vbmi2 = true) noexcept;
const Utf8FromUnitsKernels& utf8_from_units_kernels() noexcept;

}  // namespace quoril::json
