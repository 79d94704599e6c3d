// Portable 16-byte blocks: two 64-bit words tested lane by lane with exact word arithmetic.
// Lane i is the byte at offset i on little- and big-endian machines alike.
#pragma once

#include "simd/platform.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quoril::simd::portable {

namespace detail {

constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

// Byte i of memory in bits 8i..8i+7, whatever the machine's byte order.
QUORIL_SIMD_ALWAYS_INLINE std::uint64_t little_endian(std::uint64_t word) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return word;
  } else {
    std::uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped |= ((word >> (8 * i)) & 0xFF) << (8 * (7 - i));
    return swapped;
  }
}

// Bit 7 of each lane set where the lane is zero; exact, no carry crosses a lane.
QUORIL_SIMD_ALWAYS_INLINE std::uint64_t zero_lanes(std::uint64_t word) noexcept {
  return ~(((word & kLow7) + kLow7) | word) & kHigh;
}

// Bit 7 of each lane set where the lane of `a` is below that of `b` (unsigned); exact.
QUORIL_SIMD_ALWAYS_INLINE std::uint64_t less_lanes(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t low_not_less = (a | kHigh) - (b & kLow7);  // bit 7: low7(a) >= low7(b)
  return ((~a & b) | (~(a ^ b) & ~low_not_less)) & kHigh;
}

// Bit 7 of lane i moved to bit i.
QUORIL_SIMD_ALWAYS_INLINE std::uint32_t gather_high_bits(std::uint64_t word) noexcept {
  return static_cast<std::uint32_t>(((word >> 7) * 0x0102040810204080ULL) >> 56);
}

}  // namespace detail

// A set of lanes, held as bit 7 of each byte of two words.
struct Lanes {
  std::uint64_t low;
  std::uint64_t high;

  QUORIL_SIMD_ALWAYS_INLINE Lanes operator|(Lanes other) const noexcept {
    return Lanes{low | other.low, high | other.high};
  }
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator&(Lanes other) const noexcept {
    return Lanes{low & other.low, high & other.high};
  }
  QUORIL_SIMD_ALWAYS_INLINE bool any() const noexcept { return (low | high) != 0; }
  QUORIL_SIMD_ALWAYS_INLINE std::uint32_t bits() const noexcept {
    return detail::gather_high_bits(low) | (detail::gather_high_bits(high) << 8);
  }
};

struct Block {
  static constexpr std::size_t kBytes = 16;
  using Mask = std::uint32_t;
  using Lanes = portable::Lanes;

  std::uint64_t low;   // lanes 0-7, lane i in bits 8i..8i+7
  std::uint64_t high;  // lanes 8-15

  QUORIL_SIMD_ALWAYS_INLINE static Block load(const void* at) noexcept {
    std::uint64_t words[2];
    std::memcpy(words, at, 16);
    return Block{detail::little_endian(words[0]), detail::little_endian(words[1])};
  }
  QUORIL_SIMD_ALWAYS_INLINE static Block splat(unsigned char byte) noexcept {
    return Block{detail::kOnes * byte, detail::kOnes * byte};
  }
  QUORIL_SIMD_ALWAYS_INLINE void store(void* at) const noexcept {
    const std::uint64_t words[2] = {detail::little_endian(low), detail::little_endian(high)};
    std::memcpy(at, words, 16);
  }
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator==(Block other) const noexcept {
    return Lanes{detail::zero_lanes(low ^ other.low), detail::zero_lanes(high ^ other.high)};
  }
  // Unsigned bytes.
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator<(Block other) const noexcept {
    return Lanes{detail::less_lanes(low, other.low), detail::less_lanes(high, other.high)};
  }
  // Lanes whose byte is 0x80 or above.
  QUORIL_SIMD_ALWAYS_INLINE Lanes high_bit() const noexcept {
    return Lanes{low & detail::kHigh, high & detail::kHigh};
  }
};

// N lanes of the unsigned integer T, lane i the value at index i, each operation a loop over
// the lanes (which compilers vectorise). A set of lanes is a Vector with every bit of a lane in
// the set, so that select is exact bit arithmetic.
template <class T, std::size_t N>
struct Vector {
  static constexpr std::size_t kLanes = N;
  using Lane = T;
  using Lanes = Vector;

  T lane[N];

  QUORIL_SIMD_ALWAYS_INLINE static Vector splat(T value) noexcept {
    Vector out;
    for (std::size_t i = 0; i < N; ++i) out.lane[i] = value;
    return out;
  }
  // The N bytes at `at`, each widened to its lane.
  QUORIL_SIMD_ALWAYS_INLINE static Vector widen(const unsigned char* at) noexcept {
    Vector out;
    for (std::size_t i = 0; i < N; ++i) out.lane[i] = at[i];
    return out;
  }
  // The N values at `at`.
  QUORIL_SIMD_ALWAYS_INLINE static Vector load(const T* at) noexcept {
    Vector out;
    std::memcpy(out.lane, at, sizeof out.lane);
    return out;
  }
  // Lane i is in the set when bit i is.
  QUORIL_SIMD_ALWAYS_INLINE static Lanes from_bits(std::uint64_t bits) noexcept {
    Vector out;
    for (std::size_t i = 0; i < N; ++i) out.lane[i] = static_cast<T>(0U - ((bits >> i) & 1U));
    return out;
  }
  // `chosen` in the lanes of `where`, `other` in the rest.
  QUORIL_SIMD_ALWAYS_INLINE static Vector select(Lanes where, Vector chosen,
                                                 Vector other) noexcept {
    Vector out;
    for (std::size_t i = 0; i < N; ++i) {
      out.lane[i] =
          static_cast<T>(other.lane[i] ^ ((other.lane[i] ^ chosen.lane[i]) & where.lane[i]));
    }
    return out;
  }
  QUORIL_SIMD_ALWAYS_INLINE void store(T* at) const noexcept { std::memcpy(at, lane, sizeof lane); }
  // The lanes whose bit is set, in order, at `at` as Unit; returns the end. Writes up to N units.
  template <class Unit>
  QUORIL_SIMD_ALWAYS_INLINE Unit* compress_store(Unit* at, std::uint64_t bits) const noexcept {
    // Every lane is written and the cursor moves past those in the set: a fixed count of
    // steps, where a loop over the set bits ends at a point that varies and mispredicts.
    for (std::size_t i = 0; i < N; ++i) {
      *at = static_cast<Unit>(lane[i]);
      at += (bits >> i) & 1U;
    }
    return at;
  }
  QUORIL_SIMD_ALWAYS_INLINE Vector operator&(Vector other) const noexcept {
    return each(other, [](T a, T b) { return static_cast<T>(a & b); });
  }
  QUORIL_SIMD_ALWAYS_INLINE Vector operator|(Vector other) const noexcept {
    return each(other, [](T a, T b) { return static_cast<T>(a | b); });
  }
  QUORIL_SIMD_ALWAYS_INLINE Vector operator+(Vector other) const noexcept {
    return each(other, [](T a, T b) { return static_cast<T>(a + b); });
  }
  // Lanes whose value is above that of `other`.
  QUORIL_SIMD_ALWAYS_INLINE Lanes operator>(Vector other) const noexcept {
    return each(other, [](T a, T b) { return static_cast<T>(0U - static_cast<unsigned>(a > b)); });
  }
  // The lanes of `where` one more, the rest as they are (a set's lanes hold all ones: minus one).
  QUORIL_SIMD_ALWAYS_INLINE Vector incremented(Lanes where) const noexcept {
    return each(where, [](T a, T w) { return static_cast<T>(a - w); });
  }
  // Every lane shifted left by kBits (right by -kBits where negative), its bits beyond the lane
  // dropped.
  template <int kBits>
  QUORIL_SIMD_ALWAYS_INLINE Vector shifted() const noexcept {
    return each(*this, [](T a, T) {
      if constexpr (kBits < 0) {
        return static_cast<T>(a >> -kBits);
      } else {
        return static_cast<T>(a << kBits);
      }
    });
  }

 private:
  template <class Op>
  QUORIL_SIMD_ALWAYS_INLINE Vector each(Vector other, Op op) const noexcept {
    Vector out;
    for (std::size_t i = 0; i < N; ++i) out.lane[i] = op(lane[i], other.lane[i]);
    return out;
  }
};

}  // namespace quoril::simd::portable
