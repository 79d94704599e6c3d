// The one place that asks the processor what it can run; both cores choose their kernels here.
#pragma once

namespace quoril {

// The instruction-set levels the SIMD kernels are compiled for (src/simd/).
enum class Isa : unsigned char {
  kPortable,  // plain C++, every machine: the reference
  kSse2,      // x86-64 baseline, 16-byte blocks
  kAvx2,      // x86-64 with AVX2 (and BMI1/2, LZCNT, POPCNT), 32-byte blocks
  kAvx512,    // x86-64 with AVX-512 F/BW/VL, 64-byte blocks
  kNeon,      // aarch64 baseline, 16-byte blocks
};

inline constexpr Isa kAllIsas[] = {Isa::kPortable, Isa::kSse2, Isa::kAvx2, Isa::kAvx512,
                                   Isa::kNeon};

// Whether this build has kernels for `isa` and this processor (and its operating system, which
// must save the wider registers) can run them. Detected on first use, then fixed.
bool isa_available(Isa isa) noexcept;

// Whether this processor has AVX-512 IFMA on top of Isa::kAvx512 (the float text's
// digit kernel uses them); false in builds without x86-64 kernels.
bool avx512_ifma_available() noexcept;

// Whether this processor has AVX-512 VBMI2 on top of Isa::kAvx512 (byte compression, which the
// UTF-8 writer of a str's characters uses); false in builds without x86-64 kernels.
bool avx512_vbmi2_available() noexcept;

// The widest available level: what the encoder and the search use unless told otherwise.
Isa best_isa() noexcept;

// "portable", "sse2", "avx2", "avx512", "neon".
const char* isa_name(Isa isa) noexcept;

}  // namespace quoril
