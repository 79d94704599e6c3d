// The JSON escape rule of a character and its escaped text, as json.dumps writes them: '"', '\\'
// and the characters below U+0020 are escaped, by name where JSON has one, else as \u00XX. The
// byte table of the string writer's kernels (string_writer.cpp) is made of the same rule and
// texts.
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

// The letter of a character's escape by name ("\\n" for '\n'), or 0 for one escaped as \u00XX.
constexpr char json_escape_name(std::uint32_t character) noexcept {
  switch (character) {
    case '"':
    case '\\':
      return static_cast<char>(character);
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    default:
      return 0;
  }
}

// The hex digits of a \u00XX escape.
inline constexpr char kJsonEscapeHex[] = "0123456789abcdef";

// The escape of a character below U+0020, '"' or '\\', as json.dumps writes it.
QUORIL_SIMD_ALWAYS_INLINE char* put_escape(char* at, std::uint32_t character) noexcept {
  *at++ = '\\';
  if (const char name = json_escape_name(character)) {
    *at++ = name;
    return at;
  }
  std::memcpy(at, "u00", 3);
  at[3] = kJsonEscapeHex[character >> 4];
  at[4] = kJsonEscapeHex[character & 0xF];
  return at + 5;
}

}  // namespace quoril::json
