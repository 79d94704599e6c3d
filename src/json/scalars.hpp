// The exact JSON text of one integer or one float, written straight to memory.
#pragma once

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

// Writes the decimal text of `value` to dst, which has room for kIntTextRoom bytes; returns the
// end.
char* write_int_text(char* dst, std::int64_t value) noexcept;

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
