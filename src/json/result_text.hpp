// The JSON text (well-formed UTF-8, as the writers make it) re-encoded into the units that the
// interpreter makes a str of fastest.
//
// The interpreter's UTF-8 decoder takes a branch per character on its kind, so text where ASCII
// and other characters alternate at random (CJK words between ASCII punctuation, say) costs it
// up to 2.5 ns a byte, several times what json.dumps pays to copy the same characters; while it
// makes a str of UTF-16 units without surrogates, or of Latin-1 bytes, at about the speed of a
// copy. These re-encodings take a block of 16 bytes at a time and find its characters from a
// mask of the bytes that start one, so that no branch depends on the kind of a character.
#pragma once

#include "cpu_features.hpp"

#include <cstddef>
#include <cstdint>

namespace quoril::json {

// The widest character of a text, from its widest byte: a lead byte from 0xC4 up starts a
// character above U+00FF, and one from 0xF0 up one above U+FFFF.
enum class Widest { kAscii, kLatin1, kBmp, kAstral };
inline Widest widest_of_byte(unsigned char highest) noexcept {
  if (highest < 0x80) return Widest::kAscii;
  if (highest < 0xC4) return Widest::kLatin1;
  return highest < 0xF0 ? Widest::kBmp : Widest::kAstral;
}

// What a stretch of UTF-8 text holds, for deciding whether to re-encode it: its characters
// beyond ASCII (lead bytes), the switches from ASCII to one of them (a lead byte after an ASCII
// byte; the first byte counts as after one), and its characters above U+FFFF. The baseline
// count; ReencodeKernels::mix is the same count, faster where the processor has the kernel.
struct TextMix {
  std::size_t beyond_ascii = 0;
  std::size_t switches = 0;
  std::size_t astral = 0;
};
TextMix text_mix(const char* text, std::size_t length) noexcept;

// What a re-encoding of a stretch of UTF-8 text needs to know first: its widest character, and
// its continuation bytes (the stretch's length less those is its count of characters). The
// baseline count; ReencodeKernels::shape is the same, faster where the processor has the kernel.
struct TextShape {
  Widest widest = Widest::kAscii;
  std::size_t continuations = 0;
};
TextShape text_shape(const char* text, std::size_t length) noexcept;

// The re-encodings: each writes the units of `length` bytes of well-formed UTF-8 to `out`,
// which has room for length + kReencodeSlack units, and returns how many it wrote (up to
// kReencodeOverrun units past those may be written too). to_utf16 writes UTF-16 in native byte
// order (a surrogate pair for a character above U+FFFF); to_latin1 takes text with no character
// above U+00FF; to_utf32 writes code points. Kernels per instruction set, all giving the same
// results (SSE2 and AVX-512 on x86-64, the portable blocks for every level elsewhere): null
// where this build has none for `isa` or this processor cannot run it; for AVX-512,
// those that also use VBMI2 where the processor has it, unless `with_vbmi2` is false.
// reencode_kernels() are the best this processor runs, chosen on first use: those of best_isa(),
// or the baseline's where that level has none of its own. (The other way, a str's characters
// into UTF-8, has its own table: utf8_from_units.hpp.)
inline constexpr std::size_t kReencodeSlack = 16;
inline constexpr std::size_t kReencodeOverrun = 32;
struct ReencodeKernels {
  std::size_t (*to_utf16)(const char* text, std::size_t length, std::uint16_t* out) noexcept;
  std::size_t (*to_latin1)(const char* text, std::size_t length, std::uint8_t* out) noexcept;
  std::size_t (*to_utf32)(const char* text, std::size_t length, std::uint32_t* out) noexcept;
  TextMix (*mix)(const char* text, std::size_t length) noexcept;
  TextShape (*shape)(const char* text, std::size_t length) noexcept;
  bool wide;  // the 64-byte kernels
};
const ReencodeKernels* reencode_kernels_for(Isa isa, bool with_vbmi2 = true) noexcept;
const ReencodeKernels& reencode_kernels() noexcept;

}  // namespace quoril::json
