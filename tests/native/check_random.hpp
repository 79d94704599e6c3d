// The native checks' random source: a xorshift generator, the same sequence on every machine
// for a given seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
  std::string text(std::size_t length, std::string_view alphabet) {
    std::string out(length, '\0');
    for (char& c : out) c = alphabet[below(alphabet.size())];
    return out;
  }
};
