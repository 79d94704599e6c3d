// Leftmost substring search over bytes: SIMD candidate kernels with a linear-time fallback.
//
// A kernel tests two (or four) probe bytes of the needle at every start position a block at a
// time and lists the starts where all match; the needle is compared whole at those only. The
// work on candidates that fail is counted; once it outgrows the distance scanned, the search
// goes on with probes chosen from the haystack ahead, or finishes with the two-way matcher,
// which is linear in haystack plus needle whatever the input. This header needs no Python, so
// the kernels can be compiled and compared on their own.
#pragma once

#include "multipart/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quoril::multipart {

inline constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

// The needle as the kernels see it: two or four probe offsets whose bytes a start position must
// show before the whole needle is compared there. At first there are two: the last offset
// (probe[1]) and the nearest offset before it that holds a different byte (probe[0]; 0 when
// there is none, and when the needle is one byte long). A scan that meets too many failing
// candidates may choose others from the haystack it sees (see Searcher).
struct NeedlePlan {
  static constexpr std::size_t kMaxProbes = 4;

  const unsigned char* bytes;
  std::size_t length;
  std::array<std::size_t, kMaxProbes> probe;  // offsets below length; the first `probes` count
  std::size_t probes;                         // 2 or 4

  static NeedlePlan make(std::string_view needle) noexcept;
};

// How a scan of windows ended. For kFound, position is the leftmost occurrence. For kGaveUp,
// every start before position has been ruled out and the rest of the haystack is left to
// another search. kAbsent: no occurrence.
struct KernelScan {
  enum class Status : unsigned char { kFound, kAbsent, kGaveUp };
  Status status;
  std::size_t position;

  friend bool operator==(const KernelScan&, const KernelScan&) = default;
};

// Compares the needle at candidate starts and keeps count of the work over one scan (which
// may find several occurrences). A scan gives up once the count outgrows the distance scanned
// plus an allowance of a few needles; the kernel's work stays linear in the distance up to
// there. A strict count adds, for each candidate that fails, a fixed cost for the branches it
// sends the wrong way, and gives up at once the distance: a haystack that passes the probes
// every few dozen bytes is then handed back early, while other probes may still do better. A
// lenient count, for probes that are the best to be had, counts the comparisons only and
// gives up at twice the distance.
class CandidateCheck {
 public:
  static constexpr std::size_t kFailureCost = 64;
  // The allowance: this much per byte of the needle, and this much more (eight failures).
  static constexpr std::size_t kAllowancePerByte = 4;
  static constexpr std::size_t kAllowanceBase = 512;

  explicit CandidateCheck(std::size_t needle_length, bool strict = true) noexcept
      : allowance_(kAllowancePerByte * needle_length + kAllowanceBase),
        failure_cost_(strict ? kFailureCost : 0),
        scale_(strict ? 1 : 2) {}

  // Whether the needle is at `at`, counting the work: for a needle of up to 64 bytes (compared
  // in one go) a fixed cost, or its length if it is there; for one of up to 256 the bytes up
  // to the first difference; for longer needles, compared in chunks, the chunks compared.
  bool matches(const NeedlePlan& plan, const unsigned char* at) noexcept {
    const std::size_t length = plan.length;
    if (length <= kShort) [[likely]] {
      const bool equal = bytes::equal_bytes(at, plan.bytes, length);
      // An occurrence is charged no more than its length, which the scan then passes over.
      spent_ += equal ? length : kShortCost;
      return equal;
    }
    if (length <= kChunk) {
      const std::size_t same = bytes::first_mismatch(at, plan.bytes, 0, length);
      spent_ += same + kShortCost / 2;
      return same == length;
    }
    for (std::size_t done = 0; done < length; done += kChunk) {
      const std::size_t size = length - done < kChunk ? length - done : kChunk;
      spent_ += size;
      if (std::memcmp(at + done, plan.bytes + done, size) != 0) return false;
    }
    return true;
  }

  // Called after a candidate at `start` (relative to the scan's origin) failed: whether the
  // scan's budget is now spent.
  bool failed_at(std::size_t start) noexcept {
    spent_ += failure_cost_;
    return spent_ > scale_ * start + allowance_;
  }

 private:
  static constexpr std::size_t kShort = 64;
  static constexpr std::size_t kShortCost = 16;
  static constexpr std::size_t kChunk = 256;

  std::size_t allowance_;
  std::size_t failure_cost_;
  std::size_t scale_;
  std::size_t spent_ = 0;
};

// A kernel lists, in order, the starts in [from, to) whose bytes at all the plan's probe offsets
// are the needle's: the candidates, which the caller then compares whole. The haystack must hold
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

// The kernel of a kind for plans of that many probes (2 or 4), or null when this build or this
// processor cannot run it.
Kernel kernel_for(KernelKind kind, std::size_t probes = 2) noexcept;

// The fastest kernel kind this processor runs; decided on first use, then fixed.
KernelKind best_kernel_kind() noexcept;

// Word k of `out` gets bit i set when at[j] == at[j + distance] for j = 64 * k + i, for `words`
// words: the two-way matcher's sifting step, in the instructions of a kernel kind.
using Sifter = void (*)(const unsigned char* at, std::size_t distance, std::size_t words,
                        std::uint64_t* out);

// Crochemore-Perrin two-way string matching: at most about 2 * haystack comparisons after a
// preparation linear in the needle, and constant extra space. Where no earlier comparison is
// carried over, a window whose last byte differs from the needle's is skipped by that byte's
// Horspool shift, which only ever moves windows further right. A window whose last byte is the
// needle's moves on, when its right part fails, by at least the distance from the needle's end
// to the previous offset that holds that byte (no window in between can line the two up).
//
// A long needle with a short period p (such as "ab" repeated) first has the haystack sifted:
// an occurrence needs haystack[j] == haystack[j + p] at every j of its first m - p bytes, so
// only stretches where that holds for m - p offsets in a row, found a block at a time, are
// searched window by window. Near matches of such needles are what makes the windows slow.
class TwoWayMatcher {
 public:
  // The kind chooses the instructions that sift (kScalar and kMemchr: the portable
  // reference).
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
  std::size_t gap_;                    // skip_ of the needle's own last byte
};

// A needle of at least one byte prepared for leftmost searches. The needle's bytes are
// borrowed and must outlive the searcher. Preparing it reads the needle once; the two-way
// matcher is prepared on a scan's first fallback only.
//
// A scan that gives up on its probes (the haystack is made to pass them densely) first tries
// probes chosen from the haystack ahead: when that stretch repeats with a short period q, an
// offset pair q apart where the needle breaks that period, which no start inside the stretch
// passes; otherwise the pair that passes fewest starts there among pairs of the needle's
// rarest bytes and the offset where the failed candidate differed, widened to four probes
// where even that pair passes often (these are then the best to be had, and their candidates
// are counted leniently). Two such changes are free; later ones are taken only after the
// probes in use have carried the scan a good way, so the whole stays linear. When no change is
// allowed, the two-way matcher finishes the haystack.
class Searcher {
 public:
  explicit Searcher(std::string_view needle, KernelKind kind = best_kernel_kind()) noexcept;

  // Offset of the leftmost occurrence of the needle in the haystack, or kNoMatch.
  std::size_t find(std::string_view haystack) const noexcept;

  // Every occurrence of the needle in one haystack, leftmost first and never overlapping, in
  // one forward pass: the kernel's budget and probes and the fallback carry over from one
  // occurrence to the next.
  class Scan {
   public:
    Scan(const Searcher& searcher, std::string_view haystack) noexcept;

    // The next occurrence at or after the end of the previous one, or kNoMatch (for good).
    // Inline for the common case, a listed candidate that is an occurrence.
    std::size_t next() noexcept {
      while (taken_ < listed_) {
        const std::size_t start = candidates_[taken_++];
        if (start < resume_) continue;  // inside an occurrence already found
        if (!check_.matches(plan_, haystack_ + start)) return after_failure(start);
        resume_ = start + plan_.length;
        return start;
      }
      return after_listed();
    }

    // How often the scan has chosen new probes, how many it tests now, and whether the two-way
    // matcher has taken over.
    unsigned probe_changes() const noexcept { return probe_changes_; }
    std::size_t probes() const noexcept { return plan_.probes; }
    bool on_fallback() const noexcept { return two_way_; }

   private:
    bool failed(std::size_t start) noexcept;
    std::size_t after_failure(std::size_t start) noexcept;
    std::size_t after_listed() noexcept;
    void choose_probes(std::size_t at, std::size_t failed_start) noexcept;

    const Searcher& searcher_;
    const unsigned char* haystack_;
    std::size_t length_;
    std::size_t resume_ = 0;  // where the next occurrence may begin
    std::size_t origin_ = 0;  // where the kernel's current scan (and its budget) began
    std::size_t tested_ = 0;  // starts before this one have been listed or ruled out
    // Starts listed per kernel call: from a few blocks after each change of probes, doubling,
    // so that a search that ends early (or changes probes) has not listed far beyond.
    std::size_t reach_;
    std::size_t listed_ = 0;  // candidates_[taken_, listed_) are still to be compared
    std::size_t taken_ = 0;
    NeedlePlan plan_;
    CandidateCheck check_;
    unsigned probe_changes_ = 0;
    bool two_way_ = false;
    bool finished_ = false;
    std::array<std::size_t, kCandidateRoom> candidates_;
  };

 private:
  const TwoWayMatcher& fallback() const noexcept;

  NeedlePlan plan_;
  Kernel kernel_;       // for plans of two probes
  Kernel wide_kernel_;  // for plans of four
  KernelKind kind_;
  mutable std::optional<TwoWayMatcher> fallback_;
};

}  // namespace quoril::multipart
