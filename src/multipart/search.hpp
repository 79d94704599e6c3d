// Leftmost substring search over bytes: SIMD candidate kernels with a linear-time fallback.
//
// A kernel tests two probe bytes of the needle at every start position a block at a time and
// compares the whole needle only where both probes match. Comparisons of candidates that fail
// are counted; once they outgrow the distance scanned, the kernel gives up and the search
// finishes with the two-way matcher, which is linear in haystack plus needle whatever the input.
// This header needs no Python, so the kernels can be compiled and compared on their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quoril::multipart {

inline constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

// The needle as the kernels see it. probe_last is always the last offset; probe_near is the
// nearest offset before it that holds a different byte (0 when there is none, and when the
// needle is one byte long).
struct NeedlePlan {
  const unsigned char* bytes;
  std::size_t length;
  std::size_t probe_near;
  std::size_t probe_last;

  static NeedlePlan make(std::string_view needle) noexcept;
};

// How a kernel's scan ended. For kFound, position is the leftmost occurrence. For kGaveUp,
// every start before position has been ruled out and the rest of the haystack is the
// fallback's. kAbsent: no occurrence.
struct KernelScan {
  enum class Status : unsigned char { kFound, kAbsent, kGaveUp };
  Status status;
  std::size_t position;

  friend bool operator==(const KernelScan&, const KernelScan&) = default;
};

// A kernel scans a haystack at least as long as the needle. All kernels verify the same
// candidates in the same order with the same budget, so they return equal scans.
using Kernel = KernelScan (*)(const NeedlePlan& plan, const unsigned char* haystack,
                              std::size_t length);

enum class KernelKind : unsigned char {
  kScalar,  // portable reference: one start position at a time
  kMemchr,  // portable: the C library's memchr finds the near probe byte
  kSse2,    // x86-64 baseline, 16 start positions per block
  kAvx2,    // 64 start positions per loop step, when the processor has AVX2
};

// The kernel of a kind, or null when this build or this processor cannot run it.
Kernel kernel_for(KernelKind kind) noexcept;

// The fastest kernel kind this processor runs; decided on first use, then fixed.
KernelKind best_kernel_kind() noexcept;

// Word k of `out` gets bit i set when at[j] == at[j + distance] for j = 64 * k + i, for `words`
// words: the two-way matcher's sifting step, in the instructions of a kernel kind.
using Sifter = void (*)(const unsigned char* at, std::size_t distance, std::size_t words,
                        std::uint64_t* out);

// Crochemore-Perrin two-way string matching: at most about 2 * haystack comparisons after a
// preparation linear in the needle, and constant extra space. Where no earlier comparison is
// carried over, a window whose last byte differs from the needle's is skipped by that byte's
// Horspool shift, which only ever moves windows further right.
//
// A long needle with a short period p (such as "ab" repeated) first has the haystack sifted:
// an occurrence needs haystack[j] == haystack[j + p] at every j of its first m - p bytes, so
// only stretches where that holds for m - p offsets in a row, found a block at a time, are
// searched window by window. Near matches of such needles are what makes the windows slow.
class TwoWayMatcher {
 public:
  // The kind chooses the instructions that sift (kScalar and kMemchr: portable ones).
  explicit TwoWayMatcher(std::string_view needle, KernelKind kind = best_kernel_kind()) noexcept;

  // Offset of the leftmost occurrence in the haystack, or kNoMatch.
  std::size_t find(const unsigned char* haystack, std::size_t length) const noexcept;

 private:
  // The two-way windows; with a budget, kGaveUp once they move on too slowly.
  KernelScan scan_windows(const unsigned char* haystack, std::size_t length,
                          bool budgeted) const noexcept;
  std::size_t find_in_windows(const unsigned char* haystack, std::size_t length) const noexcept;
  std::size_t find_in_periodic_stretches(const unsigned char* haystack,
                                         std::size_t length) const noexcept;

  const unsigned char* needle_;
  std::size_t length_;
  std::size_t split_;   // the critical position: the left part is needle[0, split_)
  std::size_t period_;  // the needle's period when periodic_, else the shift after a full match
  bool periodic_;
  bool sift_;  // periodic_, period_ at most half the length, and length_ - period_ >= 64
  Sifter sifter_;
  std::array<std::size_t, 256> skip_;  // Horspool shift by the byte under the window's end
};

// A needle of at least one byte prepared for repeated leftmost searches. The needle's bytes
// are borrowed and must outlive the searcher.
class Searcher {
 public:
  explicit Searcher(std::string_view needle, KernelKind kind = best_kernel_kind()) noexcept;

  // Offset of the leftmost occurrence of the needle in the haystack, or kNoMatch.
  std::size_t find(std::string_view haystack) const noexcept;

  std::size_t needle_length() const noexcept { return plan_.length; }

 private:
  NeedlePlan plan_;
  Kernel kernel_;
  KernelKind kind_;
  // Prepared on the first fallback only: most searches never need it.
  mutable std::optional<TwoWayMatcher> fallback_;
};

}  // namespace quoril::multipart
