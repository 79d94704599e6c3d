// AVX2 blocks of 32 bytes (x86-64, chosen at run time). Every operation carries the AVX2 target:
// call them only from a function compiled for it (QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX2_TARGET)),
// on a processor that has it (isa_available(Isa::kAvx2)).
#pragma once

#include "simd/platform.hpp"

#if defined(QUORIL_SIMD_X86_64)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Plain inline, not forced: a kernel template compiled without the target cannot take a forced
// inline of a target function; the kernel's entry point is flattened instead.
#define QUORIL_SIMD_AVX2_FN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX2_TARGET) inline

namespace quoril::simd::avx2 {

struct Lanes {
  __m256i v;  // a lane is in the set when its top bit is set

  QUORIL_SIMD_AVX2_FN Lanes operator|(Lanes other) const noexcept {
    return Lanes{_mm256_or_si256(v, other.v)};
  }
  QUORIL_SIMD_AVX2_FN Lanes operator&(Lanes other) const noexcept {
    return Lanes{_mm256_and_si256(v, other.v)};
  }
  QUORIL_SIMD_AVX2_FN std::uint32_t bits() const noexcept {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
  }
  QUORIL_SIMD_AVX2_FN bool any() const noexcept { return bits() != 0; }
};

struct Block {
  static constexpr std::size_t kBytes = 32;
  using Mask = std::uint32_t;
  using Lanes = avx2::Lanes;

  __m256i v;

  QUORIL_SIMD_AVX2_FN static Block load(const void* at) noexcept {
    return Block{_mm256_loadu_si256(static_cast<const __m256i*>(at))};
  }
  QUORIL_SIMD_AVX2_FN static Block splat(unsigned char byte) noexcept {
    return Block{_mm256_set1_epi8(static_cast<char>(byte))};
  }
  QUORIL_SIMD_AVX2_FN void store(void* at) const noexcept {
    _mm256_storeu_si256(static_cast<__m256i*>(at), v);
  }
  QUORIL_SIMD_AVX2_FN Lanes operator==(Block other) const noexcept {
    return Lanes{_mm256_cmpeq_epi8(v, other.v)};
  }
  // Unsigned bytes.
  QUORIL_SIMD_AVX2_FN Lanes operator<(Block other) const noexcept {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    return Lanes{_mm256_cmpgt_epi8(_mm256_xor_si256(other.v, flip), _mm256_xor_si256(v, flip))};
  }
  // Lanes whose byte is 0x80 or above: a lane's top bit is all a Lanes is read by.
  QUORIL_SIMD_AVX2_FN Lanes high_bit() const noexcept { return Lanes{v}; }
};

}  // namespace quoril::simd::avx2

#endif
