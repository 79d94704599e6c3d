// UTF-8 to UTF-16, Latin-1 and code points, a block of 16 bytes at a time; and a str's
// characters back to UTF-8, 16 at a time.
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
    if (lead >= 0xC0) unit = ((lead & 0x1FU) << 6) | c1;
    if (lead >= 0xE0) unit = ((lead & 0x0FU) << 12) | (c1 << 6) | c2;
    if (lead >= 0xF0) unit = kHighSurrogateBase + (((lead & 7U) << 8) | (c1 << 2) | (c2 >> 4));
    if (previous >= 0xF0) unit = 0xDC00 | ((c1 & 0x0FU) << 6) | c2;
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
      *at++ = static_cast<Unit>(0xDC00 | ((in[1] & 0x0FU) << 6) | (in[2] & 0x3FU));
    }
  }
  while (in < end && (*in & 0xC0U) == 0x80U) ++in;
  while (in < end) {
    const std::uint32_t b0 = *in;
    if (b0 < 0x80) {
      *at++ = static_cast<Unit>(b0);
      in += 1;
    } else if (b0 < 0xE0) {
      *at++ = static_cast<Unit>(((b0 & 0x1FU) << 6) | (in[1] & 0x3FU));
      in += 2;
    } else if (b0 < 0xF0) {
      *at++ = static_cast<Unit>(((b0 & 0x0FU) << 12) | ((in[1] & 0x3FU) << 6) | (in[2] & 0x3FU));
      in += 3;
    } else {
      const std::uint32_t c1 = in[1] & 0x3FU;
      const std::uint32_t c2 = in[2] & 0x3FU;
      const std::uint32_t c3 = in[3] & 0x3FU;
      if constexpr (sizeof(Unit) == 4) {
        *at++ = ((b0 & 7U) << 18) | (c1 << 12) | (c2 << 6) | c3;
      } else {
        *at++ = static_cast<Unit>(kHighSurrogateBase + (((b0 & 7U) << 8) | (c1 << 2) | (c2 >> 4)));
        *at++ = static_cast<Unit>(0xDC00 | ((c2 & 0x0FU) << 6) | c3);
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
    const std::uint32_t two = ((lead & 0x1FU) << 6) | c1;
    const std::uint32_t three = ((lead & 0x0FU) << 12) | (c1 << 6) | c2;
    const std::uint32_t four = ((lead & 7U) << 18) | (c1 << 12) | (c2 << 6) | c3;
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

// A str's characters as the text of a JSON string in UTF-8, a group of kWordGroup at a time.
// A group is first checked whole for a character to escape (below U+0020, '"' or '\\') and for
// a surrogate. Where it has neither, the UTF-8 words of its characters (4 bytes of which the
// first 1 to 4 count) and their lengths are computed together, as vector lanes where the
// processor has them, and put in turn or compressed in one step, so that no branch depends on
// the length of a character; a group with one goes a character at a time.
constexpr std::size_t kWordGroup = 16;

inline void put_utf8_word(char* at, std::uint32_t word) noexcept {
  at[0] = static_cast<char>(word);
  at[1] = static_cast<char>(word >> 8);
  at[2] = static_cast<char>(word >> 16);
  at[3] = static_cast<char>(word >> 24);
}

inline std::uint32_t utf8_word(std::uint32_t code_point, std::uint32_t& length) noexcept {
  const auto mask_if = [](bool condition) { return 0U - static_cast<std::uint32_t>(condition); };
  const std::uint32_t last = 0x80 | (code_point & 0x3F);
  const std::uint32_t middle = 0x80 | ((code_point >> 6) & 0x3F);
  const std::uint32_t two = (0xC0 | (code_point >> 6)) | (last << 8);
  const std::uint32_t three = (0xE0 | (code_point >> 12)) | (middle << 8) | (last << 16);
  const std::uint32_t four = (0xF0 | (code_point >> 18)) |
                             ((0x80 | ((code_point >> 12) & 0x3F)) << 8) | (middle << 16) |
                             (last << 24);
  std::uint32_t word = code_point ^ ((code_point ^ two) & mask_if(code_point >= 0x80));
  word ^= (word ^ three) & mask_if(code_point >= 0x800);
  word ^= (word ^ four) & mask_if(code_point >= 0x10000);
  length = 1U + (code_point >= 0x80) + (code_point >= 0x800) + (code_point >= 0x10000);
  return word;
}

inline bool is_surrogate(std::uint32_t code_point) noexcept { return code_point - 0xD800 < 0x800; }

// The escape of a character below U+0020, '"' or '\\', as json.dumps writes it.
QUORIL_SIMD_ALWAYS_INLINE char* put_escape(char* at, std::uint32_t character) noexcept {
  *at++ = '\\';
  switch (character) {
    case '"':
    case '\\':
      *at++ = static_cast<char>(character);
      return at;
    case '\n':
      *at++ = 'n';
      return at;
    case '\r':
      *at++ = 'r';
      return at;
    case '\t':
      *at++ = 't';
      return at;
    case '\b':
      *at++ = 'b';
      return at;
    case '\f':
      *at++ = 'f';
      return at;
    default:
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::memcpy(at, "u00", 3);
  at[3] = kHex[character >> 4];
  at[4] = kHex[character & 0xF];
  return at + 5;
}

// A group with a character to escape or a surrogate, a character at a time; null at a
// surrogate. Always inlined, so that in a vector kernel it is compiled for the kernel's
// instruction set, with no switch between the vector and the legacy encodings.
template <class Unit>
QUORIL_SIMD_ALWAYS_INLINE char* utf8_group_by_character(char* out, const Unit* units,
                                                        std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t code_point = units[i];
    if (code_point < 0x80) {
      if (needs_json_escape(code_point)) {
        out = put_escape(out, code_point);
      } else {
        *out++ = static_cast<char>(code_point);
      }
    } else if (is_surrogate(code_point)) {
      return nullptr;
    } else {
      std::uint32_t length = 0;
      put_utf8_word(out, utf8_word(code_point, length));
      out += length;
    }
  }
  return out;
}

template <class Unit>
bool group_has_special(const Unit* units, std::size_t count) noexcept {
  std::uint32_t special = 0;  // summed without a branch, which compilers vectorise
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t code_point = units[i];
    special |=
        static_cast<std::uint32_t>(needs_json_escape(code_point) || is_surrogate(code_point));
  }
  return special != 0;
}

#if defined(QUORIL_SIMD_X86_64)
// Four lanes of words and lengths.
inline void utf8_words_sse2(const std::uint32_t* code_points, std::uint32_t* words,
                            std::uint32_t* lengths) noexcept {
  const __m128i code_point = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code_points));
  const __m128i low6 = _mm_set1_epi32(0x3F);
  const __m128i top = _mm_set1_epi32(0x80);
  const __m128i last = _mm_or_si128(top, _mm_and_si128(code_point, low6));
  const __m128i middle = _mm_or_si128(top, _mm_and_si128(_mm_srli_epi32(code_point, 6), low6));
  const __m128i two = _mm_or_si128(
      _mm_or_si128(_mm_set1_epi32(0xC0), _mm_srli_epi32(code_point, 6)), _mm_slli_epi32(last, 8));
  const __m128i three =
      _mm_or_si128(_mm_or_si128(_mm_set1_epi32(0xE0), _mm_srli_epi32(code_point, 12)),
                   _mm_or_si128(_mm_slli_epi32(middle, 8), _mm_slli_epi32(last, 16)));
  const __m128i four = _mm_or_si128(
      _mm_or_si128(_mm_or_si128(_mm_set1_epi32(0xF0), _mm_srli_epi32(code_point, 18)),
                   _mm_slli_epi32(
                       _mm_or_si128(top, _mm_and_si128(_mm_srli_epi32(code_point, 12), low6)), 8)),
      _mm_or_si128(_mm_slli_epi32(middle, 16), _mm_slli_epi32(last, 24)));
  const __m128i beyond_one = _mm_cmpgt_epi32(code_point, _mm_set1_epi32(0x7F));
  const __m128i beyond_two = _mm_cmpgt_epi32(code_point, _mm_set1_epi32(0x7FF));
  const __m128i beyond_three = _mm_cmpgt_epi32(code_point, _mm_set1_epi32(0xFFFF));
  const auto pick = [](__m128i where, __m128i chosen, __m128i other) {
    return _mm_or_si128(_mm_and_si128(where, chosen), _mm_andnot_si128(where, other));
  };
  __m128i word = pick(beyond_one, two, code_point);
  word = pick(beyond_two, three, word);
  word = pick(beyond_three, four, word);
  // Each comparison is all ones (-1) where it holds.
  const __m128i length = _mm_sub_epi32(
      _mm_sub_epi32(_mm_sub_epi32(_mm_set1_epi32(1), beyond_one), beyond_two), beyond_three);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), word);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lengths), length);
}
#endif

template <class Unit>
char* utf8_from_units_blocks(char* out, const Unit* units, std::size_t count) noexcept {
  for (std::size_t done = 0; done < count; done += kWordGroup) {
    const Unit* const group = units + done;
    const std::size_t size = count - done < kWordGroup ? count - done : kWordGroup;
    if (group_has_special(group, size)) {
      out = utf8_group_by_character(out, group, size);
      if (out == nullptr) return nullptr;
      continue;
    }
#if defined(QUORIL_SIMD_X86_64)
    if (size == kWordGroup) {
      std::uint32_t code_points[kWordGroup];
      for (std::size_t i = 0; i < kWordGroup; ++i) code_points[i] = group[i];
      std::uint32_t words[kWordGroup];
      std::uint32_t lengths[kWordGroup];
      for (std::size_t lane = 0; lane < kWordGroup; lane += 4) {
        utf8_words_sse2(code_points + lane, words + lane, lengths + lane);
      }
      for (std::size_t i = 0; i < kWordGroup; ++i) {
        put_utf8_word(out, words[i]);
        out += lengths[i];
      }
      continue;
    }
#endif
    for (std::size_t i = 0; i < size; ++i) {
      std::uint32_t length = 0;
      put_utf8_word(out, utf8_word(group[i], length));
      out += length;
    }
  }
  return out;
}

char* utf8_from_ucs1_blocks(char* out, const std::uint8_t* units, std::size_t count) noexcept {
  return utf8_from_units_blocks(out, units, count);
}
char* utf8_from_ucs2_blocks(char* out, const std::uint16_t* units, std::size_t count) noexcept {
  return utf8_from_units_blocks(out, units, count);
}
char* utf8_from_ucs4_blocks(char* out, const std::uint32_t* units, std::size_t count) noexcept {
  return utf8_from_units_blocks(out, units, count);
}

#if defined(QUORIL_SIMD_X86_64)
// AVX-512: the units of 16 positions in one vector of 16-bit lanes, spread to 32-bit lanes and
// compressed to the marked positions (vpcompressd, AVX-512F) in one step, where the baseline
// takes the 16 positions one at a time; 64 bytes of ASCII are widened at once.
#define QUORIL_REENCODE_AVX512 QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) inline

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

// A shift of every 32-bit lane (written masked: the unmasked form trips GCC 12's
// -Wmaybe-uninitialized inside its own header).
QUORIL_REENCODE_AVX512 __m512i shift_left32(__m512i lanes, unsigned count) noexcept {
  return _mm512_maskz_slli_epi32(0xFFFF, lanes, count);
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

// The kernels store whole vectors at the end of what they wrote. A position gives at most one
// unit, so that end never passes the position being read; and a window is read only while 67
// bytes remain, so what a store writes stays within `length` units.
template <class Unit>
QUORIL_REENCODE_AVX512 std::size_t transcode_avx512(const unsigned char* in, std::size_t length,
                                                    Unit* out) noexcept {
  constexpr std::size_t kWide = 64;
  const unsigned char* const begin = in;
  const unsigned char* const end = in + length;
  Unit* at = out;
  std::uint64_t carried = 0;
  // A block's characters end within 3 bytes after it.
  while (static_cast<std::size_t>(end - in) >= kWide + 3) {
    const __m512i bytes = _mm512_loadu_si512(in);
    if (_mm512_movepi8_mask(bytes) == 0) {
      ascii_window_avx512(in, bytes, at);
      at += kWide;
      carried = 0;
    } else {
      at = window_avx512(in, bytes, carried, at);
    }
    in += kWide;
  }
  // The upper halves of the vector registers are left clear, as code compiled for SSE
  // expects: dirty ones made its instructions wait on them (a baseline escape after a
  // re-encoding measured 5x slower).
  _mm256_zeroupper();
  return static_cast<std::size_t>(transcode_tail(begin, in, end, at) - out);
}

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

template <class Unit>
QUORIL_REENCODE_VBMI2 std::size_t transcode_vbmi2(const unsigned char* in, std::size_t length,
                                                  Unit* out) noexcept {
  constexpr std::size_t kWide = 64;
  const unsigned char* const begin = in;
  const unsigned char* const end = in + length;
  Unit* at = out;
  std::uint64_t carried = 0;
  while (static_cast<std::size_t>(end - in) >= kWide + 3) {
    const __m512i bytes = _mm512_loadu_si512(in);
    if (_mm512_movepi8_mask(bytes) == 0) {
      ascii_window_avx512(in, bytes, at);
      at += kWide;
      carried = 0;
    } else if (_mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(0xF0))) == 0 &&
               carried == 0) {
      const std::uint64_t starts = ~_mm512_cmpeq_epi8_mask(
          _mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xC0))),
          _mm512_set1_epi8(static_cast<char>(0x80)));
      for (std::size_t half = 0; half < kWide; half += 32) {
        const auto half_starts = static_cast<__mmask32>(starts >> half);
        put_words(at, _mm512_maskz_compress_epi16(half_starts, bmp_units_vbmi2(in + half)));
        at += std::popcount(static_cast<std::uint32_t>(half_starts));
      }
    } else {
      at = window_avx512(in, bytes, carried, at);
    }
    in += kWide;
  }
  _mm256_zeroupper();  // as in transcode_avx512
  return static_cast<std::size_t>(transcode_tail(begin, in, end, at) - out);
}

QUORIL_REENCODE_AVX512 __m512i shift_right32(__m512i lanes, unsigned count) noexcept {
  return _mm512_maskz_srli_epi32(0xFFFF, lanes, count);
}

// With VBMI2, a group's words are compressed to the bytes that count (vpcompressb) and stored
// in one step, where the baseline puts them one at a time.
#define QUORIL_UTF8_VBMI2 QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET ",avx512vbmi2")

template <class Unit>
QUORIL_UTF8_VBMI2 inline __m512i group_code_points(const Unit* units, __mmask16 lanes) noexcept {
  if constexpr (sizeof(Unit) == 1) {
    return _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_maskz_loadu_epi8(lanes, units));
  } else if constexpr (sizeof(Unit) == 2) {
    return _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_maskz_loadu_epi16(lanes, units));
  } else {
    return _mm512_maskz_loadu_epi32(lanes, units);
  }
}

// Hides how a vector was made from the compiler, which then keeps it in its register.
QUORIL_UTF8_VBMI2 inline void kept_in_register(__m512i& lanes) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+v"(lanes));
#else
  (void)lanes;
#endif
}

template <class Unit>
QUORIL_UTF8_VBMI2 char* utf8_from_units_vbmi2(char* out, const Unit* units,
                                              std::size_t count) noexcept {
  // Constants made opaque: else GCC makes some of them again in the loop, from a general
  // register, which takes the port that the compressions and comparisons need.
  __m512i low6 = _mm512_set1_epi32(0x3F);
  __m512i top = _mm512_set1_epi32(0x80);
  __m512i one = _mm512_set1_epi32(1);
  __m512i two_lead = _mm512_set1_epi32(0xC0);
  __m512i three_lead = _mm512_set1_epi32(0xE0);
  kept_in_register(low6);
  kept_in_register(top);
  kept_in_register(one);
  kept_in_register(two_lead);
  kept_in_register(three_lead);
  const __m512i space = _mm512_set1_epi32(0x20);
  const __m512i quote = _mm512_set1_epi32('"');
  const __m512i backslash = _mm512_set1_epi32('\\');
  const __m512i surrogates = _mm512_set1_epi32(0xD800);
  const __m512i surrogate_span = _mm512_set1_epi32(0x800);
  const __m512i ascii_end = _mm512_set1_epi32(0x7F);
  const __m512i two_end = _mm512_set1_epi32(0x7FF);
  const __m512i three_end = _mm512_set1_epi32(0xFFFF);
  const __m512i places = _mm512_set1_epi32(0x03020100);
  // The escapes of two bytes: a backslash and a letter, for '"', '\\' and the five control
  // characters below U+000E that have one (as bits of kTwoByteControls), the letter of those
  // found by their low four bits.
  constexpr std::uint32_t kTwoByteControls =
      (1U << '\b') | (1U << '\t') | (1U << '\n') | (1U << '\f') | (1U << '\r');
  const __m512i two_byte_controls = _mm512_set1_epi32(static_cast<int>(kTwoByteControls));
  const __m512i control_letters =
      _mm512_set_epi32(0, 0, 'r', 'f', 0, 'n', 't', 'b', 0, 0, 0, 0, 0, 0, 0, 0);
  // A group is the next 16 characters, or those before the next one to escape with six bytes
  // (written then on its own) or surrogate; those escaped with two bytes are written with the
  // others. No call in the loop: one would clear the registers of the constants.
  std::size_t done = 0;
  while (done < count) {
    std::size_t size = count - done < kWordGroup ? count - done : kWordGroup;
    auto lanes = static_cast<__mmask16>((1U << size) - 1);
    const __m512i code_point = group_code_points(units + done, lanes);
    const __mmask16 quoted =
        _mm512_cmpeq_epi32_mask(code_point, quote) | _mm512_cmpeq_epi32_mask(code_point, backslash);
    __mmask16 special = _mm512_cmplt_epu32_mask(code_point, space) | quoted;
    if constexpr (sizeof(Unit) > 1) {
      special |= _mm512_cmplt_epu32_mask(_mm512_sub_epi32(code_point, surrogates), surrogate_span);
    }
    special &= lanes;
    __mmask16 two_byte = 0;
    if (special != 0) {
      // A shift by 32 or more gives 0: only the controls with a letter test true. (Shifts and
      // permutations are written masked, as above.)
      const __mmask16 lettered = _mm512_test_epi32_mask(
          _mm512_maskz_sllv_epi32(0xFFFF, one, code_point), two_byte_controls);
      two_byte = special & (quoted | lettered);
      const __mmask16 hard = special & static_cast<__mmask16>(~two_byte);
      if (hard != 0) {
        // Dense escapes of six bytes: the group a character at a time, rather than a step each.
        if (_mm_popcnt_u32(hard) > 2) {
          out = utf8_group_by_character(out, units + done, size);
          if (out == nullptr) return nullptr;
          done += size;
          continue;
        }
        size = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hard)));
        if (size == 0) {
          const std::uint32_t character = units[done];
          if (is_surrogate(character)) return nullptr;
          out = put_escape(out, character);
          ++done;
          continue;
        }
        lanes = static_cast<__mmask16>((1U << size) - 1);
        two_byte &= lanes;
      }
    }
    const __mmask16 beyond_one = _mm512_mask_cmpgt_epu32_mask(lanes, code_point, ascii_end);
    if ((beyond_one | two_byte) == 0) {
      _mm512_mask_cvtepi32_storeu_epi8(out, lanes, code_point);
      out += size;
      done += size;
      continue;
    }
    const __m512i last = _mm512_or_si512(top, _mm512_and_si512(code_point, low6));
    const __m512i two = _mm512_or_si512(_mm512_or_si512(two_lead, shift_right32(code_point, 6)),
                                        shift_left32(last, 8));
    __m512i word = _mm512_mask_blend_epi32(beyond_one, code_point, two);
    __m512i length = _mm512_maskz_mov_epi32(lanes, one);
    length = _mm512_mask_add_epi32(length, beyond_one, length, one);
    if constexpr (sizeof(Unit) > 1) {
      const __m512i middle =
          _mm512_or_si512(top, _mm512_and_si512(shift_right32(code_point, 6), low6));
      const __m512i three =
          _mm512_or_si512(_mm512_or_si512(three_lead, shift_right32(code_point, 12)),
                          _mm512_or_si512(shift_left32(middle, 8), shift_left32(last, 16)));
      const __mmask16 beyond_two = _mm512_mask_cmpgt_epu32_mask(lanes, code_point, two_end);
      word = _mm512_mask_blend_epi32(beyond_two, word, three);
      length = _mm512_mask_add_epi32(length, beyond_two, length, one);
      if constexpr (sizeof(Unit) > 2) {
        const __m512i four = _mm512_or_si512(
            _mm512_or_si512(
                _mm512_or_si512(_mm512_set1_epi32(0xF0), shift_right32(code_point, 18)),
                shift_left32(
                    _mm512_or_si512(top, _mm512_and_si512(shift_right32(code_point, 12), low6)),
                    8)),
            _mm512_or_si512(shift_left32(middle, 16), shift_left32(last, 24)));
        const __mmask16 beyond_three = _mm512_mask_cmpgt_epu32_mask(lanes, code_point, three_end);
        word = _mm512_mask_blend_epi32(beyond_three, word, four);
        length = _mm512_mask_add_epi32(length, beyond_three, length, one);
      }
    }
    if (two_byte != 0) {
      // The backslash, then the letter: the character itself for '"' and '\\'.
      const __m512i letter = _mm512_mask_blend_epi32(
          quoted, _mm512_maskz_permutexvar_epi32(0xFFFF, code_point, control_letters), code_point);
      const __m512i escape = _mm512_or_si512(_mm512_set1_epi32('\\'), shift_left32(letter, 8));
      word = _mm512_mask_blend_epi32(two_byte, word, escape);
      length = _mm512_mask_add_epi32(length, two_byte, length, one);
    }
    // The length of each lane's character in every byte of the lane (none past the group),
    // against each byte's place in its lane: the bytes that count.
    const __m512i spread = _mm512_or_si512(length, shift_left32(length, 8));
    const __mmask64 kept =
        _mm512_cmplt_epu8_mask(places, _mm512_or_si512(spread, shift_left32(spread, 16)));
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, word));
    out += _mm_popcnt_u64(kept);
    done += size;
  }
  return out;
}

QUORIL_UTF8_VBMI2 char* utf8_from_ucs1_vbmi2(char* out, const std::uint8_t* units,
                                             std::size_t count) noexcept {
  return utf8_from_units_vbmi2(out, units, count);
}
QUORIL_UTF8_VBMI2 char* utf8_from_ucs2_vbmi2(char* out, const std::uint16_t* units,
                                             std::size_t count) noexcept {
  return utf8_from_units_vbmi2(out, units, count);
}
QUORIL_UTF8_VBMI2 char* utf8_from_ucs4_vbmi2(char* out, const std::uint32_t* units,
                                             std::size_t count) noexcept {
  return utf8_from_units_vbmi2(out, units, count);
}

QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
std::size_t utf16_avx512(const char* text, std::size_t length, std::uint16_t* out) noexcept {
  return transcode_avx512(reinterpret_cast<const unsigned char*>(text), length, out);
}
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
std::size_t latin1_avx512(const char* text, std::size_t length, std::uint8_t* out) noexcept {
  return transcode_avx512(reinterpret_cast<const unsigned char*>(text), length, out);
}
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
std::size_t utf32_avx512(const char* text, std::size_t length, std::uint32_t* out) noexcept {
  return transcode_avx512(reinterpret_cast<const unsigned char*>(text), length, out);
}
std::size_t utf16_vbmi2(const char* text, std::size_t length, std::uint16_t* out) noexcept {
  return transcode_vbmi2(reinterpret_cast<const unsigned char*>(text), length, out);
}
std::size_t latin1_vbmi2(const char* text, std::size_t length, std::uint8_t* out) noexcept {
  return transcode_vbmi2(reinterpret_cast<const unsigned char*>(text), length, out);
}
std::size_t utf32_vbmi2(const char* text, std::size_t length, std::uint32_t* out) noexcept {
  return transcode_vbmi2(reinterpret_cast<const unsigned char*>(text), length, out);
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

TextShape text_shape_baseline(const char* text, std::size_t length) noexcept {
  using Block = simd::BaselineBlock;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::uint64_t high = 0;
  std::uint64_t beyond_latin1 = 0;
  std::uint64_t astral = 0;
  TextShape shape;
  std::size_t i = 0;
  for (; i + Block::kBytes <= length; i += Block::kBytes) {
    const Block block = Block::load(bytes + i);
    const std::uint64_t top = block.high_bit().bits();
    shape.continuations += simd::count_bits(top & (block < Block::splat(0xC0)).bits());
    high |= top;
    beyond_latin1 |= top & ~std::uint64_t{(block < Block::splat(0xC4)).bits()};
    astral |= top & ~std::uint64_t{(block < Block::splat(0xF0)).bits()};
  }
  unsigned char highest = 0;
  for (; i < length; ++i) {
    highest = bytes[i] > highest ? bytes[i] : highest;
    shape.continuations += (bytes[i] & 0xC0) == 0x80;
  }
  shape.widest =
      std::max(widest_from(high != 0, beyond_latin1 != 0, astral != 0), widest_of_byte(highest));
  return shape;
}

#if defined(QUORIL_SIMD_X86_64)
// Takes 64 bytes into the highest byte so far and the count of continuation bytes.
QUORIL_REENCODE_AVX512 void take_shape(__m512i bytes, __m512i& highest,
                                       std::size_t& continuations) noexcept {
  highest = _mm512_max_epu8(highest, bytes);
  continuations += static_cast<std::size_t>(_mm_popcnt_u64(
      _mm512_cmpeq_epi8_mask(_mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xC0))),
                             _mm512_set1_epi8(static_cast<char>(0x80)))));
}

// 64 bytes a step, the last few with a masked load, so that short stretches cost a step each.
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
TextShape text_shape_avx512(const char* text, std::size_t length) noexcept {
  __m512i highest = _mm512_setzero_si512();
  TextShape shape;
  std::size_t i = 0;
  for (; i + 64 <= length; i += 64) {
    take_shape(_mm512_loadu_si512(text + i), highest, shape.continuations);
  }
  if (i < length) {
    // The bytes past the text are not read (nor can they fault) and load as zeros.
    take_shape(_mm512_maskz_loadu_epi8((std::uint64_t{1} << (length - i)) - 1, text + i), highest,
               shape.continuations);
  }
  shape.widest =
      widest_from(_mm512_movepi8_mask(highest) != 0,
                  _mm512_cmpge_epu8_mask(highest, _mm512_set1_epi8(static_cast<char>(0xC4))) != 0,
                  _mm512_cmpge_epu8_mask(highest, _mm512_set1_epi8(static_cast<char>(0xF0))) != 0);
  _mm256_zeroupper();  // as in transcode_avx512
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
