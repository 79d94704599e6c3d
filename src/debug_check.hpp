// QUORIL_DEBUG_CHECK(condition): a contract checked in debug and sanitizer builds and compiled
// out of release builds, where the hot paths must not pay for it.
#pragma once

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
#define QUORIL_DEBUG_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIL_DEBUG_CHECKS 1
#endif
#endif

#if defined(QUORIL_DEBUG_CHECKS)
#include <cstdio>
#include <cstdlib>
#define QUORIL_DEBUG_CHECK(condition)                                                          \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "quoril_accel: contract broken at %s:%d: %s\n", __FILE__, __LINE__, \
                   #condition);                                                                \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)
#else
#define QUORIL_DEBUG_CHECK(condition) static_cast<void>(0)
#endif
