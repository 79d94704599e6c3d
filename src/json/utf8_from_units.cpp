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
// first 1 to 4 count) and their lengths are computed together, in vector lanes (utf8_words, the
// one formula: over one lane for a character at a time, over the baseline's lanes and over
// AVX-512's), and put in turn or compressed in one step, so that no branch depends on the
// length of a character; a group with one goes a character at a time.
constexpr std::size_t kWordGroup = 16;

// The longest UTF-8 a unit of this width can give: 2 bytes up to U+00FF, 3 up to U+FFFF.
template <class Unit>
inline constexpr int kLongestUtf8 = sizeof(Unit) == 1   ? 2
                                    : sizeof(Unit) == 2 ? 3
                                                        : 4;

inline void put_utf8_word(char* at, std::uint32_t word) noexcept {
  at[0] = static_cast<char>(word);
  at[1] = static_cast<char>(word >> 8);
  at[2] = static_cast<char>(word >> 16);
  at[3] = static_cast<char>(word >> 24);
}

// The lanes utf8_words works with, made once by a kernel (which may keep them in registers).
template <class V>
struct Utf8Constants {
  V low6, top, two_lead, three_lead, four_lead, ascii_end, two_end, three_end;

  QUORIL_SIMD_ALWAYS_INLINE static Utf8Constants make() noexcept {
    return {V::splat(0x3F), V::splat(0x80), V::splat(0xC0),  V::splat(0xE0),
            V::splat(0xF0), V::splat(0x7F), V::splat(0x7FF), V::splat(0xFFFF)};
  }
};

// The UTF-8 of the character in each lane of `code_point` (none a surrogate, none above
// kLongest bytes) as a word, byte 0 lowest; `length` comes in as each lane's count so far and
// goes out with the character's bytes beyond the first added.
template <int kLongest, class V>
QUORIL_SIMD_ALWAYS_INLINE V utf8_words(const V& code_point, V& length,
                                       const Utf8Constants<V>& k) noexcept {
  const V last = k.top | (code_point & k.low6);
  const V two = k.two_lead | code_point.template shifted<-6>() | last.template shifted<8>();
  const auto beyond_one = code_point > k.ascii_end;
  V word = V::select(beyond_one, two, code_point);
  length = length.incremented(beyond_one);
  if constexpr (kLongest >= 3) {
    const V middle = k.top | (code_point.template shifted<-6>() & k.low6);
    const V three = k.three_lead | code_point.template shifted<-12>() |
                    middle.template shifted<8>() | last.template shifted<16>();
    const auto beyond_two = code_point > k.two_end;
    word = V::select(beyond_two, three, word);
    length = length.incremented(beyond_two);
    if constexpr (kLongest >= 4) {
      const V four = k.four_lead | code_point.template shifted<-18>() |
                     (k.top | (code_point.template shifted<-12>() & k.low6)).template shifted<8>() |
                     middle.template shifted<16>() | last.template shifted<24>();
      const auto beyond_three = code_point > k.three_end;
      word = V::select(beyond_three, four, word);
      length = length.incremented(beyond_three);
    }
  }
  return word;
}

// One character's word and length: the formula over a single lane, in plain arithmetic.
QUORIL_SIMD_ALWAYS_INLINE std::uint32_t utf8_word(std::uint32_t code_point,
                                                  std::uint32_t& length) noexcept {
  using One = simd::portable::Vector<std::uint32_t, 1>;
  One count = One::splat(1);
  const One word = utf8_words<4>(One::splat(code_point), count, Utf8Constants<One>::make());
  length = count.lane[0];
  return word.lane[0];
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

// The lanes of the baseline writers: SSE2 on x86-64, plain loops (which compilers vectorise)
// elsewhere.
#if defined(QUORIL_SIMD_X86_64)
using BaselineWords = simd::sse2::Vector<std::uint32_t>;
#else
using BaselineWords = simd::portable::Vector<std::uint32_t, 4>;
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
    if (size == kWordGroup) {
      using V = BaselineWords;
      const auto constants = Utf8Constants<V>::make();
      std::uint32_t code_points[kWordGroup];
      for (std::size_t i = 0; i < kWordGroup; ++i) code_points[i] = group[i];
      std::uint32_t words[kWordGroup];
      std::uint32_t lengths[kWordGroup];
      for (std::size_t lane = 0; lane < kWordGroup; lane += V::kLanes) {
        V length = V::splat(1);
        utf8_words<kLongestUtf8<Unit>>(V::load(code_points + lane), length, constants)
            .store(words + lane);
        length.store(lengths + lane);
      }
      for (std::size_t i = 0; i < kWordGroup; ++i) {
        put_utf8_word(out, words[i]);
        out += lengths[i];
      }
      continue;
    }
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
  using V = simd::avx512::Vector<std::uint32_t, kWordGroup>;
  auto constants = Utf8Constants<V>::make();
  __m512i one = _mm512_set1_epi32(1);
  kept_in_register(constants.low6.v);
  kept_in_register(constants.top.v);
  kept_in_register(one);
  kept_in_register(constants.two_lead.v);
  kept_in_register(constants.three_lead.v);
  const __m512i space = _mm512_set1_epi32(0x20);
  const __m512i quote = _mm512_set1_epi32('"');
  const __m512i backslash = _mm512_set1_epi32('\\');
  const __m512i surrogates = _mm512_set1_epi32(0xD800);
  const __m512i surrogate_span = _mm512_set1_epi32(0x800);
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
    // The comparison utf8_words makes, so that the compiler makes it once (a lane past the group
    // holds 0, or the character of six bytes or after it, which only sends it the long way).
    const __mmask16 beyond_one = V{code_point} > constants.ascii_end;
    if ((beyond_one | two_byte) == 0) {
      _mm512_mask_cvtepi32_storeu_epi8(out, lanes, code_point);
      out += size;
      done += size;
      continue;
    }
    V length{one};
    __m512i word = utf8_words<kLongestUtf8<Unit>>(V{code_point}, length, constants).v;
    if (two_byte != 0) {
      // The backslash, then the letter: the character itself for '"' and '\\'.
      const __m512i letter = _mm512_mask_blend_epi32(
          quoted, _mm512_maskz_permutexvar_epi32(0xFFFF, code_point, control_letters), code_point);
      const __m512i escape = _mm512_or_si512(_mm512_set1_epi32('\\'), shift_left32(letter, 8));
      word = _mm512_mask_blend_epi32(two_byte, word, escape);
      length = length.incremented(two_byte);
    }
    // The length of each lane's character in every byte of the lane, against each byte's place
    // in its lane: the bytes that count, of the group's lanes (4 bytes each; size is 1 to 16).
    const __m512i spread = _mm512_or_si512(length.v, shift_left32(length.v, 8));
    const __mmask64 kept =
        _mm512_mask_cmplt_epu8_mask(~std::uint64_t{0} >> (64 - 4 * size), places,
                                    _mm512_or_si512(spread, shift_left32(spread, 16)));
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

namespace {

bool plain_ucs2_baseline(const std::uint16_t* units, std::size_t count) noexcept {
  return plain_units(units, count);
}

#if defined(QUORIL_SIMD_X86_64)
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX2_TARGET)
bool plain_ucs2_avx2(const std::uint16_t* units, std::size_t count) noexcept {
  return plain_units(units, count);
}
#endif

}  // namespace

const Utf8FromUnitsKernels* utf8_from_units_kernels_for(Isa isa, bool with_vbmi2) noexcept {
  static constexpr Utf8FromUnitsKernels kBaseline = {utf8_from_ucs1_blocks, utf8_from_ucs2_blocks,
                                                     utf8_from_ucs4_blocks, plain_ucs2_baseline,
                                                     false};
  if (!isa_available(isa)) return nullptr;
#if defined(QUORIL_SIMD_X86_64)
  static constexpr Utf8FromUnitsKernels kAvx2 = {utf8_from_ucs1_blocks, utf8_from_ucs2_blocks,
                                                 utf8_from_ucs4_blocks, plain_ucs2_avx2, false};
  static constexpr Utf8FromUnitsKernels kVbmi2 = {utf8_from_ucs1_vbmi2, utf8_from_ucs2_vbmi2,
                                                  utf8_from_ucs4_vbmi2, plain_ucs2_avx2, true};
  switch (isa) {
    case Isa::kSse2:
      return &kBaseline;
    case Isa::kAvx2:
      return &kAvx2;
    case Isa::kAvx512:
      return with_vbmi2 && avx512_vbmi2_available() ? &kVbmi2 : &kAvx2;
    default:
      return nullptr;
  }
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
