// Function attributes the optimiser acts on, spelled once for every compiler: GCC and Clang take
// the gnu:: attributes, MSVC its __declspec and __forceinline forms, and any other compiler
// nothing (each is a hint; none changes what a function does).
//
// QUORIL_HOT            on the paths every call runs
// QUORIL_COLD           on error and report paths, kept out of the hot code's way
// QUORIL_NOINLINE       a call that must stay a call (a slow path kept out of its caller)
// QUORIL_ALWAYS_INLINE  a small step of a hot loop; includes `inline`
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QUORIL_HOT [[gnu::hot]]
#define QUORIL_COLD [[gnu::cold]]
#define QUORIL_NOINLINE [[gnu::noinline]]
#define QUORIL_ALWAYS_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define QUORIL_HOT
#define QUORIL_COLD
#define QUORIL_NOINLINE __declspec(noinline)
#define QUORIL_ALWAYS_INLINE __forceinline
#else
#define QUORIL_HOT
#define QUORIL_COLD
#define QUORIL_NOINLINE
#define QUORIL_ALWAYS_INLINE inline
#endif
