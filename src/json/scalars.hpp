// The exact JSON text of one integer or one float, written straight to memory.
#pragma once

#include "attributes.hpp"
#include "json/float_text.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quoril::json {

// The digit writers behind the text of ints and of integral floats.
namespace digits {

// Two decimal digits for each value 0..99.
constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}
inline constexpr std::array<char, 200> kDigitPairs = make_digit_pairs();

inline void write_pair(char* dst, std::uint32_t value) noexcept {
  std::memcpy(dst, &kDigitPairs[static_cast<std::size_t>(value) * 2], 2);
}

// Exactly four digits of a value below 10^4, and exactly eight of one below 10^8: the pairs are
// computed independently of each other, not in one chain of divisions.
inline void write_4_digits(char* dst, std::uint32_t value) noexcept {
  write_pair(dst, value / 100);
  write_pair(dst + 2, value % 100);
}

inline void write_8_digits(char* dst, std::uint32_t value) noexcept {
  write_4_digits(dst, value / 10000);
  write_4_digits(dst + 4, value % 10000);
}

// The digits of a value below 10^4, with no leading zeros.
inline char* write_up_to_4(char* dst, std::uint32_t value) noexcept {
  if (value < 10) {
    *dst = static_cast<char>('0' + value);
    return dst + 1;
  }
  if (value < 100) {
    write_pair(dst, value);
    return dst + 2;
  }
  if (value < 1000) {
    *dst = static_cast<char>('0' + value / 100);
    write_pair(dst + 1, value % 100);
    return dst + 3;
  }
  write_4_digits(dst, value);
  return dst + 4;
}

inline char* write_up_to_8(char* dst, std::uint32_t value) noexcept {
  if (value < 10000) return write_up_to_4(dst, value);
  dst = write_up_to_4(dst, value / 10000);
  write_4_digits(dst, value % 10000);
  return dst + 4;
}

// The decimal digits of `value`, with no leading zeros (0 is "0").
inline char* write_unsigned(char* dst, std::uint64_t value) noexcept {
  constexpr std::uint64_t kTenTo8 = 100000000;
  if (value < kTenTo8) return write_up_to_8(dst, static_cast<std::uint32_t>(value));
  const std::uint64_t high = value / kTenTo8;
  const auto low = static_cast<std::uint32_t>(value % kTenTo8);
  if (high < kTenTo8) {
    dst = write_up_to_8(dst, static_cast<std::uint32_t>(high));
  } else {
    dst = write_up_to_4(dst, static_cast<std::uint32_t>(high / kTenTo8));
    write_8_digits(dst, static_cast<std::uint32_t>(high % kTenTo8));
    dst += 8;
  }
  write_8_digits(dst, low);
  return dst + 8;
}

// The digits of an int: the count of digits is found first, with no branch (from the bit
// length, and one comparison with a power of ten), and then one jump goes to straight-line code
// for exactly that many digits. Where the counts of an array's ints vary, that one jump is what
// is mispredicted, where a search over the magnitude would mispredict two or three times; where
// they do not, it is predicted and the digits are made with the shortest chain of
// multiplications.

// 10^k for k = 0..19.
constexpr std::array<std::uint64_t, 20> make_powers_of_ten() {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (auto& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}
inline constexpr std::array<std::uint64_t, 20> kPowersOfTen = make_powers_of_ten();

// The number of decimal digits of `value` (1 for 0). 1233 / 4096 is just above log10(2), so
// `guess` is the digit count of 2^(bits - 1) less one, and the value has one digit more than
// that or two.
inline int decimal_digit_count(std::uint64_t value) noexcept {
  value |= 1;
  const int guess = (std::bit_width(value) * 1233) >> 12;
  return guess + (value >= kPowersOfTen[static_cast<std::size_t>(guess)]);
}

// Exactly kCount digits of a value below 10^kCount, kCount from 1 to 8.
template <int kCount>
QUORIL_ALWAYS_INLINE void write_fixed_digits(char* dst, std::uint32_t value) noexcept {
  if constexpr (kCount == 8) {
    write_8_digits(dst, value);
  } else if constexpr (kCount >= 4) {
    write_fixed_digits<kCount - 4>(dst, value / 10000);
    write_4_digits(dst + kCount - 4, value % 10000);
  } else if constexpr (kCount >= 2) {
    write_fixed_digits<kCount - 2>(dst, value / 100);
    write_pair(dst + kCount - 2, value % 100);
  } else if constexpr (kCount == 1) {
    *dst = static_cast<char>('0' + value);
  }
}

// Exactly kCount digits of a value below 10^kCount, kCount from 1 to 20.
template <int kCount>
QUORIL_ALWAYS_INLINE char* write_digits_of_count(char* dst, std::uint64_t value) noexcept {
  constexpr std::uint64_t kTenTo8 = 100000000;
  if constexpr (kCount <= 8) {
    write_fixed_digits<kCount>(dst, static_cast<std::uint32_t>(value));
  } else if constexpr (kCount <= 16) {
    write_fixed_digits<kCount - 8>(dst, static_cast<std::uint32_t>(value / kTenTo8));
    write_8_digits(dst + kCount - 8, static_cast<std::uint32_t>(value % kTenTo8));
  } else {
    const std::uint64_t low = value % (kTenTo8 * kTenTo8);
    write_fixed_digits<kCount - 16>(dst, static_cast<std::uint32_t>(value / (kTenTo8 * kTenTo8)));
    write_8_digits(dst + kCount - 16, static_cast<std::uint32_t>(low / kTenTo8));
    write_8_digits(dst + kCount - 8, static_cast<std::uint32_t>(low % kTenTo8));
  }
  return dst + kCount;
}

// The four digits of each value 0..9999, leading zeros included: 40 KB, for the loop of a run
// of ints of three or four digits (encoder.cpp), which keeps it in the cache and takes one load
// an int from it (3-digit ints: 3.6 to 3.4 ns an int, 4-digit: 3.9 to 3.7). The other writers
// keep to the pairs: ints of other sizes, or scattered through a document, would take a part of
// the table into the cache for every few ints (twitter-like: 2% slower with it).
struct FourDigits {
  char bytes[4];
};
constexpr std::array<FourDigits, 10000> make_four_digits() {
  std::array<FourDigits, 10000> texts{};
  for (int i = 0; i < 10000; ++i) {
    texts[static_cast<std::size_t>(i)] = {
        {static_cast<char>('0' + i / 1000), static_cast<char>('0' + i / 100 % 10),
         static_cast<char>('0' + i / 10 % 10), static_cast<char>('0' + i % 10)}};
  }
  return texts;
}
inline constexpr std::array<FourDigits, 10000> kFourDigits = make_four_digits();
static_assert(kFourDigits[907].bytes[0] == '0' && kFourDigits[907].bytes[1] == '9' &&
              kFourDigits[907].bytes[3] == '7');

// Exactly kCount digits, 3 or 4, of a value below 10^kCount, from kFourDigits in one load and
// one store of four bytes (for three digits, the last of them past the digits: a caller writes
// what follows over it); returns the end of the digits.
template <int kCount>
QUORIL_ALWAYS_INLINE char* copy_short_digits(char* dst, std::uint64_t value) noexcept {
  static_assert(kCount == 3 || kCount == 4);
  // The table's bytes as one array: three digits start one byte into their value's four.
  const char* const texts = reinterpret_cast<const char*>(kFourDigits.data());
  std::memcpy(dst, texts + 4 * value + (4 - kCount), 4);
  return dst + kCount;
}

// Exactly kCount digits of a value below 10^kCount in a run of ints of that count: from
// kFourDigits for three and four, by write_digits_of_count for the others.
template <int kCount>
QUORIL_ALWAYS_INLINE char* write_run_digits(char* dst, std::uint64_t value) noexcept {
  if constexpr (kCount == 3 || kCount == 4) {
    return copy_short_digits<kCount>(dst, value);
  } else {
    return write_digits_of_count<kCount>(dst, value);
  }
}

// The `count` decimal digits of `value` (decimal_digit_count(value)); returns their end.
QUORIL_ALWAYS_INLINE char* write_unsigned_counted(char* dst, std::uint64_t value,
                                                  int count) noexcept {
  switch (count) {
    case 1:
      return write_digits_of_count<1>(dst, value);
    case 2:
      return write_digits_of_count<2>(dst, value);
    case 3:
      return write_digits_of_count<3>(dst, value);
    case 4:
      return write_digits_of_count<4>(dst, value);
    case 5:
      return write_digits_of_count<5>(dst, value);
    case 6:
      return write_digits_of_count<6>(dst, value);
    case 7:
      return write_digits_of_count<7>(dst, value);
    case 8:
      return write_digits_of_count<8>(dst, value);
    case 9:
      return write_digits_of_count<9>(dst, value);
    case 10:
      return write_digits_of_count<10>(dst, value);
    case 11:
      return write_digits_of_count<11>(dst, value);
    case 12:
      return write_digits_of_count<12>(dst, value);
    case 13:
      return write_digits_of_count<13>(dst, value);
    case 14:
      return write_digits_of_count<14>(dst, value);
    case 15:
      return write_digits_of_count<15>(dst, value);
    case 16:
      return write_digits_of_count<16>(dst, value);
    case 17:
      return write_digits_of_count<17>(dst, value);
    case 18:
      return write_digits_of_count<18>(dst, value);
    case 19:
      return write_digits_of_count<19>(dst, value);
    default:
      return write_digits_of_count<20>(dst, value);
  }
}

// The digits of an int a word at a time, with no branch on their count: eight digits are made
// in the lanes of one 64-bit word by multiplying with reciprocals (each lane's product stays
// inside its lane), the first digit in the word's lowest byte, and leading zeros are dropped by
// a shift. Longer in latency than the counted writer above, but nothing in it can be
// mispredicted: the writer for ints whose digit counts vary.

// The eight decimal digits of a value below 10^8 (leading zeros included), as digit values
// 0..9 in the bytes of a word, most significant digit in the lowest byte.
inline std::uint64_t eight_digit_values(std::uint32_t value) noexcept {
  // Two 32-bit lanes of four digits each: the high four digits in the low lane.
  std::uint64_t lanes = (value / 10000) | (static_cast<std::uint64_t>(value % 10000) << 32);
  // In each lane, x / 100 is (x * 5243) >> 19 for every x below 10^4; the quotient takes the
  // lane's low 16 bits and the remainder its high 16 bits.
  const std::uint64_t hundreds = ((lanes * 5243) >> 19) & 0x0000007F0000007FULL;
  lanes = hundreds | ((lanes - 100 * hundreds) << 16);
  // In each 16-bit lane, y / 10 is (y * 103) >> 10 for every y below 100; the tens take the
  // lane's low byte and the units its high byte.
  const std::uint64_t tens = ((lanes * 103) >> 10) & 0x000F000F000F000FULL;
  return tens | ((lanes - 10 * tens) << 8);
}

inline constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ULL;

// Writes the eight bytes of `word`, its lowest byte first.
inline void store_word(char* dst, std::uint64_t word) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, &word, 8);
  } else {
    for (int i = 0; i < 8; ++i) dst[i] = static_cast<char>(word >> (8 * i));
  }
}

// The leading zero digits of a word of digit values from eight_digit_values(), at most seven
// (so that zero keeps one digit).
inline int leading_zero_digits(std::uint64_t digit_values) noexcept {
  return std::countr_zero(digit_values | (std::uint64_t{1} << 56)) >> 3;
}

// The decimal digits of `value`, with no leading zeros (0 is "0"); may write up to 16 bytes
// from dst whatever the count (19 for values from 10^16 on), and returns the end of the digits.
QUORIL_ALWAYS_INLINE char* write_unsigned_words(char* dst, std::uint64_t value) noexcept {
  constexpr std::uint64_t kTenTo8 = 100000000;
  constexpr std::uint64_t kTenTo16 = kTenTo8 * kTenTo8;
  if (value < kTenTo8) {
    const std::uint64_t digits = eight_digit_values(static_cast<std::uint32_t>(value));
    const int zeros = leading_zero_digits(digits);
    store_word(dst, (digits + kAsciiZeros) >> (8 * zeros));
    return dst + 8 - zeros;
  }
  std::uint64_t high = value / kTenTo8;
  const auto low = static_cast<std::uint32_t>(value % kTenTo8);
  if (value >= kTenTo16) [[unlikely]] {
    dst = write_up_to_4(dst, static_cast<std::uint32_t>(high / kTenTo8));
    high %= kTenTo8;
  }
  const std::uint64_t high_digits = eight_digit_values(static_cast<std::uint32_t>(high));
  // From 10^16 on the high word is written whole, its zeros included.
  const int zeros = value >= kTenTo16 ? 0 : leading_zero_digits(high_digits);
  store_word(dst, (high_digits + kAsciiZeros) >> (8 * zeros));
  dst += 8 - zeros;
  store_word(dst, eight_digit_values(low) + kAsciiZeros);
  return dst + 8;
}

inline constexpr std::uint64_t kSignBit = 0x8000000000000000ULL;
inline constexpr std::uint64_t kLargestFinite = 0x7FEFFFFFFFFFFFFFULL;
inline constexpr double kUpperLimit = 1e16;
inline constexpr double kLowerLimit = 0.0001;
inline constexpr std::uint64_t kUpperLimitBits = std::bit_cast<std::uint64_t>(kUpperLimit);
inline constexpr std::uint64_t kLowerLimitBits = std::bit_cast<std::uint64_t>(kLowerLimit);
static_assert(kUpperLimitBits == 0x4341C37937E08000ULL);
static_assert(kLowerLimitBits == 0x3F1A36E2EB1C432DULL);

}  // namespace digits

// Bytes from dst that write_int_text may write: a sign and 19 digits.
inline constexpr std::size_t kIntTextRoom = 20;

// Writes the sign of `value` at dst with no branch (ints of either sign in one list are common),
// moves dst past it, and returns the magnitude.
QUORIL_ALWAYS_INLINE std::uint64_t write_sign(char*& dst, std::int64_t value) noexcept {
  *dst = '-';
  dst += value < 0;
  const auto magnitude = static_cast<std::uint64_t>(value);
  return value < 0 ? 0 - magnitude : magnitude;
}

// Writes the decimal text of `value` to dst, which has room for kIntTextRoom bytes; returns the
// end.
QUORIL_ALWAYS_INLINE char* write_int_text(char* dst, std::int64_t value) noexcept {
  const std::uint64_t absolute = write_sign(dst, value);
  return digits::write_unsigned_counted(dst, absolute, digits::decimal_digit_count(absolute));
}

// The digit counts of int magnitudes as ranges: from 10^(count - 1) (from 0 for one digit) up
// to, not including, 10^count; 20 digits take every magnitude from 10^19 up. A magnitude has
// the count when magnitude - lowest < span, one comparison.
constexpr std::uint64_t lowest_of_count(int count) noexcept {
  return count == 1 ? 0 : digits::kPowersOfTen[static_cast<std::size_t>(count - 1)];
}
constexpr std::uint64_t span_of_count(int count) noexcept {
  return (count == 20 ? ~std::uint64_t{0} : digits::kPowersOfTen[static_cast<std::size_t>(count)]) -
         lowest_of_count(count);
}

// Writes the texts of the ints of one array in turn, each as write_int_text does, choosing the
// writer by the ints met so far: an int with as many digits as the one before it is written by
// the counted writer, whose one jump is then predicted, and any other by the word writer, which
// has no jump to mispredict. Where the counts vary, the test of the count is itself predicted
// (mostly false), and where they do not, it is mostly true; it is a test of the magnitude
// against the range of the last count, so that an int of the same count as the one before needs
// no count of its own. A loop that knows the count of a run (a list's, in encoder.cpp) asks
// continues() and writes with start() itself.
class IntRunWriter {
 public:
  QUORIL_ALWAYS_INLINE char* write(char* dst, std::int64_t value) noexcept {
    const std::uint64_t absolute = write_sign(dst, value);
    if (continues(absolute)) return digits::write_unsigned_counted(dst, absolute, count_);
    return start(dst, absolute);
  }

  // The digit count of the last int written, 0 before the first.
  int count() const noexcept { return count_; }
  // Whether `absolute` has the digit count of the last int written.
  bool continues(std::uint64_t absolute) const noexcept { return absolute - lowest_ < span_; }
  // Writes the digits of `absolute` with the word writer, and takes its count as the run's.
  QUORIL_ALWAYS_INLINE char* start(char* dst, std::uint64_t absolute) noexcept {
    count_ = digits::decimal_digit_count(absolute);
    lowest_ = lowest_of_count(count_);
    span_ = span_of_count(count_);
    return digits::write_unsigned_words(dst, absolute);
  }

 private:
  std::uint64_t lowest_ = 0;
  std::uint64_t span_ = 0;  // no magnitude is in the range before the first int
  int count_ = 0;
};

// Bytes from dst that write_float_text may write: a sign and what write_non_integral_float may
// touch (16 integer digits and ".0" need less).
inline constexpr std::size_t kFloatTextRoom = 1 + kNonIntegralFloatRoom;

// How the digits of a float are made: the baseline form of the build, or with AVX-512 IFMA
// where the processor has it (float_text.hpp).
enum class FloatDigits : unsigned char { kBaseline, kIfma };

// The form this processor runs best; chosen once.
FloatDigits best_float_digits() noexcept;

// Writes the text of `value` to dst, which has room for kFloatTextRoom bytes, and returns its end
// when `value` lies in the accepted range (the two zeros and magnitudes from 0.0001 up to, not
// including, 1e16); otherwise returns null, and what it wrote does not count.
// The digits are the shortest that read back as `value`. When two such digit strings are equally
// near the value, the larger one is written. Python's repr takes the even one there, so for
// those values alone the text differs from json.dumps, and tests compare it with an oracle
// that follows this rule.
inline char* write_float_text(char* dst, double value, FloatDigits form) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t magnitude_bits = bits & ~digits::kSignBit;
  // The bit patterns of non-negative doubles are ordered as their values, and NaNs and the
  // infinity lie above every finite one: one unsigned comparison keeps exactly the magnitudes
  // from the lower limit up to, not including, the upper limit; zero is the one other accepted.
  static_assert(digits::kUpperLimitBits <= digits::kLargestFinite);
  if (magnitude_bits - digits::kLowerLimitBits >=
          digits::kUpperLimitBits - digits::kLowerLimitBits &&
      magnitude_bits != 0) [[unlikely]] {
    return nullptr;
  }
  const double magnitude = std::bit_cast<double>(magnitude_bits);

  // The sign without a branch: random signs are common in float data and cannot be predicted.
  *dst = '-';
  dst += bits >> 63;

  // Every accepted magnitude fits in a signed 64-bit integer (whose conversion is one
  // instruction each way), and every double from 2^52 on is integral.
  const auto integral = static_cast<std::int64_t>(magnitude);
  if (static_cast<double>(integral) == magnitude) {
    dst = digits::write_unsigned(dst, static_cast<std::uint64_t>(integral));
    std::memcpy(dst, ".0", 2);
    return dst + 2;
  }
#if defined(QUORIL_FLOAT_TEXT_IFMA)
  if (form == FloatDigits::kIfma) return write_non_integral_float_ifma(dst, magnitude_bits);
#else
  static_cast<void>(form);
#endif
  return write_non_integral_float(dst, magnitude_bits);
}

}  // namespace quoril::json
