// The JSON escape rule of a character and its escaped text, as json.dumps writes them: '"', '\\'
// and the characters below U+0020 are escaped, by name where JSON has one, else as \u00XX. The
// byte table of the string writer's kernels (string_writer.cpp) is made by the same rule.
#pragma once

#include "simd/platform.hpp"

#include <cstdint>
#include <cstring>

namespace quoril::json {

// Whether a character is escaped. Without a branch, so that loops summing it vectorise.
constexpr bool needs_json_escape(std::uint32_t code_point) noexcept {
  return (static_cast<unsigned>(code_point < 0x20) | static_cast<unsigned>(code_point == '"') |
          static_cast<unsigned>(code_point == '\\')) != 0;
}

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

}  // namespace quoril::json
