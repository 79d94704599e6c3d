// Leftmost substring search over bytes: the scan policy that runs the vector prefilter of
// search_kernels.hpp and hands the rest of the haystack over, once and for good, as soon as the
// prefilter has cost more than a skipping search could have: to the interpreter's own
// search in the module (split_sections.cpp), or to the two-way matcher of two_way.hpp where
// no interpreter is at hand (the native checks).
//
// The bound. Until it hands over, a scan of a needle of m bytes has spent at most kAllowance +
// min(kWindowTicks / (m + 1), kStartTicks) * p ticks, plus one failed candidate's charge, where p
// is the number of starts it has ruled out and a tick is about what the kernel spends on one byte;
// each occurrence found adds kWindowTicks + kConfirmTicks * m (what confirming it costs any search;
// for a needle of a few bytes, what it is charged), and the one change of probes a second
// kAllowance; what the scan leaves unused of its line beyond kAllowance lapses. Everything is
// charged (ScanMeter): a tick per byte the kernel passes, charged before the pass, which runs only
// if the line allows it at the pass's end; kCandidateTicks per candidate compared, found or not,
// and a tick per byte compared past the 64th. A search that moves its window at most m + 1 bytes a
// step, as bytes.find does, takes at least p / (m + 1) steps over those starts, and kWindowTicks is
// less than its cheapest step. Nothing resets the meter. The first check that finds the meter past
// its line (before a pass, or after a failed candidate) changes the probes, the first time, if
// kChoiceRest bytes or more are left and the candidate's first differing offset and a partner pass
// a quarter as many of the next kChoiceStarts starts or fewer (a choice of O(kChoiceStarts + m)
// work); otherwise it hands over at the first start not ruled out (the two-way matcher goes on from
// there). A whole scan thus costs at most a skipping search's least cost over the starts it ruled
// out, 2 * kAllowance and one choice of probes, then what its successor spends on the rest. A
// needle of kWindowTicks bytes or more, whose kernel pass alone costs more than the fewest steps a
// search could take over the same stretch, goes over once its allowance is spent, whatever the
// text. In the module the successor is the interpreter's search (bytes.split or bytes.find) from
// the end of the last occurrence, as the reference's runs, so a call costs the reference's search
// plus the scan's spending above.
//
// This header needs no Python, so the search can be compiled and compared on its own.
#pragma once

#include "multipart/search_kernels.hpp"
#include "multipart/two_way.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quoril::multipart {

// What a scan has spent, against what it may spend (see above), in ticks.
class ScanMeter {
 public:
  // A tick is about a 32nd of a nanosecond. Measured on x86-64 with AVX-512: the kernel passes
  // about 32 bytes a nanosecond (in cache; 28 beyond it), a candidate costs 4 ns when they are
  // rare and up to 13 ns when they come every few bytes and fail (charged at 8), and a step of
  // bytes.find at least 3.5 ns (its plain windows over text without the needle's bytes; about
  // 4.5 for its two-way steps).
  static constexpr std::size_t kCandidateTicks = 256;
  static constexpr std::size_t kWindowTicks = 112;
  // Confirming an occurrence byte by byte, as bytes.find does, costs at least this much a byte.
  static constexpr std::size_t kConfirmTicks = 4;
  static constexpr std::size_t kAllowance = 2048;
  // A start earns at most this much: a needle shorter than kWindowTicks / kStartTicks - 1 bytes
  // earns as one of that length does. Over text the kernel passes with few candidates the scan
  // spends about a tick a start, whatever the needle, while what it spends before a hand-over
  // is searched again by its successor: a short needle's full share let that be as much as the
  // reference's own search over the stretch.
  static constexpr std::size_t kStartTicks = 4;

  explicit ScanMeter(std::size_t needle_length) noexcept
      : needle_length_(needle_length),
        window_share_(std::min((kWindowTicks << kShareBits) / (needle_length + 1),
                               kStartTicks << kShareBits)) {}

  // What the scan may have spent once it has ruled out every start before `ruled_out`. The
  // windows' part is min(kWindowTicks / (m + 1), kStartTicks) * ruled_out rounded down, taken
  // as a product with a
  // share fixed once per needle (at most that, so the line is never higher than the bound
  // says): a division at every failed candidate cost more than the candidate itself where they
  // come every few bytes. Beyond kShareFrom starts the product could overflow, and the division
  // is taken.
  std::size_t line(std::size_t ruled_out) const noexcept {
    const std::size_t windows =
        ruled_out < kShareFrom
            ? (ruled_out * window_share_) >> kShareBits
            : std::min(kWindowTicks * (ruled_out / (needle_length_ + 1)) +
                           kWindowTicks * (ruled_out % (needle_length_ + 1)) / (needle_length_ + 1),
                       kStartTicks * ruled_out);
    return kAllowance + credit_ + windows;
  }

  // Whether the kernel may pass `bytes` more, up to `ruled_out`; charged if so. What the scan
  // has not used of its line beyond kAllowance lapses at every pass and every failed candidate,
  // so that cheap stretches are not saved up for a costly one.
  bool pass(std::size_t bytes, std::size_t ruled_out) noexcept {
    if (spent_ + bytes > line(ruled_out)) return false;
    lapse(ruled_out - bytes);
    spent_ += bytes;
    return true;
  }

  // The kernel stopped short of a pass charged in full: what it did not pass is given back.
  void refund(std::size_t bytes) noexcept { spent_ -= bytes; }

  // A candidate was an occurrence: charged as any candidate, and never more than it adds to
  // the line (the reference's split makes a piece of its own for every occurrence as well).
  void found() noexcept {
    spent_ += kCandidateTicks + needle_length_;
    credit_ +=
        std::max(kWindowTicks + kConfirmTicks * needle_length_, kCandidateTicks + needle_length_);
  }

  // A candidate at `start` failed after `compared` equal bytes, in a pass of the kernel that
  // ruled out every other start before `passed`: whether the scan must now hand over.
  bool failed(std::size_t start, std::size_t passed, std::size_t compared) noexcept {
    lapse(start);
    spent_ += kCandidateTicks + (compared > 64 ? compared - 64 : 0);
    return spent_ > line(std::max(start + 1, passed));
  }

  // A second allowance, given once, with the scan's one change of probes.
  void extend() noexcept { credit_ += kAllowance; }

  std::size_t spent() const noexcept { return spent_; }

 private:
  // What the line allowed at `ruled_out` beyond kAllowance, and the scan did not use, lapses.
  void lapse(std::size_t ruled_out) noexcept {
    const std::size_t limit = line(ruled_out);
    spent_ = std::max(spent_, limit - std::min(limit, kAllowance));
  }

  // The share of kWindowTicks a start earns, in 2^-kShareBits ticks; ruled_out * share fits in
  // 64 bits below kShareFrom, since the share is below 2^(kShareBits + 7).
  static constexpr unsigned kShareBits = 16;
  static constexpr std::size_t kShareFrom = std::size_t{1} << 40;
  static_assert(kWindowTicks < 128 && kShareBits + 7 + 40 <= 64);

  std::size_t needle_length_;
  std::size_t window_share_;
  std::size_t credit_ = 0;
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

  // Every occurrence of the needle in one haystack, leftmost first and never overlapping, in
  // one forward pass: the meter and the matcher carry over from one occurrence to the next.
  class Scan {
   public:
    // With hand_over set, next() returns kHandedOver where the two-way matcher would have
    // taken over (see above), and the caller finds the rest: every start before the one the
    // scan stopped at is ruled out, but none after the end of the last occurrence it returned.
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
        meter_.found();
        resume_ = start + plan_.length;
        return start;
      }
      return after_listed();
    }

    // Whether the scan has handed over (to the two-way matcher, or to the caller).
    bool on_fallback() const noexcept { return two_way_; }
    bool changed_probes() const noexcept { return changed_; }
    // The first start not ruled out, after next() returned kHandedOver.
    std::size_t handed_over_at() const noexcept { return resume_; }
    const ScanMeter& meter() const noexcept { return meter_; }

    // The one change of probes judges pairs on this many starts ahead.
    static constexpr std::size_t kChoiceStarts = 128;
    // A shorter rest is handed over at once: the choice and a second allowance would cost more
    // than a better pair could save on it.
    static constexpr std::size_t kChoiceRest = std::size_t{16} << 10;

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
    void hand_over_at(std::size_t start) noexcept;
    void failed(std::size_t start) noexcept;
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
    bool changed_ = false;
    bool finished_ = false;
    std::array<std::size_t, kCandidateRoom> candidates_;
  };

 private:
  TwoWayMatcher& fallback() const noexcept;

  NeedlePlan plan_;
  Kernel kernel_;
  KernelKind kind_;
  mutable std::optional<TwoWayMatcher> fallback_;
};

}  // namespace quoril::multipart
