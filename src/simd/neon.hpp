// NEON blocks of 16 bytes (aarch64 baseline). Lanes follow memory order on either byte order.
#pragma once

#include "simd/platform.hpp"

#if defined(QUORIL_SIMD_NEON)
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

namespace quoril::simd::neon {

struct Lanes {
  uint8x16_t v;  // 0xFF in a lane that is in the set

  QUORIL_SIMD_ALWAYS_INLINE Lanes operator|(Lanes other) const noexcept {
    return Lanes{vorrq_u8(v, other.v)};
  }
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator&(Lanes other) const noexcept {
    return Lanes{vandq_u8(v, other.v)};
  }
  QUORIL_SIMD_ALWAYS_INLINE bool any() const noexcept { return vmaxvq_u8(v) != 0; }
  // Lane i to bit i: each lane keeps its own bit of its half, and each half is summed.
  QUORIL_SIMD_ALWAYS_INLINE std::uint32_t bits() const noexcept {
    static constexpr std::uint8_t kLaneBits[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                                   1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t picked = vandq_u8(v, vld1q_u8(kLaneBits));
    const unsigned low = vaddv_u8(vget_low_u8(picked));
    const unsigned high = vaddv_u8(vget_high_u8(picked));
    return static_cast<std::uint32_t>(low | (high << 8));
  }
};

struct Block {
  static constexpr std::size_t kBytes = 16;
  using Mask = std::uint32_t;
  using Lanes = neon::Lanes;

  uint8x16_t v;

  QUORIL_SIMD_ALWAYS_INLINE static Block load(const void* at) noexcept {
    return Block{vld1q_u8(static_cast<const std::uint8_t*>(at))};
  }
  QUORIL_SIMD_ALWAYS_INLINE static Block splat(unsigned char byte) noexcept {
    return Block{vdupq_n_u8(byte)};
  }
  QUORIL_SIMD_ALWAYS_INLINE void store(void* at) const noexcept {
    vst1q_u8(static_cast<std::uint8_t*>(at), v);
  }
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator==(Block other) const noexcept {
    return Lanes{vceqq_u8(v, other.v)};
  }
  // Unsigned bytes.
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator<(Block other) const noexcept {
    return Lanes{vcltq_u8(v, other.v)};
  }
  // Lanes whose byte is 0x80 or above.
  QUORIL_SIMD_ALWAYS_INLINE Lanes high_bit() const noexcept {
    return Lanes{vcltzq_s8(vreinterpretq_s8_u8(v))};
  }
};

}  // namespace quoril::simd::neon

#endif
