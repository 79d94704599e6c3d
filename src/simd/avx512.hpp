// AVX-512BW blocks of 64 bytes (x86-64, chosen at run time); comparisons give mask registers.
// Also the shifts of 32-bit lanes for the kernels that hold a character in each.
// As with avx2.hpp: call only from a function compiled for the target
// (QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)), on a processor that has it
// (isa_available(Isa::kAvx512)).
#pragma once

#include "simd/platform.hpp"

#if defined(QUORIL_SIMD_X86_64)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#define QUORIL_SIMD_AVX512_FN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) inline
#define QUORIL_SIMD_AVX512_VBMI2_FN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_VBMI2_TARGET) inline

namespace quoril::simd::avx512 {

struct Lanes {
  __mmask64 m;

  QUORIL_SIMD_AVX512_FN Lanes operator|(const Lanes& other) const noexcept {
    return Lanes{static_cast<__mmask64>(m | other.m)};
  }
  QUORIL_SIMD_AVX512_FN Lanes operator&(const Lanes& other) const noexcept {
    return Lanes{static_cast<__mmask64>(m & other.m)};
  }
  QUORIL_SIMD_AVX512_FN std::uint64_t bits() const noexcept {
    return static_cast<std::uint64_t>(m);
  }
  QUORIL_SIMD_AVX512_FN bool any() const noexcept { return m != 0; }
};

struct Block {
  static constexpr std::size_t kBytes = 64;
  using Mask = std::uint64_t;
  using Lanes = avx512::Lanes;

  __m512i v;

  QUORIL_SIMD_AVX512_FN static Block load(const void* at) noexcept {
    return Block{_mm512_loadu_si512(at)};
  }
  QUORIL_SIMD_AVX512_FN static Block splat(unsigned char byte) noexcept {
    return Block{_mm512_set1_epi8(static_cast<char>(byte))};
  }
  QUORIL_SIMD_AVX512_FN void store(void* at) const noexcept { _mm512_storeu_si512(at, v); }
  QUORIL_SIMD_AVX512_FN Lanes operator==(const Block& other) const noexcept {
    return Lanes{_mm512_cmpeq_epi8_mask(v, other.v)};
  }
  // Unsigned bytes.
  QUORIL_SIMD_AVX512_FN Lanes operator<(const Block& other) const noexcept {
    return Lanes{_mm512_cmplt_epu8_mask(v, other.v)};
  }
  // Lanes whose byte is 0x80 or above.
  QUORIL_SIMD_AVX512_FN Lanes high_bit() const noexcept { return Lanes{_mm512_movepi8_mask(v)}; }
  // The first `count` bytes (at most 64) at `at`; lanes from `count` on are zero and their
  // memory is not touched, so this may end right before an unmapped page.
  QUORIL_SIMD_AVX512_FN static Block load_first(const void* at, std::size_t count) noexcept {
    return Block{_mm512_maskz_loadu_epi8(first_lanes(count), at)};
  }
  // Stores lanes 0 to count - 1 only.
  QUORIL_SIMD_AVX512_FN void store_first(void* at, std::size_t count) const noexcept {
    _mm512_mask_storeu_epi8(at, first_lanes(count), v);
  }
  QUORIL_SIMD_AVX512_FN static __mmask64 first_lanes(std::size_t count) noexcept {
    return count >= 64 ? ~__mmask64{0} : static_cast<__mmask64>((std::uint64_t{1} << count) - 1);
  }
};

// Shifts of every 32-bit lane, for kernels that hold a character in each (written masked: the
// unmasked forms trip GCC 12's -Wmaybe-uninitialized inside its own header).
QUORIL_SIMD_AVX512_FN __m512i shift_left32(__m512i lanes, unsigned count) noexcept {
  return _mm512_maskz_slli_epi32(0xFFFF, lanes, count);
}
QUORIL_SIMD_AVX512_FN __m512i shift_right32(__m512i lanes, unsigned count) noexcept {
  return _mm512_maskz_srli_epi32(0xFFFF, lanes, count);
}

namespace detail {
// The register of a Vector (a type with attributes cannot be a template argument).
template <bool kHalf>
struct Register {
  using Type = __m512i;
};
template <>
struct Register<true> {
  using Type = __m256i;
};
}  // namespace detail

// N lanes of the unsigned integer T: 16 of 16 bits (in a 32-byte register), 32 of 16 bits or
// 16 of 32 bits (in a 64-byte one). A set of lanes is a mask register. Comparisons are signed:
// for values below the lane's top bit. compress_store of 16-bit lanes in a 64-byte register
// needs VBMI2 (vpcompressw): call it only from a function compiled for
// QUORIL_SIMD_AVX512_VBMI2_TARGET, on a processor that has it.
template <class T, std::size_t N>
struct Vector {
  static_assert((sizeof(T) == 2 && (N == 16 || N == 32)) || (sizeof(T) == 4 && N == 16));
  static constexpr std::size_t kLanes = N;
  static constexpr bool kHalf = sizeof(T) * N == 32;  // in a 32-byte register
  using Lane = T;
  using Lanes = std::conditional_t<N == 16, __mmask16, __mmask32>;

  typename detail::Register<kHalf>::Type v;

  QUORIL_SIMD_AVX512_FN static Vector splat(T value) noexcept {
    if constexpr (kHalf) {
      return Vector{_mm256_set1_epi16(static_cast<short>(value))};
    } else if constexpr (sizeof(T) == 2) {
      return Vector{_mm512_set1_epi16(static_cast<short>(value))};
    } else {
      return Vector{_mm512_set1_epi32(static_cast<int>(value))};
    }
  }
  // The N bytes at `at`, each widened to its lane.
  QUORIL_SIMD_AVX512_FN static Vector widen(const unsigned char* at) noexcept {
    if constexpr (kHalf) {
      return Vector{_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)))};
    } else if constexpr (sizeof(T) == 2) {
      return Vector{_mm512_maskz_cvtepu8_epi16(
          ~__mmask32{0}, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)))};
    } else {
      return Vector{_mm512_maskz_cvtepu8_epi32(
          0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)))};
    }
  }
  // The N values at `at`.
  QUORIL_SIMD_AVX512_FN static Vector load(const T* at) noexcept {
    if constexpr (kHalf) {
      return Vector{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))};
    } else {
      return Vector{_mm512_loadu_si512(at)};
    }
  }
  // Lane i is in the set when bit i is.
  QUORIL_SIMD_AVX512_FN static Lanes from_bits(std::uint64_t bits) noexcept {
    return static_cast<Lanes>(bits);
  }
  // `chosen` in the lanes of `where`, `other` in the rest.
  QUORIL_SIMD_AVX512_FN static Vector select(Lanes where, Vector chosen, Vector other) noexcept {
    if constexpr (kHalf) {
      return Vector{_mm256_mask_blend_epi16(where, other.v, chosen.v)};
    } else if constexpr (sizeof(T) == 2) {
      return Vector{_mm512_mask_blend_epi16(where, other.v, chosen.v)};
    } else {
      return Vector{_mm512_mask_blend_epi32(where, other.v, chosen.v)};
    }
  }
  QUORIL_SIMD_AVX512_FN void store(T* at) const noexcept {
    if constexpr (kHalf) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
    } else {
      _mm512_storeu_si512(at, v);
    }
  }
  // The lanes whose bit is set, in order, at `at` as Unit (of 8, 16 or 32 bits); returns the
  // end. Writes up to N units.
  template <class Unit>
  QUORIL_SIMD_AVX512_FN Unit* compress_store(Unit* at, std::uint64_t bits) const noexcept
    requires(N == 16)
  {
    const auto lanes = static_cast<__mmask16>(bits);
    __m512i dwords;
    if constexpr (kHalf) {
      dwords = _mm512_maskz_compress_epi32(lanes, _mm512_maskz_cvtepu16_epi32(0xFFFF, v));
    } else {
      dwords = _mm512_maskz_compress_epi32(lanes, v);
    }
    if constexpr (sizeof(Unit) == 1) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm512_maskz_cvtepi32_epi8(0xFFFF, dwords));
    } else if constexpr (sizeof(Unit) == 2) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at),
                          _mm512_maskz_cvtepi32_epi16(0xFFFF, dwords));
    } else {
      _mm512_storeu_si512(at, dwords);
    }
    return at + _mm_popcnt_u32(lanes);
  }
  template <class Unit>
  QUORIL_SIMD_AVX512_VBMI2_FN Unit* compress_store(Unit* at, std::uint64_t bits) const noexcept
    requires(N == 32)
  {
    const auto lanes = static_cast<__mmask32>(bits);
    const __m512i words = _mm512_maskz_compress_epi16(lanes, v);
    if constexpr (sizeof(Unit) == 1) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at),
                          _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, words));
    } else if constexpr (sizeof(Unit) == 2) {
      _mm512_storeu_si512(at, words);
    } else {
      // Each half spread to 32-bit lanes by a permutation: word k to the low half of lane k,
      // the high halves cleared by the mask.
      const __m512i low_half =
          _mm512_set_epi16(15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8, 7, 7, 6, 6,
                           5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
      const __m512i high_half = _mm512_add_epi16(low_half, _mm512_set1_epi16(16));
      const __mmask32 low_words = 0x55555555;
      _mm512_storeu_si512(at, _mm512_maskz_permutexvar_epi16(low_words, low_half, words));
      _mm512_storeu_si512(at + 16, _mm512_maskz_permutexvar_epi16(low_words, high_half, words));
    }
    return at + _mm_popcnt_u32(lanes);
  }
  QUORIL_SIMD_AVX512_FN Vector operator&(Vector other) const noexcept {
    if constexpr (kHalf) {
      return Vector{_mm256_and_si256(v, other.v)};
    } else {
      return Vector{_mm512_and_si512(v, other.v)};
    }
  }
  QUORIL_SIMD_AVX512_FN Vector operator|(Vector other) const noexcept {
    if constexpr (kHalf) {
      return Vector{_mm256_or_si256(v, other.v)};
    } else {
      return Vector{_mm512_or_si512(v, other.v)};
    }
  }
  QUORIL_SIMD_AVX512_FN Vector operator+(Vector other) const noexcept {
    if constexpr (kHalf) {
      return Vector{_mm256_add_epi16(v, other.v)};
    } else if constexpr (sizeof(T) == 2) {
      return Vector{_mm512_add_epi16(v, other.v)};
    } else {
      return Vector{_mm512_add_epi32(v, other.v)};
    }
  }
  QUORIL_SIMD_AVX512_FN Lanes operator>(Vector other) const noexcept {
    if constexpr (kHalf) {
      return _mm256_cmpgt_epi16_mask(v, other.v);
    } else if constexpr (sizeof(T) == 2) {
      return _mm512_cmpgt_epi16_mask(v, other.v);
    } else {
      return _mm512_cmpgt_epi32_mask(v, other.v);
    }
  }
  // The lanes of `where` one more, the rest as they are.
  QUORIL_SIMD_AVX512_FN Vector incremented(Lanes where) const noexcept {
    if constexpr (kHalf) {
      return Vector{_mm256_mask_sub_epi16(v, where, v, _mm256_set1_epi16(-1))};
    } else if constexpr (sizeof(T) == 2) {
      return Vector{_mm512_mask_sub_epi16(v, where, v, _mm512_set1_epi16(-1))};
    } else {
      return Vector{_mm512_mask_sub_epi32(v, where, v, _mm512_set1_epi32(-1))};
    }
  }
  // Every lane shifted left by kBits (right by -kBits where negative), its bits beyond the lane
  // dropped (the 64-byte forms masked, as above).
  template <int kBits>
  QUORIL_SIMD_AVX512_FN Vector shifted() const noexcept {
    constexpr unsigned kBy = kBits < 0 ? -kBits : kBits;
    if constexpr (kHalf) {
      return Vector{kBits < 0 ? _mm256_srli_epi16(v, kBy) : _mm256_slli_epi16(v, kBy)};
    } else if constexpr (sizeof(T) == 2) {
      constexpr __mmask32 kEvery = ~__mmask32{0};
      return Vector{kBits < 0 ? _mm512_maskz_srli_epi16(kEvery, v, kBy)
                              : _mm512_maskz_slli_epi16(kEvery, v, kBy)};
    } else {
      return Vector{kBits < 0 ? shift_right32(v, kBy) : shift_left32(v, kBy)};
    }
  }
};

}  // namespace quoril::simd::avx512

#endif
