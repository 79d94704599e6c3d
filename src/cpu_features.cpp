// Processor detection: cpuid and xgetbv on x86-64 (GCC, Clang and MSVC spellings), with macOS's
// own answer for AVX-512; the baseline elsewhere.
#include "cpu_features.hpp"

#include "simd/platform.hpp"

#if defined(QUORIL_SIMD_X86_64)
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cstddef>
#endif
#endif

namespace quoril {
namespace {

struct Levels {
  bool sse2 = false;
  bool avx2 = false;
  bool avx512 = false;
  bool avx512_ifma = false;
  bool avx512_vbmi2 = false;
  bool neon = false;
};

#if defined(QUORIL_SIMD_X86_64)
struct CpuidRegisters {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegisters cpuid(unsigned leaf, unsigned subleaf) noexcept {
  CpuidRegisters r;
#if defined(_MSC_VER) && !defined(__clang__)
  int out[4];
  __cpuidex(out, static_cast<int>(leaf), static_cast<int>(subleaf));
  r.eax = static_cast<unsigned>(out[0]);
  r.ebx = static_cast<unsigned>(out[1]);
  r.ecx = static_cast<unsigned>(out[2]);
  r.edx = static_cast<unsigned>(out[3]);
#else
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
  return r;
}

// The register state the operating system saves on a context switch (XCR0).
unsigned long long saved_state() noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
  return _xgetbv(0);
#else
  unsigned low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<unsigned long long>(high) << 32) | low;
#endif
}

bool bit(unsigned word, int index) noexcept { return ((word >> index) & 1U) != 0; }

#if defined(__APPLE__)
// One of macOS's hw.optional flags; false where the name is unknown.
bool system_flag(const char* name) noexcept {
  int value = 0;
  std::size_t size = sizeof(value);
  return sysctlbyname(name, &value, &size, nullptr, 0) == 0 && value != 0;
}
#endif

// Whether the operating system saves the AVX-512 state (opmask, the upper halves of ZMM0-15 and
// ZMM16-31) for this process, given XCR0. macOS turns that state on for a thread only when the
// thread first uses it, so XCR0 says no until then; there the system's own flag answers
// (hw.optional.avx512f, which also says the processor has AVX-512F).
bool avx512_state_saved(unsigned long long state) noexcept {
#if defined(__APPLE__)
  static_cast<void>(state);
  return system_flag("hw.optional.avx512f");
#else
  return (state & 0xE6) == 0xE6;
#endif
}

// Whether macOS lists an AVX-512 extension (hw.optional.avx512bw, ...) that cpuid reports;
// true elsewhere, where cpuid alone answers.
bool system_lists(const char* apple_name) noexcept {
#if defined(__APPLE__)
  return system_flag(apple_name);
#else
  static_cast<void>(apple_name);
  return true;
#endif
}

Levels detect() noexcept {
  Levels levels;
  levels.sse2 = true;  // part of x86-64
  const unsigned max_leaf = cpuid(0, 0).eax;
  if (max_leaf < 7) return levels;
  const CpuidRegisters leaf1 = cpuid(1, 0);
  const CpuidRegisters leaf7 = cpuid(7, 0);
  const unsigned max_extended = cpuid(0x80000000U, 0).eax;
  const bool lzcnt = max_extended >= 0x80000001U && bit(cpuid(0x80000001U, 0).ecx, 5);
  const bool osxsave = bit(leaf1.ecx, 27);
  if (!osxsave) return levels;
  const unsigned long long state = saved_state();
  const bool ymm_saved = (state & 0x6) == 0x6;  // SSE and AVX state
  const bool zmm_saved = avx512_state_saved(state);
  const bool avx = bit(leaf1.ecx, 28);
  const bool popcnt = bit(leaf1.ecx, 23);
  const bool avx2 = bit(leaf7.ebx, 5);
  const bool bmi1 = bit(leaf7.ebx, 3);
  const bool bmi2 = bit(leaf7.ebx, 8);
  levels.avx2 = ymm_saved && avx && avx2 && bmi1 && bmi2 && lzcnt && popcnt;
  const bool avx512f = bit(leaf7.ebx, 16);
  const bool avx512bw = bit(leaf7.ebx, 30) && system_lists("hw.optional.avx512bw");
  const bool avx512vl = bit(leaf7.ebx, 31) && system_lists("hw.optional.avx512vl");
  levels.avx512 = levels.avx2 && zmm_saved && avx512f && avx512bw && avx512vl;
  const bool avx512ifma = bit(leaf7.ebx, 21) && system_lists("hw.optional.avx512ifma");
  levels.avx512_ifma = levels.avx512 && avx512ifma;
  // macOS lists no flag of its own for VBMI2; cpuid's bit and the state above answer.
  const bool avx512vbmi2 = bit(leaf7.ecx, 6);
  levels.avx512_vbmi2 = levels.avx512 && avx512vbmi2;
  return levels;
}
#elif defined(QUORIL_SIMD_NEON)
Levels detect() noexcept {
  Levels levels;
  levels.neon = true;  // part of aarch64
  return levels;
}
#else
Levels detect() noexcept { return Levels{}; }
#endif

const Levels& levels() noexcept {
  static const Levels detected = detect();
  return detected;
}

}  // namespace

bool isa_available(Isa isa) noexcept {
  switch (isa) {
    case Isa::kPortable:
      return true;
    case Isa::kSse2:
      return levels().sse2;
    case Isa::kAvx2:
      return levels().avx2;
    case Isa::kAvx512:
      return levels().avx512;
    case Isa::kNeon:
      return levels().neon;
  }
  return false;
}

bool avx512_ifma_available() noexcept { return levels().avx512_ifma; }

bool avx512_vbmi2_available() noexcept { return levels().avx512_vbmi2; }

Isa best_isa() noexcept {
  static const Isa best = [] {
    if (isa_available(Isa::kAvx512)) return Isa::kAvx512;
    if (isa_available(Isa::kAvx2)) return Isa::kAvx2;
    if (isa_available(Isa::kSse2)) return Isa::kSse2;
    if (isa_available(Isa::kNeon)) return Isa::kNeon;
    return Isa::kPortable;
  }();
  return best;
}

const char* isa_name(Isa isa) noexcept {
  switch (isa) {
    case Isa::kPortable:
      return "portable";
    case Isa::kSse2:
      return "sse2";
    case Isa::kAvx2:
      return "avx2";
    case Isa::kAvx512:
      return "avx512";
    case Isa::kNeon:
      return "neon";
  }
  return "unknown";
}

}  // namespace quoril
