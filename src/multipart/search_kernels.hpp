// The substring search's kernels: the vector prefilter that lists the starts passing two probe
// bytes of the needle, and the sifter the two-way matcher uses for periodic needles, each
// compiled per instruction set, with the choice among them. No policy lives here.
#pragma once

#include "multipart/bytes.hpp"
#include "prefetch.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quoril::multipart {

inline constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

// The needle as the kernels see it: two probe offsets whose bytes a start position must show
// before the whole needle is compared there: the last offset (probe[1]) and the nearest offset
// before it that holds a different byte (probe[0]; 0 when there is none, and when the needle is
// one byte long).
struct NeedlePlan {
  const unsigned char* bytes;
  std::size_t length;
  std::array<std::size_t, 2> probe;

  static NeedlePlan make(std::string_view needle) noexcept;
};

// A kernel lists, in order, the starts in [from, to) whose bytes at both probe offsets are the
// needle's: the candidates, which the caller then compares whole. The haystack must hold
// to - 1 + plan.length bytes. It writes at most kCandidateRoom starts to `out` and may stop
// early, at a block boundary, when its room runs short; `next` is the first start it has not
// tested. All kernels list the same candidates.
inline constexpr std::size_t kCandidateRoom = 256;

struct CandidateRun {
  std::size_t count;
  std::size_t next;
};

using Kernel = CandidateRun (*)(const NeedlePlan& plan, const unsigned char* haystack,
                                std::size_t from, std::size_t to, std::size_t* out);

// The block kinds are one kernel and one sifter, written over the block types of src/simd/ and
// compiled per instruction set; each tests 64 start positions per loop step.
enum class KernelKind : unsigned char {
  kScalar,          // portable reference: one start position at a time
  kMemchr,          // portable: the C library's memchr finds the first probe byte
  kSse2,            // x86-64 baseline, 16-byte blocks
  kAvx2,            // 32-byte blocks, when the processor has AVX2
  kNeon,            // aarch64 baseline, 16-byte blocks
  kPortableBlocks,  // the block kernel over plain C++ 16-byte blocks: every machine, either
                    // byte order (the block code checked where no vector kind runs)
  kAvx512,          // 64-byte blocks, when the processor has AVX-512 F/BW/VL
};

// Whether this build and this processor run the kernels of a kind.
bool kind_available(KernelKind kind) noexcept;

// The kernel of a kind, or null when this build or this processor cannot run it.
Kernel kernel_for(KernelKind kind) noexcept;

// The fastest kernel kind this processor runs: that of best_isa(), the level every kernel
// table of the module is chosen by.
KernelKind best_kernel_kind() noexcept;

// Offsets sifted per sifter word (one bit each).
inline constexpr std::size_t kSiftWord = 64;

// Word k of `out` gets bit i set when at[j] == at[j + distance] for j = 64 * k + i, for `words`
// words: the two-way matcher's sifting step, in the instructions of a kernel kind.
using Sifter = void (*)(const unsigned char* at, std::size_t distance, std::size_t words,
                        std::uint64_t* out);

// The sifter of a kind; the scalar kinds, and a kind this processor cannot run, sift with the
// portable reference.
Sifter sifter_for(KernelKind kind) noexcept;

}  // namespace quoril::multipart
