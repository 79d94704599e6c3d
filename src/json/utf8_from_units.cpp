// A str's characters (its UCS-1, UCS-2 or UCS-4 units) written as the escaped UTF-8 text of a
// JSON string, 16 at a time: the baseline writers and, with AVX-512 VBMI2, the compressing ones.
#include "json/utf8_from_units.hpp"

#include "json/json_escape.hpp"
#include "simd/simd.hpp"

#include <bit>
#include <cstring>

#if defined(QUORIL_SIMD_X86_64)
#include <immintrin.h>
#endif

namespace quoril::json {

namespace {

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

#if defined(QUORIL_SIMD_X86_64)
using simd::avx512::shift_left32;
using simd::avx512::shift_right32;

// With VBMI2, a group's words are compressed to the bytes that count (vpcompressb) and stored
// in one step, where the baseline puts them one at a time.
// (QUORIL_UTF8_VBMI2, utf8_from_units.hpp)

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

#endif

}  // namespace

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
#endif

const Utf8FromUnitsKernels* utf8_from_units_kernels_for(Isa isa, bool with_vbmi2) noexcept {
  static constexpr Utf8FromUnitsKernels kBaseline = {utf8_from_ucs1_blocks, utf8_from_ucs2_blocks,
                                                     utf8_from_ucs4_blocks, false};
  if (!isa_available(isa)) return nullptr;
#if defined(QUORIL_SIMD_X86_64)
  static constexpr Utf8FromUnitsKernels kVbmi2 = {utf8_from_ucs1_vbmi2, utf8_from_ucs2_vbmi2,
                                                  utf8_from_ucs4_vbmi2, true};
  if (isa == Isa::kSse2) return &kBaseline;
  if (isa == Isa::kAvx512 && with_vbmi2 && avx512_vbmi2_available()) return &kVbmi2;
  return nullptr;
#else
  (void)with_vbmi2;
  return &kBaseline;
#endif
}

const Utf8FromUnitsKernels& utf8_from_units_kernels() noexcept {
  static const Utf8FromUnitsKernels* const kernels =
      simd::best_table([](Isa isa) { return utf8_from_units_kernels_for(isa); });
  return *kernels;
}

}  // namespace quoril::json
