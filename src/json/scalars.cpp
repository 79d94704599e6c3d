// The choice of the float digits' form.
#include "json/scalars.hpp"

#include "cpu_features.hpp"

namespace quoril::json {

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
