// UTF-8 to UTF-16, Latin-1 and code points, a block of 16 bytes at a time (64 with AVX-512),
// what a stretch of text holds, and the table of these kernels per instruction set.
//
// For each of the 16 positions of a block, the unit that a character starting there would give
// is computed for every length at once and the right one kept by the lead byte's class (as
// vector lanes where the processor has them); in UTF-16 a character of four bytes gives its high
// surrogate at its first byte and its low one at its second. Then the units of the positions that
// give one are taken from a mask of them. No branch depends on the kind of a character, and the
// loop waits on nothing but the mask. A block of ASCII is widened whole. A character whose lead
// byte is in a block may end in the next one, so a block is taken only with 3 more bytes
// readable after it; the rest goes a character at a time.
#include "json/result_text.hpp"

#include "cpu_features.hpp"
#include "simd/simd.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#if defined(QUORIL_SIMD_X86_64)
#include <immintrin.h>
#endif

namespace quoril::json {
namespace {

constexpr std::size_t kBlock = 16;

// What a position of a block yields, from the byte there (`lead`) and the low six bits of the
// two after it (c1, c2): the one unit of a character of up to three bytes that starts there; for
// a character of four bytes, its high surrogate at its first byte and its low surrogate at its
// second (where c1 and c2 are its last two bytes), so that every unit of UTF-16 has a position
// of its own and a block yields one unit per marked position.
constexpr std::uint32_t kHighSurrogateBase = 0xD800 - (0x10000 >> 10);

// The same a position at a time, for the loops that take one: the character of two, three or
// four bytes from its lead byte and the low six bits of the bytes after it, and the surrogates
// of one of four bytes (the low one from the low six bits of its last two bytes).
constexpr std::uint32_t from_two(std::uint32_t lead, std::uint32_t c1) noexcept {
  return ((lead & 0x1FU) << 6) | c1;
}
constexpr std::uint32_t from_three(std::uint32_t lead, std::uint32_t c1,
                                   std::uint32_t c2) noexcept {
  return ((lead & 0x0FU) << 12) | (c1 << 6) | c2;
}
constexpr std::uint32_t from_four(std::uint32_t lead, std::uint32_t c1, std::uint32_t c2,
                                  std::uint32_t c3) noexcept {
  return ((lead & 7U) << 18) | (c1 << 12) | (c2 << 6) | c3;
}
constexpr std::uint32_t high_surrogate(std::uint32_t lead, std::uint32_t c1,
                                       std::uint32_t c2) noexcept {
  return kHighSurrogateBase + (((lead & 7U) << 8) | (c1 << 2) | (c2 >> 4));
}
constexpr std::uint32_t low_surrogate(std::uint32_t c2, std::uint32_t c3) noexcept {
  return 0xDC00 | ((c2 & 0x0FU) << 6) | c3;
}

#if defined(QUORIL_SIMD_X86_64)
// Eight lanes of units: `lead`, `second` and `third` hold the bytes at each position and the two
// after it, `previous` the byte before it, widened to 16 bits.
inline __m128i units_from(__m128i lead, __m128i second, __m128i third, __m128i previous) noexcept {
  const __m128i low6 = _mm_set1_epi16(0x3F);
  const __m128i c1 = _mm_and_si128(second, low6);
  const __m128i c2 = _mm_and_si128(third, low6);
  const __m128i two =
      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(lead, _mm_set1_epi16(0x1F)), 6), c1);
  // In 16 bits the shift by 12 keeps the lead byte's low four bits and drops the rest.
  const __m128i three =
      _mm_or_si128(_mm_or_si128(_mm_slli_epi16(lead, 12), _mm_slli_epi16(c1, 6)), c2);
  const __m128i high = _mm_add_epi16(
      _mm_set1_epi16(static_cast<short>(kHighSurrogateBase)),
      _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(lead, _mm_set1_epi16(7)), 8),
                                _mm_slli_epi16(c1, 2)),
                   _mm_srli_epi16(c2, 4)));
  const __m128i low =
      _mm_or_si128(_mm_set1_epi16(static_cast<short>(0xDC00)),
                   _mm_or_si128(_mm_slli_epi16(_mm_and_si128(c1, _mm_set1_epi16(0x0F)), 6), c2));
  const auto pick = [](__m128i where, __m128i chosen, __m128i other) {
    return _mm_or_si128(_mm_and_si128(where, chosen), _mm_andnot_si128(where, other));
  };
  __m128i units = pick(_mm_cmpgt_epi16(lead, _mm_set1_epi16(0xBF)), two, lead);
  units = pick(_mm_cmpgt_epi16(lead, _mm_set1_epi16(0xDF)), three, units);
  units = pick(_mm_cmpgt_epi16(lead, _mm_set1_epi16(0xEF)), high, units);
  return pick(_mm_cmpgt_epi16(previous, _mm_set1_epi16(0xEF)), low, units);
}

// Whether the 16 bytes at `at` are all ASCII; if not, the unit that each of their positions
// yields, and the mask of the positions that yield one (the first byte of every character, and
// the second of a character of four bytes). `first` says whether `at` is the text's start.
inline bool block_units(const unsigned char* at, bool first, std::uint16_t units[kBlock],
                        std::uint32_t& marked) noexcept {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if (_mm_movemask_epi8(bytes) == 0) return true;
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
  const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
  // The text starts at a character, so the byte before it counts as ASCII.
  const __m128i previous =
      first ? _mm_slli_si128(bytes, 1) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
  const __m128i top_two = _mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(0xC0)));
  const __m128i continuation = _mm_cmpeq_epi8(top_two, _mm_set1_epi8(static_cast<char>(0x80)));
  const __m128i top_four = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i second_of_four = _mm_cmpeq_epi8(_mm_and_si128(previous, top_four), top_four);
  marked = (~static_cast<std::uint32_t>(_mm_movemask_epi8(continuation)) |
            static_cast<std::uint32_t>(_mm_movemask_epi8(second_of_four))) &
           0xFFFFU;
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(units),
                   units_from(_mm_unpacklo_epi8(bytes, zero), _mm_unpacklo_epi8(next, zero),
                              _mm_unpacklo_epi8(after, zero), _mm_unpacklo_epi8(previous, zero)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(units + 8),
                   units_from(_mm_unpackhi_epi8(bytes, zero), _mm_unpackhi_epi8(next, zero),
                              _mm_unpackhi_epi8(after, zero), _mm_unpackhi_epi8(previous, zero)));
  return false;
}
#else
// The same, a position at a time.
inline bool block_units(const unsigned char* at, bool first, std::uint16_t units[kBlock],
                        std::uint32_t& marked) noexcept {
  std::uint64_t words[2];
  std::memcpy(words, at, kBlock);
  if (((words[0] | words[1]) & 0x8080808080808080ULL) == 0) return true;
  marked = 0;
  std::uint32_t previous = first ? 0 : at[-1];
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint32_t lead = at[i];
    const std::uint32_t c1 = at[i + 1] & 0x3FU;
    const std::uint32_t c2 = at[i + 2] & 0x3FU;
    std::uint32_t unit = lead;
    if (lead >= 0xC0) unit = from_two(lead, c1);
    if (lead >= 0xE0) unit = from_three(lead, c1, c2);
    if (lead >= 0xF0) unit = high_surrogate(lead, c1, c2);
    if (previous >= 0xF0) unit = low_surrogate(c1, c2);
    if ((lead & 0xC0U) != 0x80U || previous >= 0xF0) marked |= 1U << i;
    units[i] = static_cast<std::uint16_t>(unit);
    previous = lead;
  }
  return false;
}
#endif

// A block of ASCII as units.
inline void put_ascii(std::uint8_t* out, const unsigned char* in) noexcept {
  std::memcpy(out, in, kBlock);
}
inline void put_ascii(std::uint32_t* out, const unsigned char* in) noexcept {
  for (std::size_t i = 0; i < kBlock; ++i) out[i] = in[i];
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

// The characters from `in` (a position the blocks stopped at, which may fall inside a
// character whose units the blocks wrote, except the low surrogate of a character of four bytes
// whose first byte ends the last block) to `end`, a character at a time.
template <class Unit>
Unit* transcode_tail(const unsigned char* begin, const unsigned char* in, const unsigned char* end,
                     Unit* at) noexcept {
  if constexpr (sizeof(Unit) == 2) {
    if (in > begin && in < end && in[-1] >= 0xF0) {
      *at++ = static_cast<Unit>(low_surrogate(in[1] & 0x3FU, in[2] & 0x3FU));
    }
  }
  while (in < end && (*in & 0xC0U) == 0x80U) ++in;
  while (in < end) {
    const std::uint32_t b0 = *in;
    if (b0 < 0x80) {
      *at++ = static_cast<Unit>(b0);
      in += 1;
    } else if (b0 < 0xE0) {
      *at++ = static_cast<Unit>(from_two(b0, in[1] & 0x3FU));
      in += 2;
    } else if (b0 < 0xF0) {
      *at++ = static_cast<Unit>(from_three(b0, in[1] & 0x3FU, in[2] & 0x3FU));
      in += 3;
    } else {
      const std::uint32_t c1 = in[1] & 0x3FU;
      const std::uint32_t c2 = in[2] & 0x3FU;
      const std::uint32_t c3 = in[3] & 0x3FU;
      if constexpr (sizeof(Unit) == 4) {
        *at++ = from_four(b0, c1, c2, c3);
      } else {
        *at++ = static_cast<Unit>(high_surrogate(b0, c1, c2));
        *at++ = static_cast<Unit>(low_surrogate(c2, c3));
      }
      in += 4;
    }
  }
  return at;
}

// UTF-32: the code point of the character that would start at each of the 16 positions at `at`
// (which has 3 more bytes readable after them), and the mask of those where one starts; whether
// the block is all ASCII. A position at a time: the baseline kernel for text above U+FFFF that
// switches often, which the interpreter's decoder takes several times longer over.
inline bool block_code_points(const unsigned char* at, std::uint32_t code_points[kBlock],
                              std::uint32_t& marked) noexcept {
  std::uint64_t words[2];
  std::memcpy(words, at, kBlock);
  if (((words[0] | words[1]) & 0x8080808080808080ULL) == 0) return true;
  marked = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint32_t lead = at[i];
    const std::uint32_t c1 = at[i + 1] & 0x3FU;
    const std::uint32_t c2 = at[i + 2] & 0x3FU;
    const std::uint32_t c3 = at[i + 3] & 0x3FU;
    const std::uint32_t two = from_two(lead, c1);
    const std::uint32_t three = from_three(lead, c1, c2);
    const std::uint32_t four = from_four(lead, c1, c2, c3);
    std::uint32_t code_point = lead;
    code_point ^= (code_point ^ two) & (0U - static_cast<std::uint32_t>(lead >= 0xC0));
    code_point ^= (code_point ^ three) & (0U - static_cast<std::uint32_t>(lead >= 0xE0));
    code_point ^= (code_point ^ four) & (0U - static_cast<std::uint32_t>(lead >= 0xF0));
    code_points[i] = code_point;
    marked |= static_cast<std::uint32_t>((lead & 0xC0U) != 0x80U) << i;
  }
  return false;
}

// The units of `length` bytes of UTF-8 from `in` written to `out` (see ReencodeKernels).
template <class Unit>
std::size_t transcode(const unsigned char* in, std::size_t length, Unit* out) noexcept {
  const unsigned char* const begin = in;
  const unsigned char* const end = in + length;
  Unit* at = out;
  std::conditional_t<sizeof(Unit) == 4, std::uint32_t, std::uint16_t> units[kBlock];
  // A block's characters end within 3 bytes after it.
  while (static_cast<std::size_t>(end - in) >= kBlock + 3) {
    std::uint32_t marked = 0;
    bool ascii = false;
    if constexpr (sizeof(Unit) == 4) {
      ascii = block_code_points(in, units, marked);
    } else {
      ascii = block_units(in, in == begin, units, marked);
    }
    if (ascii) {
      put_ascii(at, in);
      at += kBlock;
    } else {
      // Every position's unit is written, and the cursor moves past those that yield one: a
      // fixed count of steps, where a loop over the mask's bits ends at a point that varies
      // from block to block and mispredicts.
      for (std::size_t i = 0; i < kBlock; ++i) {
        *at = static_cast<Unit>(units[i]);
        at += (marked >> i) & 1U;
      }
    }
    in += kBlock;
  }
  return static_cast<std::size_t>(transcode_tail(begin, in, end, at) - out);
}

#if defined(QUORIL_SIMD_X86_64)
// AVX-512: the units of 16 positions in one vector of 16-bit lanes, spread to 32-bit lanes and
// compressed to the marked positions (vpcompressd, AVX-512F) in one step, where the baseline
// takes the 16 positions one at a time; 64 bytes of ASCII are widened at once.
#define QUORIL_REENCODE_AVX512 QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) inline

using simd::avx512::shift_left32;

QUORIL_REENCODE_AVX512 __m256i widened(const unsigned char* bytes) noexcept {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

QUORIL_REENCODE_AVX512 __m256i units_avx512(const unsigned char* at,
                                            __mmask16 second_of_four) noexcept {
  const __m256i lead = widened(at);
  const __m256i low6 = _mm256_set1_epi16(0x3F);
  const __m256i c1 = _mm256_and_si256(widened(at + 1), low6);
  const __m256i c2 = _mm256_and_si256(widened(at + 2), low6);
  const __m256i two =
      _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(lead, _mm256_set1_epi16(0x1F)), 6), c1);
  const __m256i three =
      _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(lead, 12), _mm256_slli_epi16(c1, 6)), c2);
  const __m256i high = _mm256_add_epi16(
      _mm256_set1_epi16(static_cast<short>(kHighSurrogateBase)),
      _mm256_or_si256(
          _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(lead, _mm256_set1_epi16(7)), 8),
                          _mm256_slli_epi16(c1, 2)),
          _mm256_srli_epi16(c2, 4)));
  const __m256i low = _mm256_or_si256(
      _mm256_set1_epi16(static_cast<short>(0xDC00)),
      _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(c1, _mm256_set1_epi16(0x0F)), 6), c2));
  __m256i units =
      _mm256_mask_blend_epi16(_mm256_cmpgt_epi16_mask(lead, _mm256_set1_epi16(0xBF)), lead, two);
  units =
      _mm256_mask_blend_epi16(_mm256_cmpgt_epi16_mask(lead, _mm256_set1_epi16(0xDF)), units, three);
  units =
      _mm256_mask_blend_epi16(_mm256_cmpgt_epi16_mask(lead, _mm256_set1_epi16(0xEF)), units, high);
  return _mm256_mask_blend_epi16(second_of_four, units, low);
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

QUORIL_REENCODE_AVX512 __m512i widened32(const unsigned char* bytes) noexcept {
  return _mm512_maskz_cvtepu8_epi32(0xFFFF,
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

// The code points of 16 positions in 32-bit lanes (see block_code_points).
QUORIL_REENCODE_AVX512 __m512i code_points_avx512(const unsigned char* at) noexcept {
  const __m512i lead = widened32(at);
  const __m512i low6 = _mm512_set1_epi32(0x3F);
  const __m512i c1 = _mm512_and_si512(widened32(at + 1), low6);
  const __m512i c2 = _mm512_and_si512(widened32(at + 2), low6);
  const __m512i c3 = _mm512_and_si512(widened32(at + 3), low6);
  const __m512i two =
      _mm512_or_si512(shift_left32(_mm512_and_si512(lead, _mm512_set1_epi32(0x1F)), 6), c1);
  const __m512i three = _mm512_or_si512(
      _mm512_or_si512(shift_left32(_mm512_and_si512(lead, _mm512_set1_epi32(0x0F)), 12),
                      shift_left32(c1, 6)),
      c2);
  const __m512i four = _mm512_or_si512(
      _mm512_or_si512(shift_left32(_mm512_and_si512(lead, _mm512_set1_epi32(7)), 18),
                      shift_left32(c1, 12)),
      _mm512_or_si512(shift_left32(c2, 6), c3));
  __m512i code_points =
      _mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(lead, _mm512_set1_epi32(0xBF)), lead, two);
  code_points = _mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(lead, _mm512_set1_epi32(0xDF)),
                                        code_points, three);
  return _mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(lead, _mm512_set1_epi32(0xEF)),
                                 code_points, four);
}

// The units of the characters that start in a window of 64 bytes (`bytes`, at `in`) holding some
// beyond ASCII, at `at`; returns the new end. `carried` is the second byte of a character of
// four whose lead ended the window before, and is set for the next.
template <class Unit>
QUORIL_REENCODE_AVX512 Unit* window_avx512(const unsigned char* in, __m512i bytes,
                                           std::uint64_t& carried, Unit* at) noexcept {
  const std::uint64_t continuation =
      _mm512_cmpeq_epi8_mask(_mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xC0))),
                             _mm512_set1_epi8(static_cast<char>(0x80)));
  const std::uint64_t leads_of_four =
      _mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(0xF0)));
  // Code points take one unit each; in UTF-16 a character of four bytes takes two.
  const std::uint64_t second_of_four = sizeof(Unit) == 4 ? 0 : (leads_of_four << 1) | carried;
  carried = sizeof(Unit) == 4 ? 0 : leads_of_four >> 63;
  const std::uint64_t marked = ~continuation | second_of_four;
  for (std::size_t block = 0; block < 64; block += kBlock) {
    const auto block_marked = static_cast<__mmask16>(marked >> block);
    if constexpr (sizeof(Unit) == 4) {
      _mm512_storeu_si512(
          at, _mm512_maskz_compress_epi32(block_marked, code_points_avx512(in + block)));
    } else {
      put_compressed(
          at, _mm512_maskz_compress_epi32(
                  block_marked,
                  _mm512_maskz_cvtepu16_epi32(
                      0xFFFF,
                      units_avx512(in + block, static_cast<__mmask16>(second_of_four >> block)))));
    }
    at += std::popcount(static_cast<unsigned>(block_marked));
  }
  return at;
}

// The units of a window of 64 bytes of ASCII.
template <class Unit>
QUORIL_REENCODE_AVX512 void ascii_window_avx512(const unsigned char* in, __m512i bytes,
                                                Unit* at) noexcept {
  if constexpr (sizeof(Unit) == 4) {
    for (std::size_t block = 0; block < 64; block += kBlock) {
      _mm512_storeu_si512(at + block, widened32(in + block));
    }
  } else {
    put_ascii_64(at, in, bytes);
  }
}

// A window of 64 bytes: its units at `at`, returning the new end (see window_avx512).
struct Avx512Window {
  template <class Unit>
  QUORIL_REENCODE_AVX512 static Unit* take(const unsigned char* in, std::uint64_t& carried,
                                           Unit* at) noexcept {
    const __m512i bytes = _mm512_loadu_si512(in);
    if (_mm512_movepi8_mask(bytes) == 0) {
      ascii_window_avx512(in, bytes, at);
      carried = 0;
      return at + 64;
    }
    return window_avx512(in, bytes, carried, at);
  }

  // The upper halves of the vector registers are left clear, as code compiled for SSE
  // expects: dirty ones made its instructions wait on them (a baseline escape after a
  // re-encoding measured 5x slower).
  QUORIL_REENCODE_AVX512 static void finish() noexcept { _mm256_zeroupper(); }
};

// With VBMI2, a window with no character above U+FFFF (nor the end of one from the window
// before) is taken 32 positions at a time in 16-bit lanes and compressed with vpcompressw,
// where the kernel above takes 16 at a time in 32-bit lanes: half the instructions.
#define QUORIL_REENCODE_VBMI2 QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET ",avx512vbmi2") inline

QUORIL_REENCODE_VBMI2 __m512i widened16(const unsigned char* bytes) noexcept {
  return _mm512_maskz_cvtepu8_epi16(~__mmask32{0},
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)));
}

QUORIL_REENCODE_VBMI2 __m512i shift_left16(__m512i lanes, unsigned count) noexcept {
  return _mm512_maskz_slli_epi16(~__mmask32{0}, lanes, count);
}

// The characters up to U+FFFF that start at 32 positions, each in a 16-bit lane (a lane at a
// position that starts none holds a value the caller drops).
QUORIL_REENCODE_VBMI2 __m512i bmp_units_vbmi2(const unsigned char* at) noexcept {
  const __m512i lead = widened16(at);
  const __m512i low6 = _mm512_set1_epi16(0x3F);
  const __m512i c1 = _mm512_and_si512(widened16(at + 1), low6);
  const __m512i c2 = _mm512_and_si512(widened16(at + 2), low6);
  const __m512i two =
      _mm512_or_si512(shift_left16(_mm512_and_si512(lead, _mm512_set1_epi16(0x1F)), 6), c1);
  // The lead's top bits leave the lane.
  const __m512i three =
      _mm512_or_si512(_mm512_or_si512(shift_left16(lead, 12), shift_left16(c1, 6)), c2);
  const __m512i units =
      _mm512_mask_blend_epi16(_mm512_cmpgt_epi16_mask(lead, _mm512_set1_epi16(0xBF)), lead, two);
  return _mm512_mask_blend_epi16(_mm512_cmpgt_epi16_mask(lead, _mm512_set1_epi16(0xDF)), units,
                                 three);
}

// Stores 32 units held in 16-bit lanes.
QUORIL_REENCODE_VBMI2 void put_words(std::uint16_t* out, __m512i words) noexcept {
  _mm512_storeu_si512(out, words);
}
QUORIL_REENCODE_VBMI2 void put_words(std::uint8_t* out, __m512i words) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, words));
}
QUORIL_REENCODE_VBMI2 void put_words(std::uint32_t* out, __m512i words) noexcept {
  // Each half spread to 32-bit lanes by a permutation: word k to the low half of lane k, the
  // high halves cleared by the mask.
  const __m512i low_half = _mm512_set_epi16(15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8,
                                            8, 7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
  const __m512i high_half = _mm512_add_epi16(low_half, _mm512_set1_epi16(16));
  const __mmask32 low_words = 0x55555555;
  _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi16(low_words, low_half, words));
  _mm512_storeu_si512(out + 16, _mm512_maskz_permutexvar_epi16(low_words, high_half, words));
}

struct Vbmi2Window : Avx512Window {
  template <class Unit>
  QUORIL_REENCODE_VBMI2 static Unit* take(const unsigned char* in, std::uint64_t& carried,
                                          Unit* at) noexcept {
    const __m512i bytes = _mm512_loadu_si512(in);
    if (carried == 0 && _mm512_movepi8_mask(bytes) != 0 &&
        _mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(0xF0))) == 0) {
      const std::uint64_t starts = ~_mm512_cmpeq_epi8_mask(
          _mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xC0))),
          _mm512_set1_epi8(static_cast<char>(0x80)));
      for (std::size_t half = 0; half < 64; half += 32) {
        const auto half_starts = static_cast<__mmask32>(starts >> half);
        put_words(at, _mm512_maskz_compress_epi16(half_starts, bmp_units_vbmi2(in + half)));
        at += std::popcount(static_cast<std::uint32_t>(half_starts));
      }
      return at;
    }
    return Avx512Window::take(in, carried, at);
  }
};

// The kernels store whole vectors at the end of what they wrote. A position gives at most one
// unit, so that end never passes the position being read; and a window is read only while 67
// bytes remain, so what a store writes stays within `length` units. The loop holds no vector
// of its own, so that each entry below compiles it for its instruction set.
template <class Window, class Unit>
QUORIL_SIMD_ALWAYS_INLINE std::size_t transcode_windows(const unsigned char* in, std::size_t length,
                                                        Unit* out) noexcept {
  constexpr std::size_t kWide = 64;
  const unsigned char* const begin = in;
  const unsigned char* const end = in + length;
  Unit* at = out;
  std::uint64_t carried = 0;
  // A block's characters end within 3 bytes after it.
  while (static_cast<std::size_t>(end - in) >= kWide + 3) {
    at = Window::take(in, carried, at);
    in += kWide;
  }
  Window::finish();
  return static_cast<std::size_t>(transcode_tail(begin, in, end, at) - out);
}

QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
std::size_t utf16_avx512(const char* text, std::size_t length, std::uint16_t* out) noexcept {
  return transcode_windows<Avx512Window>(reinterpret_cast<const unsigned char*>(text), length, out);
}
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
std::size_t latin1_avx512(const char* text, std::size_t length, std::uint8_t* out) noexcept {
  return transcode_windows<Avx512Window>(reinterpret_cast<const unsigned char*>(text), length, out);
}
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
std::size_t utf32_avx512(const char* text, std::size_t length, std::uint32_t* out) noexcept {
  return transcode_windows<Avx512Window>(reinterpret_cast<const unsigned char*>(text), length, out);
}
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET ",avx512vbmi2")
std::size_t utf16_vbmi2(const char* text, std::size_t length, std::uint16_t* out) noexcept {
  return transcode_windows<Vbmi2Window>(reinterpret_cast<const unsigned char*>(text), length, out);
}
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET ",avx512vbmi2")
std::size_t latin1_vbmi2(const char* text, std::size_t length, std::uint8_t* out) noexcept {
  return transcode_windows<Vbmi2Window>(reinterpret_cast<const unsigned char*>(text), length, out);
}
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET ",avx512vbmi2")
std::size_t utf32_vbmi2(const char* text, std::size_t length, std::uint32_t* out) noexcept {
  return transcode_windows<Vbmi2Window>(reinterpret_cast<const unsigned char*>(text), length, out);
}
#endif

std::size_t utf16_blocks(const char* text, std::size_t length, std::uint16_t* out) noexcept {
  return transcode(reinterpret_cast<const unsigned char*>(text), length, out);
}
std::size_t latin1_blocks(const char* text, std::size_t length, std::uint8_t* out) noexcept {
  return transcode(reinterpret_cast<const unsigned char*>(text), length, out);
}
std::size_t utf32_blocks(const char* text, std::size_t length, std::uint32_t* out) noexcept {
  return transcode(reinterpret_cast<const unsigned char*>(text), length, out);
}

}  // namespace

namespace {

// Blocks at i and at i - 1: a lead byte is a byte from 0xC0 up, one after ASCII a switch.
// `count` counts the set bits of a mask: in plain arithmetic at the baseline (where
// std::popcount is a library call), with the instruction where the kernel has it.
template <class Block, class Count>
QUORIL_SIMD_ALWAYS_INLINE TextMix text_mix_blocks(const char* text, std::size_t length,
                                                  Count count) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  TextMix mix;
  if (length == 0) return mix;
  mix.beyond_ascii = bytes[0] >= 0xC0;
  mix.switches = mix.beyond_ascii;
  mix.astral = bytes[0] >= 0xF0;
  std::size_t i = 1;
  for (; i + Block::kBytes <= length; i += Block::kBytes) {
    const Block block = Block::load(bytes + i);
    const auto high = block.high_bit().bits();
    const auto below_lead = (block < Block::splat(0xC0)).bits();
    const auto below_four = (block < Block::splat(0xF0)).bits();
    const auto before_high = Block::load(bytes + i - 1).high_bit().bits();
    const auto leads = high & ~below_lead;
    mix.beyond_ascii += count(leads);
    mix.switches += count(leads & ~before_high);
    mix.astral += count(high & ~below_four);
  }
  for (; i < length; ++i) {
    const bool lead = bytes[i] >= 0xC0;
    mix.beyond_ascii += lead;
    mix.switches += lead && bytes[i - 1] < 0x80;
    mix.astral += bytes[i] >= 0xF0;
  }
  return mix;
}

TextMix text_mix_baseline(const char* text, std::size_t length) noexcept {
  return text_mix_blocks<simd::BaselineBlock>(
      text, length, [](std::uint64_t bits) { return simd::count_bits(bits); });
}

#if defined(QUORIL_SIMD_X86_64)
struct CountWithInstruction {
  QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
  std::size_t operator()(std::uint64_t bits) const noexcept {
    return static_cast<std::size_t>(_mm_popcnt_u64(bits));
  }
};

QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
TextMix text_mix_avx512(const char* text, std::size_t length) noexcept {
  return text_mix_blocks<simd::avx512::Block>(text, length, CountWithInstruction{});
}
#endif

// The widest character of a text from whether it holds a byte from 0x80, from 0xC4 and from
// 0xF0 up (widest_of_byte).
Widest widest_from(bool high, bool beyond_latin1, bool astral) noexcept {
  if (astral) return Widest::kAstral;
  if (beyond_latin1) return Widest::kBmp;
  return high ? Widest::kLatin1 : Widest::kAscii;
}

// What text_shape gathers, a block at a time: the bytes from 0x80, from 0xC4 and from 0xF0 up,
// as masks, and the count of continuation bytes.
struct ShapeMasks {
  std::uint64_t high = 0;
  std::uint64_t beyond_latin1 = 0;
  std::uint64_t astral = 0;
};
template <class Block, class Count>
QUORIL_SIMD_ALWAYS_INLINE void take_shape(const Block& block, ShapeMasks& masks,
                                          std::size_t& continuations, Count count) noexcept {
  const std::uint64_t top = block.high_bit().bits();
  continuations += count(top & std::uint64_t{(block < Block::splat(0xC0)).bits()});
  masks.high |= top;
  masks.beyond_latin1 |= top & ~std::uint64_t{(block < Block::splat(0xC4)).bits()};
  masks.astral |= top & ~std::uint64_t{(block < Block::splat(0xF0)).bits()};
}

// The bytes after the last whole block go in one block read masked where the block type has
// that load (which reads nothing past the text, and gives zeros there), so that short stretches
// cost a step each; else a byte at a time.
template <class Block, class Count>
QUORIL_SIMD_ALWAYS_INLINE TextShape text_shape_blocks(const char* text, std::size_t length,
                                                      Count count) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  ShapeMasks masks;
  TextShape shape;
  std::size_t i = 0;
  for (; i + Block::kBytes <= length; i += Block::kBytes) {
    take_shape(Block::load(bytes + i), masks, shape.continuations, count);
  }
  unsigned char highest = 0;
  if constexpr (requires { Block::load_first(bytes, length); }) {
    if (i < length) {
      take_shape(Block::load_first(bytes + i, length - i), masks, shape.continuations, count);
    }
  } else {
    for (; i < length; ++i) {
      highest = bytes[i] > highest ? bytes[i] : highest;
      shape.continuations += (bytes[i] & 0xC0) == 0x80;
    }
  }
  shape.widest = std::max(widest_from(masks.high != 0, masks.beyond_latin1 != 0, masks.astral != 0),
                          widest_of_byte(highest));
  return shape;
}

TextShape text_shape_baseline(const char* text, std::size_t length) noexcept {
  return text_shape_blocks<simd::BaselineBlock>(
      text, length, [](std::uint64_t bits) { return simd::count_bits(bits); });
}

#if defined(QUORIL_SIMD_X86_64)
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
TextShape text_shape_avx512(const char* text, std::size_t length) noexcept {
  const TextShape shape =
      text_shape_blocks<simd::avx512::Block>(text, length, CountWithInstruction{});
  _mm256_zeroupper();  // as in Avx512Window::finish
  return shape;
}
#endif

}  // namespace

TextMix text_mix(const char* text, std::size_t length) noexcept {
  return text_mix_baseline(text, length);
}

TextShape text_shape(const char* text, std::size_t length) noexcept {
  return text_shape_baseline(text, length);
}

const ReencodeKernels* reencode_kernels_for(Isa isa, bool with_vbmi2) noexcept {
  // The block loops: SSE2 on x86-64, the portable blocks elsewhere.
  static constexpr ReencodeKernels kBaseline = {utf16_blocks,
                                                latin1_blocks,
                                                utf32_blocks,
                                                utf8_from_ucs1_blocks,
                                                utf8_from_ucs2_blocks,
                                                utf8_from_ucs4_blocks,
                                                text_mix_baseline,
                                                text_shape_baseline,
                                                false,
                                                false};
#if defined(QUORIL_SIMD_X86_64)
  static constexpr ReencodeKernels kAvx512 = {utf16_avx512,
                                              latin1_avx512,
                                              utf32_avx512,
                                              utf8_from_ucs1_blocks,
                                              utf8_from_ucs2_blocks,
                                              utf8_from_ucs4_blocks,
                                              text_mix_avx512,
                                              text_shape_avx512,
                                              true,
                                              false};
  static constexpr ReencodeKernels kAvx512Vbmi2 = {utf16_vbmi2,
                                                   latin1_vbmi2,
                                                   utf32_vbmi2,
                                                   utf8_from_ucs1_vbmi2,
                                                   utf8_from_ucs2_vbmi2,
                                                   utf8_from_ucs4_vbmi2,
                                                   text_mix_avx512,
                                                   text_shape_avx512,
                                                   true,
                                                   true};
  if (!isa_available(isa)) return nullptr;
  if (isa == Isa::kSse2) return &kBaseline;
  if (isa == Isa::kAvx512) {
    return with_vbmi2 && avx512_vbmi2_available() ? &kAvx512Vbmi2 : &kAvx512;
  }
  return nullptr;
#else
  (void)with_vbmi2;
  return isa == Isa::kPortable ? &kBaseline : nullptr;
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
