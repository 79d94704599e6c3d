// Shortest positional text of the non-integral doubles that json_dumps accepts.
//
// Such a double x is c * 2^q with a 53-bit significand c and -66 <= q <= -1: it lies below 2^52,
// from where on every double is integral, and at or above 0.0001. Let p be the number with
// 1 <= 10^p * 2^q < 10. Then 10^(p-1) * 2^q = 5^(p-1) * 2^-(s+1) with s <= 46, so the product
// of c with 5^(p-1) is exact in 128 bits: the digits come from exact integer arithmetic, with no
// approximated power of ten and no uncertain tie. The rounding interval of x (the reals that
// read back as x) is 2^q wide, that is 10^p * 2^q units of 10^-p. So, as in R. Giulietti's
// Schubfach:
//   - at the scale 10^(1-p) the interval is narrower than one unit and holds at most one integer;
//     when it holds one, that integer is the shortest digit string (and the only one of its
//     length);
//   - otherwise every integer in it at the scale 10^-p has the same number of digits, and the
//     one written is x * 10^p rounded half up: the nearest, and on a tie the larger.
// The interval's ends are never hit exactly: in units of 2^-(s+1) * 10^-p the distance of x from
// a candidate is even and the half width of the interval, 5^p, is odd. So whether the ends
// belong to the interval (they do for an even c) never matters, and neither does the narrower
// lower half of the interval at a power of two: such a double in range is 2^-n with n <= 13,
// whose exact decimal of at most 13 digits lies on the coarse grid and is found at once.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/platform.hpp"

// The digits with SSE2, the baseline of x86-64 (GCC, Clang and MSVC alike), where the x86-64
// kernels are built; and with AVX-512 IFMA, chosen at run time.
#if defined(QUORIL_SIMD_X86_64)
#include <emmintrin.h>
#include <immintrin.h>
#define QUORIL_FLOAT_TEXT_SSE2 1
#define QUORIL_FLOAT_TEXT_IFMA 1
#define QUORIL_FLOAT_TEXT_IFMA_TARGET QUORIL_SIMD_AVX512_TARGET ",avx512ifma"
#endif
#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_ARM64))
#include <intrin.h>
#endif

namespace quoril::json {

namespace float_text {

// The 64 high and 64 low bits of a 128-bit unsigned product.
struct Product {
  std::uint64_t high;
  std::uint64_t low;
};

// The portable form: four 32-bit partial products.
constexpr Product multiply_portable(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t a_low = a & 0xFFFFFFFF;
  const std::uint64_t a_high = a >> 32;
  const std::uint64_t b_low = b & 0xFFFFFFFF;
  const std::uint64_t b_high = b >> 32;
  const std::uint64_t low_low = a_low * b_low;
  const std::uint64_t low_high = a_low * b_high;
  const std::uint64_t high_low = a_high * b_low;
  const std::uint64_t high_high = a_high * b_high;
  const std::uint64_t middle = (low_low >> 32) + (low_high & 0xFFFFFFFF) + (high_low & 0xFFFFFFFF);
  return {high_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32),
          (middle << 32) | (low_low & 0xFFFFFFFF)};
}

inline Product multiply(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product)};
#elif defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
  std::uint64_t high = 0;
  const std::uint64_t low = _umul128(a, b, &high);
  return {high, low};
#elif defined(_MSC_VER) && !defined(__clang__) && defined(_M_ARM64)
  return {__umulh(a, b), a * b};
#else
  return multiply_portable(a, b);
#endif
}

inline constexpr int kMinExponent = -66;      // binary exponent q of the lower limit, 0.0001
inline constexpr int kMaxExponent = -1;       // of the doubles just below 2^52
inline constexpr int kSignificandShift = 11;  // c << 11 fills 64 bits

// What the writer needs for one binary exponent q (16 bytes, so that a row is found by a shift).
struct Scale {
  // 5^(p-1) * 2^(52 - s): (c << 11) * factor is x * 10^(p-1) with its binary point at bit 64.
  std::uint64_t factor;
  // 17 - p: x = 0.d1...d17 * 10^point for the 17 digits of x * 10^p.
  int point;
};
static_assert(sizeof(Scale) == 16);

// Half the width of the rounding interval at the scale 10^(p-1), in units of 2^-64:
// 2^(q-1) * 10^(p-1) * 2^64 = 5^(p-1) * 2^(62 - s) = factor * 2^10.
constexpr std::uint64_t half_width(const Scale& scale) { return scale.factor << 10; }

constexpr std::uint64_t power_of_five(int n) {
  std::uint64_t power = 1;
  for (int i = 0; i < n; ++i) power *= 5;
  return power;
}

// p for the binary exponent q: the least p with 10^p * 2^q >= 1, that is 5^p >= 2^s with
// s = -q - p. Below -q - 63, 2^s would not fit and 5^p < 2^s anyway.
constexpr int decimal_scale(int q) {
  int p = -q > 63 ? -q - 63 : 0;
  while ((std::uint64_t{1} << (-q - p)) > power_of_five(p)) ++p;
  return p;
}

// Made with exact integer arithmetic; scales_are_sound() checks what the writer relies on.
constexpr std::array<Scale, kMaxExponent - kMinExponent + 1> make_scales() {
  std::array<Scale, kMaxExponent - kMinExponent + 1> scales{};
  for (int q = kMinExponent; q <= kMaxExponent; ++q) {
    const int p = decimal_scale(q);
    const int s = -q - p;
    Scale& scale = scales[static_cast<std::size_t>(q - kMinExponent)];
    scale.factor = power_of_five(p - 1) << (52 - s);
    scale.point = 17 - p;
  }
  return scales;
}

inline constexpr auto kScales = make_scales();

constexpr bool scales_are_sound() {
  for (int q = kMinExponent; q <= kMaxExponent; ++q) {
    const Scale& scale = kScales[static_cast<std::size_t>(q - kMinExponent)];
    const int p = 17 - scale.point;
    const int s = -q - p;
    // 1 <= 10^p * 2^q < 10, and the shifts are in range.
    if (p < 1 || p > 20 || s < 0 || s > 46) return false;
    if ((std::uint64_t{1} << s) > power_of_five(p)) return false;
    if (power_of_five(p) >= (std::uint64_t{10} << s)) return false;
    // No bit of 5^(p-1) was shifted out.
    if ((scale.factor >> (52 - s)) != power_of_five(p - 1)) return false;
    // x * 10^(p-1) < 2^53 (its integer part has at most 16 digits), and the half width at
    // that scale is below one half.
    if (scale.factor >= (std::uint64_t{1} << 53)) return false;
    if (half_width(scale) >= (std::uint64_t{1} << 63)) return false;
  }
  return true;
}
static_assert(scales_are_sound());

// x = 0.d1...d16 d17 * 10^point, where d1...d16 are the digits of `leading` and d17 is `last`;
// a `last` of 0 means there is no 17th digit, and then `leading` may end in zeros, which are
// not written.
struct Digits {
  std::uint64_t leading;  // 16 digits: from 10^15 up to 10^16
  std::uint64_t last;     // 0..9
  int point;              // -3..16
};

// The shortest digits of the positive non-integral double with these bits, 0.0001 <= x < 2^52;
// of two equally near, the larger.
inline Digits shortest_digits(std::uint64_t bits) noexcept {
  const int q = static_cast<int>(bits >> 52) - 1075;
  const std::uint64_t significand =
      ((bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52)) << kSignificandShift;
  const Scale& scale = kScales[static_cast<std::size_t>(q - kMinExponent)];
  // Exact: high is the integer part of x * 10^(p-1), low its fraction in units of 2^-64.
  const Product scaled = multiply(significand, scale.factor);
  const bool down = scaled.low < half_width(scale);
  const bool up = 0 - scaled.low < half_width(scale);
  // The 17th digit: 10 * fraction rounded half up. The low 17 bits of the fraction are zero
  // (c * 5^(p-1) * 2^(63 - s) has none below 2^17), so dropping four keeps it exact and
  // leaves room for the factor 10.
  const std::uint64_t rounded = ((scaled.low >> 4) * 10 + (std::uint64_t{1} << 59)) >> 60;
  // Everything is selected with masks, not branches: which case applies follows no pattern in
  // most data. When the interval holds no integer at the coarse scale, the rounded digit is
  // neither 0 nor 10 (that integer would be in it).
  const auto shorter = static_cast<std::uint64_t>(down) | static_cast<std::uint64_t>(up);
  const std::uint64_t leading = scaled.high + (shorter & ~static_cast<std::uint64_t>(down));
  const std::uint64_t last = rounded & (shorter - 1);
  // x * 10^(p-1) is at least 2^52 / 10, so `leading` has 15 or 16 digits; with 15 the 17th
  // digit joins it as its 16th.
  const auto short_by_one = static_cast<std::uint64_t>(leading < 1000000000000000);
  const std::uint64_t widen = 0 - short_by_one;
  return {leading + ((leading * 9 + last) & widen), last & ~widen,
          scale.point - static_cast<int>(short_by_one)};
}

// Digits 0..9 of a value below 10^8, one per byte, the first digit in the low byte: the value
// is split in halves of four digits, each half in two of two, each of those in two single
// digits, all lanes at once in one 64-bit word.
constexpr std::uint64_t spread_8_digits(std::uint32_t value) noexcept {
  const std::uint64_t halves = value / 10000;
  std::uint64_t lanes = halves | ((value - halves * 10000) << 32);
  // floor(v / 100) is (v * 10486) >> 20 for v < 10^4.
  const std::uint64_t hundreds = ((lanes * 10486) >> 20) & 0x0000007F0000007FULL;
  lanes = hundreds | ((lanes - hundreds * 100) << 16);
  // floor(v / 10) is (v * 103) >> 10 for v < 100.
  const std::uint64_t tens = ((lanes * 103) >> 10) & 0x000F000F000F000FULL;
  return tens | ((lanes - tens * 10) << 8);
}

constexpr bool spread_is_exact() {
  for (std::uint32_t v = 0; v < 10000; ++v) {
    if (((v * 10486) >> 20) != v / 100) return false;
  }
  for (std::uint32_t v = 0; v < 100; ++v) {
    if (((v * 103) >> 10) != v / 10) return false;
  }
  return spread_8_digits(12345678) == 0x0807060504030201ULL &&
         spread_8_digits(90000001) == 0x0100000000000009ULL;
}
static_assert(spread_is_exact());

// Sixteen ASCII digits as two words in which byte i (bits 8i to 8i+7) is the i-th character.
struct DigitText {
  std::uint64_t first;   // characters 0..7
  std::uint64_t second;  // characters 8..15
  int trailing_zeros;    // '0' characters at the end, 0..15 (the value is not zero)
};

constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ULL;

// The portable form, from two spread words.
inline DigitText digit_text_portable(std::uint64_t value) noexcept {
  const std::uint64_t upper = value / 100000000;
  const std::uint64_t first = spread_8_digits(static_cast<std::uint32_t>(upper));
  const std::uint64_t second =
      spread_8_digits(static_cast<std::uint32_t>(value - upper * 100000000));
  // Zero digits at the end are zero bytes at the top of the words.
  const int trailing_zeros =
      second != 0 ? std::countl_zero(second) >> 3 : 8 + (std::countl_zero(first) >> 3);
  return {first + kAsciiZeros, second + kAsciiZeros, trailing_zeros};
}

// Characters 0..7 (byte i of the word is character i) stored in text order.
inline void store_text(char* at, std::uint64_t word) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    std::uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped |= ((word >> (8 * i)) & 0xFF) << (8 * (7 - i));
    word = swapped;
  }
  std::memcpy(at, &word, 8);
}

// The sixteen characters without their first `count` (0..15), zero bytes coming in at the end.
inline DigitText drop_characters(DigitText text, int count) noexcept {
  const std::uint64_t whole_word = 0 - static_cast<std::uint64_t>((count >> 3) & 1);
  text.first = (text.second & whole_word) | (text.first & ~whole_word);
  text.second &= ~whole_word;
  const int shift = 8 * (count & 7);
  // (second << 1) << (63 - shift) is second << (64 - shift), also for a shift of 0.
  text.first = (text.first >> shift) | ((text.second << 1) << (63 - shift));
  text.second >>= shift;
  return text;
}

// Characters of the 17 that count: all 17 with a 17th digit (never 0), else the 16 without
// their trailing zeros.
inline int kept_characters(const Digits& digits, int trailing_zeros) noexcept {
  const int has_last = digits.last != 0 ? 1 : 0;
  return 16 + has_last - (trailing_zeros & (has_last - 1));
}

// "0." and the -point zeros (up to six) after it, as one store; gives where the characters go.
inline char* put_zeros_before(char* dst, int point) noexcept {
  std::memcpy(dst, "0.000000", 8);
  return dst + 2 - point;
}

// The text from the digits: "0." and -point zeros in front of the 17 characters, or the point
// put after the first `point` of them. The 16 characters go in as whole blocks; later stores
// cover what earlier ones wrote past their part.
inline char* write_positional_portable(char* dst, const Digits& digits) noexcept {
  const DigitText text = digit_text_portable(digits.leading);
  const int kept = kept_characters(digits, text.trailing_zeros);
  const char last = static_cast<char>('0' + digits.last);
  const int point = digits.point;
  if (point <= 0) {
    char* at = put_zeros_before(dst, point);
    store_text(at, text.first);
    store_text(at + 8, text.second);
    at[16] = last;
    return at + kept;
  }
  store_text(dst, text.first);
  store_text(dst + 8, text.second);
  dst[point] = '.';
  // At a point of 16 only the 17th digit follows it; the characters stored first are covered.
  const DigitText fraction = drop_characters(text, point & 15);
  store_text(dst + point + 1, fraction.first);
  store_text(dst + point + 9, fraction.second);
  dst[17] = last;
  return dst + kept + 1;
}

#if defined(QUORIL_FLOAT_TEXT_SSE2)
struct DigitVector {
  __m128i text;  // sixteen ASCII digits in text order
  int trailing_zeros;
};

// The sixteen digits with SSE2: the two halves of eight digits split into four groups of four,
// the groups into pairs, the pairs into tens and units, all lanes at once; each 16-bit lane
// ends up holding two digits in text order.
inline DigitVector digit_vector_sse2(std::uint64_t value) noexcept {
  const std::uint64_t upper = value / 100000000;
  const std::uint64_t lower = value - upper * 100000000;
  const __m128i halves =
      _mm_set_epi64x(static_cast<long long>(lower), static_cast<long long>(upper));
  // floor(v / 10^4) is (v * 3518437209) >> 45 for v < 10^8.
  const __m128i high4 = _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi64x(3518437209)), 45);
  const __m128i low4 = _mm_sub_epi64(halves, _mm_mul_epu32(high4, _mm_set1_epi64x(10000)));
  // 32-bit lanes: the four groups in text order.
  const __m128i groups = _mm_or_si128(high4, _mm_slli_epi64(low4, 32));
  // floor(v / 100) is ((v * 5243) >> 16) >> 3 for v < 10^4; the pairs go in 16-bit lanes,
  // first pair of each group first.
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(groups, _mm_set1_epi16(5243)), 3);
  // [h, g - 100h] in each 32-bit lane: [h, h] times [1, -100], plus g in the high half.
  const __m128i pairs =
      _mm_add_epi16(_mm_mullo_epi16(_mm_or_si128(hundreds, _mm_slli_epi32(hundreds, 16)),
                                    _mm_set1_epi32(static_cast<int>(0xFF9C0001))),
                    _mm_slli_epi32(groups, 16));
  // floor(v / 10) is (v * 6554) >> 16 for v < 100. Each 16-bit lane becomes
  // 256 * units + tens = 256 * v - 2559 * tens: tens in the low byte, units in the high.
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
  const __m128i digits =
      _mm_add_epi16(_mm_slli_epi16(pairs, 8), _mm_mullo_epi16(tens, _mm_set1_epi16(-2559)));
  const auto zeros =
      static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128())));
  return {_mm_add_epi8(digits, _mm_set1_epi8('0')), std::countl_one(zeros)};
}

inline DigitText digit_text_sse2(std::uint64_t value) noexcept {
  const DigitVector vector = digit_vector_sse2(value);
  return {
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(vector.text)),
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(vector.text, vector.text))),
      vector.trailing_zeros};
}

// kLeadingBytes[n - 1] selects the first n of 16 bytes (n = 1..16).
struct alignas(16) ByteMask {
  unsigned char bytes[16];
};
constexpr std::array<ByteMask, 16> make_leading_bytes() {
  std::array<ByteMask, 16> masks{};
  for (int n = 1; n <= 16; ++n) {
    for (int i = 0; i < 16; ++i) {
      masks[static_cast<std::size_t>(n - 1)].bytes[i] = i < n ? 0xFF : 0x00;
    }
  }
  return masks;
}
inline constexpr auto kLeadingBytes = make_leading_bytes();

// As write_positional_portable, with the characters kept in a vector. Past the point the
// characters are one place to the right: the text moved by one byte (a constant shift) is
// blended in from there on, so that no store is read back (on some processors a load that
// overlaps a recent store only in part waits until the store has gone out).
inline char* write_positional_vector(char* dst, const Digits& digits, DigitVector text) noexcept {
  const int kept = kept_characters(digits, text.trailing_zeros);
  const char last = static_cast<char>('0' + digits.last);
  const int point = digits.point;
  if (point <= 0) {
    char* at = put_zeros_before(dst, point);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), text.text);
    at[16] = last;
    return at + kept;
  }
  const __m128i leading = _mm_load_si128(
      reinterpret_cast<const __m128i*>(kLeadingBytes[static_cast<std::size_t>(point - 1)].bytes));
  const __m128i placed = _mm_or_si128(_mm_and_si128(leading, text.text),
                                      _mm_andnot_si128(leading, _mm_slli_si128(text.text, 1)));
  // The store at dst + 1 leaves the 16th character at dst[16]; the one at dst covers the rest.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 1), text.text);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), placed);
  dst[point] = '.';
  dst[17] = last;
  return dst + kept + 1;
}

inline char* write_positional_sse2(char* dst, const Digits& digits) noexcept {
  return write_positional_vector(dst, digits, digit_vector_sse2(digits.leading));
}

#if defined(QUORIL_FLOAT_TEXT_IFMA)
// floor(2^52 / 10^(8 - j)) for the digit j of eight (j = 0 first).
inline constexpr std::uint64_t kDigitScales[8] = {
    45035996ULL,     450359962ULL,     4503599627ULL,     45035996273ULL,
    450359962737ULL, 4503599627370ULL, 45035996273704ULL, 450359962737049ULL};

// The sixteen digits with AVX-512 IFMA: each digit in a 64-bit lane of its own, all at once, from
// the 52-bit products of the two halves of eight digits with kDigitScales. In lane j, with
// k = 8 - j, the low 52 bits of x * kDigitScales[j] are the fraction of x / 10^k in units of
// 2^-52, less x times the part of 2^52 / 10^k that the scale drops (below 0.274 x for k = 8,
// below x otherwise). The lane's bias is more than that loss and less than 2^52 / 10^k, the
// least distance from a fraction of x / 10^k up to the next tenth: so the high part of ten
// times the sum (of its low 52 bits) is the digit. Checked for every eight-digit x by the float
// text's native check. The vectors are 256 bits wide: 512-bit multiplies would lower the
// processor's clock for everything else the call does.
QUORIL_SIMD_TARGET(QUORIL_FLOAT_TEXT_IFMA_TARGET)
inline DigitVector digit_vector_ifma(std::uint64_t value) noexcept {
  const std::uint64_t upper = value / 100000000;
  const std::uint64_t lower = value - upper * 100000000;
  const __m256i first_scales = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kDigitScales));
  const __m256i last_scales =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kDigitScales + 4));
  const __m256i first_bias = _mm256_setr_epi64x(44000000, 250000000, 250000000, 250000000);
  const __m256i last_bias = _mm256_set1_epi64x(250000000);
  const __m256i ten = _mm256_set1_epi64x(10);
  const __m256i zero_character = _mm256_set1_epi64x('0');
  const __m256i upper_lanes = _mm256_set1_epi64x(static_cast<long long>(upper));
  const __m256i lower_lanes = _mm256_set1_epi64x(static_cast<long long>(lower));
  const __m256i digits_0_3 = _mm256_madd52hi_epu64(
      zero_character, _mm256_madd52lo_epu64(first_bias, upper_lanes, first_scales), ten);
  const __m256i digits_4_7 = _mm256_madd52hi_epu64(
      zero_character, _mm256_madd52lo_epu64(last_bias, upper_lanes, last_scales), ten);
  const __m256i digits_8_11 = _mm256_madd52hi_epu64(
      zero_character, _mm256_madd52lo_epu64(first_bias, lower_lanes, first_scales), ten);
  const __m256i digits_12_15 = _mm256_madd52hi_epu64(
      zero_character, _mm256_madd52lo_epu64(last_bias, lower_lanes, last_scales), ten);
  // The low byte of every lane, in order. (The masked conversion: GCC 12 warns of an undefined
  // value inside the plain one.)
  const __m128i none = _mm_setzero_si128();
  const __m128i text =
      _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm256_mask_cvtepi64_epi8(none, 0xF, digits_0_3),
                                            _mm256_mask_cvtepi64_epi8(none, 0xF, digits_4_7)),
                         _mm_unpacklo_epi32(_mm256_mask_cvtepi64_epi8(none, 0xF, digits_8_11),
                                            _mm256_mask_cvtepi64_epi8(none, 0xF, digits_12_15)));
  const auto zeros = static_cast<std::uint16_t>(_mm_cmpeq_epi8_mask(text, _mm_set1_epi8('0')));
  return {text, std::countl_one(zeros)};
}

QUORIL_SIMD_TARGET(QUORIL_FLOAT_TEXT_IFMA_TARGET)
inline char* write_positional_ifma(char* dst, const Digits& digits) noexcept {
  return write_positional_vector(dst, digits, digit_vector_ifma(digits.leading));
}
#endif
#endif

}  // namespace float_text

// Bytes past dst that write_non_integral_float may write (its text is at most 22 of them).
inline constexpr std::size_t kNonIntegralFloatRoom = 33;

// Writes the shortest text of the positive non-integral double with these bits,
// 0.0001 <= x < 2^52, in positional notation ("0.0001", "123.45"); returns the end.
inline char* write_non_integral_float(char* dst, std::uint64_t bits) noexcept {
  const float_text::Digits digits = float_text::shortest_digits(bits);
#if defined(QUORIL_FLOAT_TEXT_SSE2)
  return float_text::write_positional_sse2(dst, digits);
#else
  return float_text::write_positional_portable(dst, digits);
#endif
}

#if defined(QUORIL_FLOAT_TEXT_IFMA)
// As write_non_integral_float, with the digits made by AVX-512 IFMA: call only where
// avx512_ifma_available() (cpu_features.hpp) says the processor has it.
QUORIL_SIMD_TARGET(QUORIL_FLOAT_TEXT_IFMA_TARGET)
inline char* write_non_integral_float_ifma(char* dst, std::uint64_t bits) noexcept {
  return float_text::write_positional_ifma(dst, float_text::shortest_digits(bits));
}
#endif

}  // namespace quoril::json
