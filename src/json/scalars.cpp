// Integer digits, and the choice of the float digits' form.
#include "json/scalars.hpp"

#include "cpu_features.hpp"

namespace quoril::json {

char* write_int_text(char* dst, std::int64_t value) noexcept {
  auto magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *dst++ = '-';
    magnitude = 0 - magnitude;
  }
  return digits::write_unsigned(dst, magnitude);
}

FloatDigits best_float_digits() noexcept {
#if defined(QUORIL_FLOAT_TEXT_IFMA)
  static const FloatDigits best =
      avx512_ifma_available() ? FloatDigits::kIfma : FloatDigits::kBaseline;
  return best;
#else
  return FloatDigits::kBaseline;
#endif
}

}  // namespace quoril::json
