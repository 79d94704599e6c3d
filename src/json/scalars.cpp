// Integer digits.
#include "json/scalars.hpp"

namespace quoril::json {

char* write_int_text(char* dst, std::int64_t value) noexcept {
  auto magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *dst++ = '-';
    magnitude = 0 - magnitude;
  }
  return digits::write_unsigned(dst, magnitude);
}

}  // namespace quoril::json
