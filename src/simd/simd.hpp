// Byte blocks per instruction set: the one vocabulary every SIMD kernel is written in.
//
// A kernel is written once, as a template over a block type, and compiled once per instruction
// set; cpu_features.hpp says which sets the processor runs, and the caller picks an entry point
// once. The block types, each in its own namespace and header:
//
//   simd::portable::Block  16 bytes, plain C++ (two words): every machine, either byte order
//   simd::sse2::Block      16 bytes, x86-64 baseline
//   simd::avx2::Block      32 bytes, x86-64, run-time chosen (Isa::kAvx2)
//   simd::avx512::Block    64 bytes, x86-64, run-time chosen (Isa::kAvx512, AVX-512 F/BW/VL)
//   simd::neon::Block      16 bytes, aarch64 baseline
//   simd::BaselineBlock    the widest block every processor of this build's architecture runs
//
// Each Block has
//   static constexpr std::size_t kBytes      lanes per block, one byte each
//   using Mask                               unsigned integer with a bit per lane
//   using Lanes                              a set of lanes (what a comparison gives)
//   static Block load(const void* at)        kBytes bytes from any alignment
//   static Block splat(unsigned char byte)   every lane `byte`
//   void store(void* at) const               kBytes bytes to any alignment
//   Lanes operator==(Block) const            lanes that are equal
//   Lanes operator<(Block) const             lanes that are below, as unsigned bytes
//   Lanes high_bit() const                   lanes whose byte is 0x80 or above (UTF-8 beyond
//                                            ASCII)
// and each Lanes has
//   Lanes operator|(Lanes) const             union
//   Lanes operator&(Lanes) const             intersection
//   bool any() const                         whether any lane is in the set (cheaper than bits()
//                                            on NEON)
//   Mask bits() const                        bit i set when lane i is in the set, lane i being the
//                                            byte at offset i in memory on either byte order
// and simd::first_lane(mask) / simd::last_lane(mask) count from either end of a mask (<bit>).
// avx512::Block adds load_first / store_first (masked: no byte past `count` is touched).
//
// Kernels that work on wider values (the transcoders: a character in each lane) use lanes typed
// by the unsigned integer T they hold, each namespace's Vector:
//
//   simd::portable::Vector<T, N>  N lanes, plain C++ loops
//   simd::sse2::Vector<T>         16 bytes: 8 lanes of 16 bits or 4 of 32
//   simd::avx512::Vector<T, N>    16 lanes of 16 bits (32 bytes), 32 of 16 bits or 16 of 32
//                                 (64 bytes)
//
// Each Vector has
//   static constexpr std::size_t kLanes      lanes per vector
//   using Lane                               T
//   using Lanes                              a set of lanes (what a comparison gives)
//   static Vector splat(T value)             every lane `value`
//   static Vector widen(const unsigned char*)  kLanes bytes, each zero-extended to its lane
//   static Vector load(const T* at)          kLanes values from any alignment
//   static Lanes from_bits(std::uint64_t)    lane i in the set when bit i is
//   static Vector select(Lanes, chosen, other)  `chosen` in the set's lanes, `other` elsewhere
//   operator&, operator|, operator+          lane by lane
//   Lanes operator>(Vector) const            lanes that are above, for values below the top bit
//   Vector incremented(Lanes) const          the set's lanes one more, the rest as they are
//   template <int kBits> Vector shifted() const  left by kBits, right by -kBits where negative
//   void store(T* at) const                  kLanes lanes to any alignment
//   Unit* compress_store(Unit* at, std::uint64_t bits) const
//                                            the lanes whose bit is set, in order, as units of
//                                            8, 16 or 32 bits; returns the end, and writes up to
//                                            kLanes units (avx512: one step, vpcompressd, or
//                                            vpcompressw for 32 lanes of 16 bits, which needs
//                                            QUORIL_SIMD_AVX512_VBMI2_TARGET)
//
// How to compile a kernel for a run-time chosen set (GCC and Clang need it; MSVC ignores it):
//
//   template <class Block> std::size_t find_x(const char* text, std::size_t n) { ... }
//
//   QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX2_TARGET)
//   std::size_t find_x_avx2(const char* text, std::size_t n) {
//     return find_x<simd::avx2::Block>(text, n);
//   }
//
// The entry point carries the target and is flattened, so the template and every block
// operation are inlined into it and compiled for that set. The template itself must not be
// forced inline, and must not be called with a run-time chosen block from anywhere else.
// Guard each entry point with QUORIL_SIMD_X86_64 / QUORIL_SIMD_NEON (simd/platform.hpp) and
// give every build the portable one.
#pragma once

#include "cpu_features.hpp"
#include "simd/avx2.hpp"
#include "simd/avx512.hpp"
#include "simd/neon.hpp"
#include "simd/platform.hpp"
#include "simd/portable.hpp"
#include "simd/sse2.hpp"

#include <bit>
#include <concepts>

namespace quoril::simd {

#if defined(QUORIL_SIMD_X86_64)
using BaselineBlock = sse2::Block;
inline constexpr Isa kBaselineIsa = Isa::kSse2;
#elif defined(QUORIL_SIMD_NEON)
using BaselineBlock = neon::Block;
inline constexpr Isa kBaselineIsa = Isa::kNeon;
#else
using BaselineBlock = portable::Block;
inline constexpr Isa kBaselineIsa = Isa::kPortable;
#endif

// The kernel table a module-wide selector takes, once: `table_for(best_isa())`, or the
// baseline's where the best level has no table of its own (`table_for` gives null for it).
template <class TableFor>
auto best_table(TableFor table_for) noexcept {
  const auto* best = table_for(best_isa());
  return best != nullptr ? best : table_for(kBaselineIsa);
}

// Index of the lowest lane in the mask; the mask must not be empty.
template <std::unsigned_integral Mask>
QUORIL_SIMD_ALWAYS_INLINE int first_lane(Mask mask) noexcept {
  return std::countr_zero(mask);
}

// Index of the highest lane in the mask; the mask must not be empty.
template <std::unsigned_integral Mask>
QUORIL_SIMD_ALWAYS_INLINE int last_lane(Mask mask) noexcept {
  return static_cast<int>(sizeof(Mask) * 8) - 1 - std::countl_zero(mask);
}

// The set bits of a mask (or any word), in plain arithmetic: std::popcount is a library call on
// processors not known to count bits in one instruction.
QUORIL_SIMD_ALWAYS_INLINE std::size_t count_bits(std::uint64_t x) noexcept {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<std::size_t>((x * 0x0101010101010101ULL) >> 56);
}

}  // namespace quoril::simd
