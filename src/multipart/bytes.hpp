// Small byte-string helpers shared by the substring search's kernels and its callers: unaligned
// loads and the equality test that candidates are verified with.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/platform.hpp"

// x86-64 always has SSE2 (simd/platform.hpp recognises it on every compiler).
#if defined(QUORIL_SIMD_X86_64)
#include <immintrin.h>
#endif

namespace quoril::multipart::bytes {

inline std::uint64_t load64(const unsigned char* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline std::uint32_t load32(const unsigned char* at) noexcept {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

#if defined(QUORIL_SIMD_X86_64)
// Whether the 16 bytes at a and at b are equal, as a mask of 16 set bits when they are.
inline unsigned equal16(const unsigned char* a, const unsigned char* b) noexcept {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)))));
}
#endif

// Whether a[0, length) == b[0, length), with no call for the short needles that candidates
// are mostly checked against. Up to 64 bytes (delimiters are mostly 30 to 70 long), blocks
// that overlap at the end are compared without a branch between them, since a candidate that
// passed the probes is as likely to match as not; longer ones a word at a time.
inline bool equal_bytes(const unsigned char* a, const unsigned char* b,
                        std::size_t length) noexcept {
#if defined(QUORIL_SIMD_X86_64)
  if (length >= 16 && length <= 64) {
    // The first and the last 16 bytes, and the whole blocks between them; the branches on the
    // length go the same way for every candidate of a needle.
    const std::size_t tail = length - 16;
    unsigned all = equal16(a, b) & equal16(a + tail, b + tail);
    if (length > 32) {
      all &= equal16(a + 16, b + 16);
      if (length > 48) all &= equal16(a + 32, b + 32);
    }
    return all == 0xffff;
  }
#endif
  if (length >= 8) {
    for (std::size_t i = 0; i + 8 < length; i += 8) {
      if (load64(a + i) != load64(b + i)) return false;
    }
    return load64(a + length - 8) == load64(b + length - 8);
  }
  if (length >= 4) {
    return load32(a) == load32(b) && load32(a + length - 4) == load32(b + length - 4);
  }
  // One to three bytes: these three offsets cover them all.
  return a[0] == b[0] && a[length / 2] == b[length / 2] && a[length - 1] == b[length - 1];
}

// The first offset in [from, to) where a and b differ, or `to`: four words, then a word at a
// time, so that the two-way matcher's long runs of matching bytes cost little per byte.
inline std::size_t first_mismatch(const unsigned char* a, const unsigned char* b, std::size_t from,
                                  std::size_t to) noexcept {
  // Over a small alphabet most windows fail at their first byte: that one is tested alone.
  if (from < to && a[from] != b[from]) return from;
  std::size_t at = from;
  // Long runs of equal bytes (a candidate of a long needle over text like it) 32 at a time; the
  // words of the step that differs are then looked at one by one.
  for (; at + 32 <= to; at += 32) {
    const std::uint64_t differences =
        (load64(a + at) ^ load64(b + at)) | (load64(a + at + 8) ^ load64(b + at + 8)) |
        (load64(a + at + 16) ^ load64(b + at + 16)) | (load64(a + at + 24) ^ load64(b + at + 24));
    if (differences != 0) break;
  }
  for (; at + 8 <= to; at += 8) {
    const std::uint64_t difference = load64(a + at) ^ load64(b + at);
    if (difference != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return at + static_cast<std::size_t>(std::countr_zero(difference)) / 8;
      } else {
        return at + static_cast<std::size_t>(std::countl_zero(difference)) / 8;
      }
    }
  }
  while (at < to && a[at] == b[at]) ++at;
  return at;
}

}  // namespace quoril::multipart::bytes
