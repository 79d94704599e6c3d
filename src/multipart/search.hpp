// Leftmost substring search over bytes: the scan policy that runs the vector prefilter of
// search_kernels.hpp and hands the rest of the haystack over, once and for good, when the
// prefilter costs more than a matcher could: to the interpreter's own bytes.find in the module
// (split_sections.cpp), or to the two-way matcher of two_way.hpp where no interpreter is at
// hand (the native checks).
//
// The bound. Before the hand-over the scan spends at most its stated multiple of the matcher's
// least cost; after it, the interpreter's own bytes.find runs, once per occurrence, as the
// reference does. In detail: a scan's work is one pass of the kernel over the starts it lists,
// plus the candidates it compares. The work on candidates that fail is metered (ScanMeter, in
// units of about a nanosecond: kFailedCandidate each, plus one per kBytesPerUnit bytes compared
// beyond the first 64) and never exceeds kAllowance plus kWindowUnits for every m bytes (m the
// needle's length) the scan has passed: a matcher shifts its windows by at most m, so it takes
// at least that many windows over the same stretch, each costing about kWindowUnits. The first
// failed candidate that would take the meter past that line either changes the probes, once
// per scan (to the offset where that candidate differed from the needle and the partner that
// passes fewest of the next kChoiceStarts starts, when it passes a quarter of what the old pair
// does or fewer), which adds a second kAllowance to the line, or hands the rest of the haystack
// over. Nothing resets the meter, and the scan never goes back. So a whole scan costs at most
// one kernel pass, 2 * kAllowance, one choice of probes (O(kChoiceStarts + m)) and what the
// searcher it hands over to spends on the rest.
//
// A needle of kSkipFrom bytes or more whose Horspool shifts, measured on bytes sampled from the
// start of the haystack, average kSkipShift bytes or more reads fewer bytes in a skipping
// search than in the kernel. A scan that hands over goes to its searcher from the start then.
// Otherwise the matcher's plain windows skim it first: they must keep moving on by
// TwoWayMatcher::kSkimShift bytes a step on average (a step costs about what the kernel spends
// on that many bytes), after an allowance of kSkimAllowance steps; where they fall behind, the
// kernel takes over from there, once and for good, under the meter above.
//
// This header needs no Python, so the search can be compiled and compared on its own.
#pragma once

#include "multipart/search_kernels.hpp"
#include "multipart/two_way.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quoril::multipart {

// What a scan has spent on candidates that failed, against what it may spend (see above).
class ScanMeter {
 public:
  static constexpr std::size_t kFailedCandidate = 8;
  static constexpr std::size_t kBytesPerUnit = 32;
  static constexpr std::size_t kWindowUnits = 4;
  static constexpr std::size_t kAllowance = 256;

  explicit ScanMeter(std::size_t needle_length) noexcept : needle_length_(needle_length) {}

  // A candidate at `start` (from the haystack's beginning) failed after `compared` equal bytes:
  // whether the scan must now hand over.
  bool failed(std::size_t start, std::size_t compared) noexcept {
    spent_ += kFailedCandidate + (compared > 64 ? (compared - 64) / kBytesPerUnit : 0);
    return spent_ > allowance_ + kWindowUnits * (start / needle_length_);
  }

  // A second allowance, given once, with the scan's one change of probes.
  void extend() noexcept { allowance_ = 2 * kAllowance; }

  std::size_t spent() const noexcept { return spent_; }

 private:
  std::size_t needle_length_;
  std::size_t allowance_ = kAllowance;
  std::size_t spent_ = 0;
};

// A needle of at least one byte prepared for leftmost searches. The needle's bytes are
// borrowed and must outlive the searcher. Preparing it reads the needle once; the two-way
// matcher is prepared on first use only.
class Searcher {
 public:
  explicit Searcher(std::string_view needle, KernelKind kind = best_kernel_kind()) noexcept;

  // Offset of the leftmost occurrence of the needle in the haystack, or kNoMatch.
  std::size_t find(std::string_view haystack) const noexcept;

  // Needles this long or longer may go to the matcher at once, when the shifts sampled at the
  // haystack's start average kSkipShift or more (measured: a Horspool window costs about what
  // the kernel spends on 200 bytes; kSkipSamples bytes from the first kSkipStretch).
  static constexpr std::size_t kSkipFrom = 256;
  static constexpr std::size_t kSkipShift = 256;
  static constexpr std::size_t kSkipSamples = 64;
  static constexpr std::size_t kSkipStretch = 16384;
  // Haystacks shorter than this are scanned by the kernel whatever the needle: the matcher's
  // tables would cost more than the whole scan.
  static constexpr std::size_t kSkipHaystack = 256 * 1024;
  // The one change of probes judges pairs on this many starts ahead.
  static constexpr std::size_t kChoiceStarts = 128;

  // Every occurrence of the needle in one haystack, leftmost first and never overlapping, in
  // one forward pass: the meter and the matcher carry over from one occurrence to the next.
  class Scan {
   public:
    // With hand_over set, next() returns kHandedOver where the two-way matcher would have
    // taken over (see above), and the caller finds the rest from handed_over_at() on.
    Scan(const Searcher& searcher, std::string_view haystack, bool hand_over = false) noexcept;

    // What next() returns, once, when a scan made to hand over does so.
    static constexpr std::size_t kHandedOver = kNoMatch - 1;

    // The next occurrence at or after the end of the previous one, or kNoMatch (for good).
    // Inline for the common case, a listed candidate that is an occurrence.
    std::size_t next() noexcept {
      while (taken_ < listed_) {
        const std::size_t start = candidates_[taken_++];
        if (start < resume_) continue;  // inside an occurrence already found
        if (!matches(start)) return after_failure(start);
        resume_ = start + plan_.length;
        return start;
      }
      return after_listed();
    }

    // Whether the two-way matcher has taken over, whether the probes were changed, and what
    // the meter holds.
    bool on_fallback() const noexcept { return two_way_; }
    // Where the next occurrence may begin, after next() returned kHandedOver.
    std::size_t handed_over_at() const noexcept { return resume_; }
    bool skimmed() const noexcept { return skim_steps_ != 0; }
    bool changed_probes() const noexcept { return changed_; }
    std::size_t spent() const noexcept { return meter_.spent(); }

   private:
    // Whether the needle is at `start`; for a needle longer than 64 bytes, the bytes found
    // equal go to compared_ for the meter.
    bool matches(std::size_t start) noexcept {
      const std::size_t m = plan_.length;
      if (m <= 64) [[likely]]
        return bytes::equal_bytes(haystack_ + start, plan_.bytes, m);
      compared_ = bytes::first_mismatch(haystack_ + start, plan_.bytes, 0, m);
      return compared_ == m;
    }
    bool failed(std::size_t start) noexcept;
    bool change_probes(std::size_t failed_start) noexcept;
    std::size_t after_failure(std::size_t start) noexcept;
    std::size_t after_listed() noexcept;

    const Searcher& searcher_;
    const unsigned char* haystack_;
    std::size_t length_;
    std::size_t resume_ = 0;  // where the next occurrence may begin
    std::size_t tested_ = 0;  // starts before this one have been listed or ruled out
    // Starts listed per kernel call: from a few blocks, doubling, so that a search that ends
    // early has not listed far beyond.
    std::size_t reach_;
    std::size_t listed_ = 0;  // candidates_[taken_, listed_) are still to be compared
    std::size_t taken_ = 0;
    std::size_t compared_ = 0;
    NeedlePlan plan_;
    ScanMeter meter_;
    bool two_way_ = false;
    bool hand_over_ = false;
    bool skimming_ = false;
    std::size_t skim_steps_ = 0;
    bool changed_ = false;
    bool finished_ = false;
    std::array<std::size_t, kCandidateRoom> candidates_;
  };

  // Whether a scan of this haystack should go to the matcher from its start (see kSkipFrom).
  bool skips_from_start(const unsigned char* haystack, std::size_t length) const noexcept;

 private:
  TwoWayMatcher& fallback() const noexcept;

  NeedlePlan plan_;
  Kernel kernel_;
  KernelKind kind_;
  mutable std::optional<TwoWayMatcher> fallback_;
};

}  // namespace quoril::multipart
