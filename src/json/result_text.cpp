// UTF-8 to UTF-16 and to Latin-1, a block of 16 bytes at a time.
//
// For each of the 16 positions of a block, the unit of the character that would start there is
// computed for all three lengths at once and the right one kept by the lead byte's class (as
// vector lanes where the processor has them); then the units at the positions where characters
// do start (every byte but 0x80-0xBF) are taken in turn from a mask of them. No branch depends
// on the kind of a character, and the loop waits on nothing but the mask. A block of ASCII is
// widened whole. A character whose lead byte is in a block may end in the next one, so a block
// is taken only with 2 more bytes readable after it; the rest goes a character at a time.
#include "json/result_text.hpp"

#include "cpu_features.hpp"
#include "simd/platform.hpp"

#include <bit>
#include <cstring>

#if defined(QUORIL_SIMD_X86_64)
#include <immintrin.h>
#endif

namespace quoril::json {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kBlockReach = kBlock + 2;  // a block's characters end within this

#if defined(QUORIL_SIMD_X86_64)
// Eight lanes of the units starting at each position: `lead`, `second` and `third` hold the
// bytes at the position and the two after it, widened to 16 bits.
inline __m128i units_from(__m128i lead, __m128i second, __m128i third) noexcept {
  const __m128i low6 = _mm_set1_epi16(0x3F);
  const __m128i c1 = _mm_and_si128(second, low6);
  const __m128i c2 = _mm_and_si128(third, low6);
  const __m128i two =
      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(lead, _mm_set1_epi16(0x1F)), 6), c1);
  // In 16 bits the shift by 12 keeps the lead byte's low four bits and drops the rest.
  const __m128i three =
      _mm_or_si128(_mm_or_si128(_mm_slli_epi16(lead, 12), _mm_slli_epi16(c1, 6)), c2);
  const __m128i starts_two = _mm_cmpgt_epi16(lead, _mm_set1_epi16(0xBF));
  const __m128i starts_three = _mm_cmpgt_epi16(lead, _mm_set1_epi16(0xDF));
  __m128i units = _mm_or_si128(_mm_and_si128(starts_two, two), _mm_andnot_si128(starts_two, lead));
  units = _mm_or_si128(_mm_and_si128(starts_three, three), _mm_andnot_si128(starts_three, units));
  return units;
}

// Whether the 16 bytes at `at` are all ASCII; if not, the unit of the character that would
// start at each of their positions (characters of up to three bytes), and the mask of the
// positions where characters start.
inline bool block_units(const unsigned char* at, std::uint16_t units[kBlock],
                        std::uint32_t& starts) noexcept {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if (_mm_movemask_epi8(bytes) == 0) return true;
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
  const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
  const __m128i continuation =
      _mm_cmpeq_epi8(_mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(0xC0))),
                     _mm_set1_epi8(static_cast<char>(0x80)));
  starts = ~static_cast<std::uint32_t>(_mm_movemask_epi8(continuation)) & 0xFFFFU;
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(units),
                   units_from(_mm_unpacklo_epi8(bytes, zero), _mm_unpacklo_epi8(next, zero),
                              _mm_unpacklo_epi8(after, zero)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(units + 8),
                   units_from(_mm_unpackhi_epi8(bytes, zero), _mm_unpackhi_epi8(next, zero),
                              _mm_unpackhi_epi8(after, zero)));
  return false;
}
#else
// The same, a position at a time.
inline bool block_units(const unsigned char* at, std::uint16_t units[kBlock],
                        std::uint32_t& starts) noexcept {
  std::uint64_t words[2];
  std::memcpy(words, at, kBlock);
  if (((words[0] | words[1]) & 0x8080808080808080ULL) == 0) return true;
  starts = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint32_t lead = at[i];
    if ((lead & 0xC0U) != 0x80U) starts |= 1U << i;
    const std::uint32_t c1 = at[i + 1] & 0x3FU;
    const std::uint32_t c2 = at[i + 2] & 0x3FU;
    std::uint32_t unit = lead;
    if (lead >= 0xC0) unit = ((lead & 0x1FU) << 6) | c1;
    if (lead >= 0xE0) unit = ((lead & 0x0FU) << 12) | (c1 << 6) | c2;
    units[i] = static_cast<std::uint16_t>(unit);
  }
  return false;
}
#endif

// A block of ASCII as units.
inline void put_ascii(std::uint8_t* out, const unsigned char* in) noexcept {
  std::memcpy(out, in, kBlock);
}
inline void put_ascii(std::uint16_t* out, const unsigned char* in) noexcept {
#if defined(QUORIL_SIMD_X86_64)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
#else
  for (std::size_t i = 0; i < kBlock; ++i) out[i] = in[i];
#endif
}

// The code point of up to three bytes that starts at `at` and the bytes it takes, reading none
// past the character.
inline std::uint32_t code_point_at(const unsigned char* at, std::size_t& length) noexcept {
  const std::uint32_t b0 = at[0];
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  if (b0 < 0xE0) {
    length = 2;
    return ((b0 & 0x1FU) << 6) | (at[1] & 0x3FU);
  }
  length = 3;
  return ((b0 & 0x0FU) << 12) | ((at[1] & 0x3FU) << 6) | (at[2] & 0x3FU);
}

// The units of `length` bytes of UTF-8 from `in` with no character above U+FFFF (or, for
// Latin-1 units, U+00FF) written to `out`, which has room for `length` units; returns how many.
template <class Unit>
std::size_t transcode(const unsigned char* in, std::size_t length, Unit* out) noexcept {
  const unsigned char* const end = in + length;
  Unit* at = out;
  std::uint16_t units[kBlock];
  while (static_cast<std::size_t>(end - in) >= kBlockReach) {
    std::uint32_t starts = 0;
    if (block_units(in, units, starts)) {
      put_ascii(at, in);
      at += kBlock;
    } else {
      // Every position's unit is written, and the cursor moves past those where a character
      // starts: a fixed count of steps, where a loop over the mask's bits ends at a point that
      // varies from block to block and mispredicts.
      for (std::size_t i = 0; i < kBlock; ++i) {
        *at = static_cast<Unit>(units[i]);
        at += (starts >> i) & 1U;
      }
    }
    in += kBlock;
  }
  // The blocks end at a block edge, which may fall inside a character: skip the rest of it,
  // already written.
  while (in < end && (*in & 0xC0U) == 0x80U) ++in;
  while (in < end) {
    std::size_t taken = 0;
    const std::uint32_t code_point = code_point_at(in, taken);
    *at++ = static_cast<Unit>(code_point);
    in += taken;
  }
  return static_cast<std::size_t>(at - out);
}

#if defined(QUORIL_SIMD_X86_64)
// AVX-512: the units of 16 positions in one vector of 16-bit lanes, spread to 32-bit lanes and
// compressed to the positions where characters start (vpcompressd, AVX-512F) in one step,
// where the baseline takes the 16 positions one at a time; 64 bytes of ASCII are widened at
// once.
#define QUORIL_REENCODE_AVX512 QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) inline

QUORIL_REENCODE_AVX512 __m256i units_avx512(const unsigned char* at) noexcept {
  const __m256i lead = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  const __m256i low6 = _mm256_set1_epi16(0x3F);
  const __m256i c1 = _mm256_and_si256(
      _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1))), low6);
  const __m256i c2 = _mm256_and_si256(
      _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2))), low6);
  const __m256i two =
      _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(lead, _mm256_set1_epi16(0x1F)), 6), c1);
  const __m256i three =
      _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(lead, 12), _mm256_slli_epi16(c1, 6)), c2);
  const __mmask16 starts_two = _mm256_cmpgt_epi16_mask(lead, _mm256_set1_epi16(0xBF));
  const __mmask16 starts_three = _mm256_cmpgt_epi16_mask(lead, _mm256_set1_epi16(0xDF));
  return _mm256_mask_blend_epi16(starts_three, _mm256_mask_blend_epi16(starts_two, lead, two),
                                 three);
}

QUORIL_REENCODE_AVX512 void put_compressed(std::uint16_t* out, __m512i code_points) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm512_maskz_cvtepi32_epi16(0xFFFF, code_points));
}
QUORIL_REENCODE_AVX512 void put_compressed(std::uint8_t* out, __m512i code_points) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm512_maskz_cvtepi32_epi8(0xFFFF, code_points));
}
QUORIL_REENCODE_AVX512 void put_ascii_64(std::uint16_t* out, const unsigned char* in,
                                         __m512i) noexcept {
  const __mmask32 all = ~__mmask32{0};
  _mm512_storeu_si512(out, _mm512_maskz_cvtepu8_epi16(
                               all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in))));
  _mm512_storeu_si512(out + 32,
                      _mm512_maskz_cvtepu8_epi16(
                          all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32))));
}
QUORIL_REENCODE_AVX512 void put_ascii_64(std::uint8_t* out, const unsigned char*,
                                         __m512i bytes) noexcept {
  _mm512_storeu_si512(out, bytes);
}

template <class Unit>
QUORIL_REENCODE_AVX512 std::size_t transcode_avx512(const unsigned char* in, std::size_t length,
                                                    Unit* out) noexcept {
  constexpr std::size_t kWide = 64;
  const unsigned char* const end = in + length;
  Unit* at = out;
  while (static_cast<std::size_t>(end - in) >= kWide + 2) {
    const __m512i bytes = _mm512_loadu_si512(in);
    const std::uint64_t high = _mm512_movepi8_mask(bytes);
    if (high == 0) {
      put_ascii_64(at, in, bytes);
      at += kWide;
      in += kWide;
      continue;
    }
    const std::uint64_t continuation =
        _mm512_cmpeq_epi8_mask(_mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xC0))),
                               _mm512_set1_epi8(static_cast<char>(0x80)));
    const std::uint64_t starts = ~continuation;
    for (std::size_t block = 0; block < kWide; block += kBlock) {
      const auto block_starts = static_cast<__mmask16>(starts >> block);
      const __m512i code_points = _mm512_maskz_compress_epi32(
          block_starts, _mm512_maskz_cvtepu16_epi32(0xFFFF, units_avx512(in + block)));
      put_compressed(at, code_points);
      at += std::popcount(static_cast<unsigned>(block_starts));
    }
    in += kWide;
  }
  while (in < end && (*in & 0xC0U) == 0x80U) ++in;
  while (in < end) {
    std::size_t taken = 0;
    *at++ = static_cast<Unit>(code_point_at(in, taken));
    in += taken;
  }
  return static_cast<std::size_t>(at - out);
}

QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
std::size_t utf16_avx512(const char* text, std::size_t length, std::uint16_t* out) noexcept {
  return transcode_avx512(reinterpret_cast<const unsigned char*>(text), length, out);
}
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
std::size_t latin1_avx512(const char* text, std::size_t length, std::uint8_t* out) noexcept {
  return transcode_avx512(reinterpret_cast<const unsigned char*>(text), length, out);
}
#endif

std::size_t utf16_blocks(const char* text, std::size_t length, std::uint16_t* out) noexcept {
  return transcode(reinterpret_cast<const unsigned char*>(text), length, out);
}
std::size_t latin1_blocks(const char* text, std::size_t length, std::uint8_t* out) noexcept {
  return transcode(reinterpret_cast<const unsigned char*>(text), length, out);
}

}  // namespace

const ReencodeKernels* reencode_kernels_for(Isa isa) noexcept {
#if defined(QUORIL_SIMD_X86_64)
  static constexpr ReencodeKernels kSse2 = {utf16_blocks, latin1_blocks, false};
  static constexpr ReencodeKernels kAvx512 = {utf16_avx512, latin1_avx512, true};
  if (!isa_available(isa)) return nullptr;
  if (isa == Isa::kSse2) return &kSse2;
  if (isa == Isa::kAvx512) return &kAvx512;
  return nullptr;
#else
  static constexpr ReencodeKernels kPortable = {utf16_blocks, latin1_blocks, false};
  return isa == Isa::kPortable ? &kPortable : nullptr;
#endif
}

const ReencodeKernels& reencode_kernels() noexcept {
#if defined(QUORIL_SIMD_X86_64)
  static const ReencodeKernels* const kernels =
      reencode_kernels_for(isa_available(Isa::kAvx512) ? Isa::kAvx512 : Isa::kSse2);
#else
  static const ReencodeKernels* const kernels = reencode_kernels_for(Isa::kPortable);
#endif
  return *kernels;
}

}  // namespace quoril::json
