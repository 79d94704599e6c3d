// Which instruction sets this build can compile for, recognised on GCC, Clang and MSVC alike.
//
// QUORIL_SIMD_X86_64  x86-64: SSE2 is baseline; AVX2 and AVX-512BW kernels are compiled too and
//                     chosen at run time (cpu_features.hpp).
// QUORIL_SIMD_NEON    aarch64: NEON (Advanced SIMD) is baseline.
// Neither             only the portable blocks.
// Defining QUORIL_SIMD_PORTABLE_ONLY before any include (tests do, on the command line) leaves
// only the portable blocks, so that their paths can be checked on any machine.
#pragma once

#if !defined(QUORIL_SIMD_PORTABLE_ONLY)
#if defined(__x86_64__) || defined(_M_X64) || defined(_M_AMD64)
#define QUORIL_SIMD_X86_64 1
#elif defined(__aarch64__) || defined(_M_ARM64)
#define QUORIL_SIMD_NEON 1
#endif
#endif

// Functions that use instructions beyond the baseline carry a target attribute on GCC and
// Clang; MSVC compiles any intrinsic anywhere and needs none. A kernel entry point is marked
// QUORIL_SIMD_FLATTEN as well, so that the kernel template and every block operation it calls
// are inlined into it and compiled for its target.
#if defined(__GNUC__) || defined(__clang__)
#define QUORIL_SIMD_TARGET(isa) [[gnu::target(isa)]]
#define QUORIL_SIMD_FLATTEN [[gnu::flatten]]
#define QUORIL_SIMD_ALWAYS_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define QUORIL_SIMD_TARGET(isa)
#define QUORIL_SIMD_FLATTEN
#define QUORIL_SIMD_ALWAYS_INLINE __forceinline
#else
#define QUORIL_SIMD_TARGET(isa)
#define QUORIL_SIMD_FLATTEN
#define QUORIL_SIMD_ALWAYS_INLINE inline
#endif

// The target strings of the run-time chosen x86-64 levels.
#define QUORIL_SIMD_AVX2_TARGET "avx2,bmi,bmi2,lzcnt,popcnt"
#define QUORIL_SIMD_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,lzcnt,popcnt"
// AVX-512 with VBMI2 (compression of 8- and 16-bit lanes), where avx512_vbmi2_available().
#define QUORIL_SIMD_AVX512_VBMI2_TARGET QUORIL_SIMD_AVX512_TARGET ",avx512vbmi2"
