// The hint that memory will be read soon, spelled once for every compiler; nothing where none
// can be given. A hint only: it never changes what the code does.
#pragma once

#include "attributes.hpp"

#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QUORIL_PREFETCH(address) __builtin_prefetch(address)
#elif defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_IX86))
#define QUORIL_PREFETCH(address) _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T0)
#else
#define QUORIL_PREFETCH(address) static_cast<void>(address)
#endif

namespace quoril {

// Asks for the cache line at `address` ahead of its use; a hint only.
QUORIL_ALWAYS_INLINE void prefetch(const void* address) noexcept { QUORIL_PREFETCH(address); }

}  // namespace quoril
