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

#define QUORIL_SIMD_AVX512_FN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) inline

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

}  // namespace quoril::simd::avx512

#endif
