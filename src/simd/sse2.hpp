// SSE2 blocks of 16 bytes (x86-64 baseline).
#pragma once

#include "simd/platform.hpp"

#if defined(QUORIL_SIMD_X86_64)
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace quoril::simd::sse2 {

struct Lanes {
  __m128i v;  // a lane is in the set when its top bit is set

  QUORIL_SIMD_ALWAYS_INLINE Lanes operator|(Lanes other) const noexcept {
    return Lanes{_mm_or_si128(v, other.v)};
  }
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator&(Lanes other) const noexcept {
    return Lanes{_mm_and_si128(v, other.v)};
  }
  QUORIL_SIMD_ALWAYS_INLINE std::uint32_t bits() const noexcept {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
  }
  QUORIL_SIMD_ALWAYS_INLINE bool any() const noexcept { return bits() != 0; }
};

struct Block {
  static constexpr std::size_t kBytes = 16;
  using Mask = std::uint32_t;
  using Lanes = sse2::Lanes;

  __m128i v;

  QUORIL_SIMD_ALWAYS_INLINE static Block load(const void* at) noexcept {
    return Block{_mm_loadu_si128(static_cast<const __m128i*>(at))};
  }
  QUORIL_SIMD_ALWAYS_INLINE static Block splat(unsigned char byte) noexcept {
    return Block{_mm_set1_epi8(static_cast<char>(byte))};
  }
  QUORIL_SIMD_ALWAYS_INLINE void store(void* at) const noexcept {
    _mm_storeu_si128(static_cast<__m128i*>(at), v);
  }
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator==(Block other) const noexcept {
    return Lanes{_mm_cmpeq_epi8(v, other.v)};
  }
  // Unsigned bytes: flipping the top bit turns the signed comparison into an unsigned one.
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator<(Block other) const noexcept {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    return Lanes{_mm_cmplt_epi8(_mm_xor_si128(v, flip), _mm_xor_si128(other.v, flip))};
  }
  // Lanes whose byte is 0x80 or above: a lane's top bit is all a Lanes is read by.
  QUORIL_SIMD_ALWAYS_INLINE Lanes high_bit() const noexcept { return Lanes{v}; }
};

}  // namespace quoril::simd::sse2

#endif
