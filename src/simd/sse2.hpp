// SSE2 blocks of 16 bytes (x86-64 baseline).
#pragma once

#include "simd/platform.hpp"

#if defined(QUORIL_SIMD_X86_64)
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// 16 bytes of lanes of the unsigned integer T (16 or 32 bits). A set of lanes is a Vector with
// every bit of a lane in the set. Comparisons are signed: for values below the lane's top bit.
template <class T>
struct Vector {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  static constexpr std::size_t kLanes = 16 / sizeof(T);
  using Lane = T;
  using Lanes = Vector;

  __m128i v;

  QUORIL_SIMD_ALWAYS_INLINE static Vector splat(T value) noexcept {
    return Vector{sizeof(T) == 2 ? _mm_set1_epi16(static_cast<short>(value))
                                 : _mm_set1_epi32(static_cast<int>(value))};
  }
  // The kLanes bytes at `at`, each widened to its lane.
  QUORIL_SIMD_ALWAYS_INLINE static Vector widen(const unsigned char* at) noexcept {
    const __m128i zero = _mm_setzero_si128();
    if constexpr (sizeof(T) == 2) {
      return Vector{_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)), zero)};
    } else {
      std::int32_t word;
      std::memcpy(&word, at, 4);
      return Vector{_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero)};
    }
  }
  // The kLanes values at `at`.
  QUORIL_SIMD_ALWAYS_INLINE static Vector load(const T* at) noexcept {
    return Vector{_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))};
  }
  // Lane i is in the set when bit i is.
  QUORIL_SIMD_ALWAYS_INLINE static Lanes from_bits(std::uint64_t bits) noexcept {
    const __m128i lane_bits =
        sizeof(T) == 2 ? _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128) : _mm_setr_epi32(1, 2, 4, 8);
    const __m128i spread = _mm_and_si128(splat(static_cast<T>(bits)).v, lane_bits);
    return Vector{sizeof(T) == 2 ? _mm_cmpeq_epi16(spread, lane_bits)
                                 : _mm_cmpeq_epi32(spread, lane_bits)};
  }
  // `chosen` in the lanes of `where`, `other` in the rest.
  QUORIL_SIMD_ALWAYS_INLINE static Vector select(Lanes where, Vector chosen,
                                                 Vector other) noexcept {
    return Vector{
        _mm_or_si128(_mm_and_si128(where.v, chosen.v), _mm_andnot_si128(where.v, other.v))};
  }
  QUORIL_SIMD_ALWAYS_INLINE void store(T* at) const noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
  }
  // The lanes whose bit is set, in order, at `at` as Unit; returns the end. Writes up to
  // kLanes units: every lane is written and the cursor moves past those in the set (a fixed
  // count of steps, where a loop over the set bits ends at a point that varies and mispredicts).
  template <class Unit>
  QUORIL_SIMD_ALWAYS_INLINE Unit* compress_store(Unit* at, std::uint64_t bits) const noexcept {
    T lanes[kLanes];
    store(lanes);
    for (std::size_t i = 0; i < kLanes; ++i) {
      *at = static_cast<Unit>(lanes[i]);
      at += (bits >> i) & 1U;
    }
    return at;
  }
  QUORIL_SIMD_ALWAYS_INLINE Vector operator&(Vector other) const noexcept {
    return Vector{_mm_and_si128(v, other.v)};
  }
  QUORIL_SIMD_ALWAYS_INLINE Vector operator|(Vector other) const noexcept {
    return Vector{_mm_or_si128(v, other.v)};
  }
  QUORIL_SIMD_ALWAYS_INLINE Vector operator+(Vector other) const noexcept {
    return Vector{sizeof(T) == 2 ? _mm_add_epi16(v, other.v) : _mm_add_epi32(v, other.v)};
  }
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator>(Vector other) const noexcept {
    return Vector{sizeof(T) == 2 ? _mm_cmpgt_epi16(v, other.v) : _mm_cmpgt_epi32(v, other.v)};
  }
  // The lanes of `where` one more, the rest as they are (a set's lanes hold all ones: minus one).
  QUORIL_SIMD_ALWAYS_INLINE Vector incremented(Lanes where) const noexcept {
    return Vector{sizeof(T) == 2 ? _mm_sub_epi16(v, where.v) : _mm_sub_epi32(v, where.v)};
  }
  // Every lane shifted left by kBits (right by -kBits where negative), its bits beyond the lane
  // dropped.
  template <int kBits>
  QUORIL_SIMD_ALWAYS_INLINE Vector shifted() const noexcept {
    if constexpr (kBits < 0) {
      return Vector{sizeof(T) == 2 ? _mm_srli_epi16(v, -kBits) : _mm_srli_epi32(v, -kBits)};
    } else {
      return Vector{sizeof(T) == 2 ? _mm_slli_epi16(v, kBits) : _mm_slli_epi32(v, kBits)};
    }
  }
};

}  // namespace quoril::simd::sse2

#endif
