// The two-way matcher: Crochemore and Perrin's critical factorisation and window scan, with a
// Horspool shift by the byte under a window's end and, for periodic needles, a sifting of the
// haystack for stretches that keep the period.
#include "multipart/two_way.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quoril::multipart {

namespace {

using bytes::equal_bytes;
using bytes::first_mismatch;

constexpr KernelScan found(std::size_t position) noexcept {
  return {KernelScan::Status::kFound, position};
}
constexpr KernelScan absent() noexcept { return {KernelScan::Status::kAbsent, 0}; }
constexpr KernelScan gave_up(std::size_t position) noexcept {
  return {KernelScan::Status::kGaveUp, position};
}

// The average shift below which the windows of a periodic needle give way to the sifting
// (measured: a window step costs about as much as sifting 32 to 64 bytes).
constexpr std::size_t kWindowsMinShift = 32;
// How far ahead of its windows the matcher fetches the haystack (measured: a third faster on
// 8 MiB where the windows move by whole needles, as against no fetching).
constexpr std::size_t kWindowsFetchAhead = 2048;

// The lexicographically greatest suffix of x[0, length) and its period, under the byte order
// or, with kReversed, the reversed order (Crochemore and Perrin's maximal-suffix computation).
// `best` is the start of the greatest suffix seen so far; the suffix starting at `challenger`
// has matched it for `matched` bytes, and `period` is the period of the part of `best` that
// those comparisons have confirmed.
struct MaximalSuffix {
  std::size_t start;
  std::size_t period;
};

template <bool kReversed>
MaximalSuffix maximal_suffix(const unsigned char* x, std::size_t length) noexcept {
  std::size_t best = 0;
  std::size_t challenger = 1;
  std::size_t matched = 0;
  std::size_t period = 1;
  while (challenger + matched < length) {
    const unsigned char c = x[challenger + matched];
    const unsigned char b = x[best + matched];
    if (c == b) {
      if (matched + 1 == period) {
        challenger += period;
        matched = 0;
      } else {
        ++matched;
      }
    } else if (kReversed ? c > b : c < b) {
      // The challenger loses: every suffix starting up to here is smaller than `best`.
      challenger += matched + 1;
      matched = 0;
      period = challenger - best;
    } else {
      // The challenger wins and becomes the greatest suffix seen so far.
      best = challenger;
      challenger = best + 1;
      matched = 0;
      period = 1;
    }
  }
  return {best, period};
}

}  // namespace

TwoWayMatcher::TwoWayMatcher(std::string_view needle, KernelKind kind, bool plain_windows) noexcept
    : needle_(reinterpret_cast<const unsigned char*>(needle.data())),
      length_(needle.size()),
      plain_left_(plain_windows ? kPlainBudget + 2 * needle.size() : 0),
      sifter_(sifter_for(kind)) {
  // end_skip_[c]: distance from the last offset before the final one that holds c to the
  // final offset, or the whole length when c occurs only there or nowhere (at most
  // kShiftLimit); 0 for the final byte itself, whose shift is the gap.
  const std::uint32_t whole = capped_shift(length_);
  end_skip_.fill(whole);
  gap_ = whole;
  if (length_ == 0) return;
  for (std::size_t k = 0; k + 1 < length_; ++k) {
    end_skip_[needle_[k]] = capped_shift(length_ - 1 - k);
  }
  gap_ = end_skip_[needle_[length_ - 1]];
  end_skip_[needle_[length_ - 1]] = 0;
}

// Whether the pair shifts, sampled at window ends spread over the haystack's first stretch, come
// to at least kGramGain times the byte shifts: over a small alphabet, where every pair recurs
// near the needle's end, they gain little and cost a step's worth of latency.
bool TwoWayMatcher::pairs_pay(const unsigned char* haystack, std::size_t length) const noexcept {
  constexpr std::size_t kSamples = 64;
  const std::size_t m = length_;
  const std::size_t stretch = std::min<std::size_t>(length - m + 1, 16384);
  if (stretch < kSamples) return false;
  const std::size_t step = stretch / kSamples;
  std::size_t by_bytes = 0;
  std::size_t by_pairs = 0;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const std::size_t end = m - 1 + i * step + (i * 7) % step;
    const unsigned char seen = haystack[end];
    const std::size_t byte_shift = seen == needle_[m - 1] ? gap_ : end_skip_[seen];
    by_bytes += byte_shift;
    by_pairs += std::max<std::size_t>(byte_shift, gram_skip_[gram_slot(haystack[end - 1], seen)]);
  }
  return by_pairs >= kGramGain * by_bytes;
}

template <bool kGrams>
bool TwoWayMatcher::skip_windows(const unsigned char* haystack, std::size_t length,
                                 std::size_t& window) const noexcept {
  const unsigned char final_byte = needle_[length_ - 1];
  std::size_t end = window + length_ - 1;
  // The needle's last byte is tested first, which spares the table's latency on windows that
  // end right (the common case over a small alphabet).
  while (true) {
    const unsigned char seen = haystack[end];
    std::size_t shift;
    if constexpr (kGrams) {
      // Both shifts are safe: the larger is taken. A pair that ends in the needle's last byte
      // may still shift.
      shift =
          std::max<std::size_t>(end_skip_[seen], gram_skip_[gram_slot(haystack[end - 1], seen)]);
      if (shift == 0) break;
    } else {
      if (seen == final_byte) break;
      shift = end_skip_[seen];
    }
    end += shift;
    // Each byte read here decides where the next one is: fetched ahead, the bytes of a
    // haystack beyond the first-level cache are there when the shifts reach them.
    QUORIL_PREFETCH(haystack + end + kWindowsFetchAhead);
    if (end >= length) return false;
  }
  window = end + 1 - length_;
  return true;
}

// gram_skip_[slot]: the least s >= 0 such that a window s bytes further on can hold the needle
// given the pair (a, b) under this window's end, over the pairs of the slot: needle[m-2-s,
// m-s) == (a, b) for s <= m - 2; needle[0] == b for s = m - 1 (any a); else m.
void TwoWayMatcher::prepare_grams() noexcept {
  const std::size_t m = length_;
  gram_skip_.fill(capped_shift(m));
  for (unsigned a = 0; a < 256; ++a) {
    gram_skip_[gram_slot(static_cast<unsigned char>(a), needle_[0])] = capped_shift(m - 1);
  }
  // From the largest shift to the smallest, so that each slot keeps its least.
  for (std::size_t s = m - 1; s-- > 0;) {
    gram_skip_[gram_slot(needle_[m - 2 - s], needle_[m - 1 - s])] = capped_shift(s);
  }
  grams_ = true;
  // After a failed comparison at a window whose end is the needle's last pair.
  gram_gap_ = m;
  for (std::size_t s = 1; s < m; ++s) {
    const bool lines_up =
        s <= m - 2 ? needle_[m - 2 - s] == needle_[m - 2] && needle_[m - 1 - s] == needle_[m - 1]
                   : needle_[0] == needle_[m - 1];
    if (lines_up) {
      gram_gap_ = s;
      break;
    }
  }
}

namespace {

// The bits of a loaded word that hold its bytes [offset, offset + count) in memory order,
// cut at the word's end.
std::uint64_t word_bytes_mask(std::size_t offset, std::size_t count) noexcept {
  const std::size_t covered = std::min<std::size_t>(count, 8 - offset);
  const std::uint64_t ones =
      covered == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * covered)) - 1;
  return std::endian::native == std::endian::little ? ones << (8 * offset)
                                                    : (ones << (8 * (8 - offset - covered)));
}

}  // namespace

void TwoWayMatcher::prepare() noexcept {
  prepared_ = true;
  // The later of the two maximal suffixes gives a critical factorisation of the needle.
  const MaximalSuffix forward = maximal_suffix<false>(needle_, length_);
  const MaximalSuffix reversed = maximal_suffix<true>(needle_, length_);
  const MaximalSuffix& critical = forward.start >= reversed.start ? forward : reversed;
  split_ = critical.start;
  period_ = critical.period;
  // The needle has that period as a whole when its left part recurs one period on.
  periodic_ = split_ + period_ <= length_ && std::memcmp(needle_, needle_ + period_, split_) == 0;
  if (!periodic_) period_ = std::max(split_, length_ - split_) + 1;
  // The sifting relies on the period holding for the whole needle, which is checked here
  // rather than inferred; a period of at most half the length keeps the stretches' overlaps
  // (one period each) within the haystack's length in all.
  // The word that holds the right part's first bytes: from its start, or the needle's last 8.
  if (length_ >= 8) {
    gap_word_ = std::min(split_, length_ - 8);
    gap_mask_ = word_bytes_mask(split_ - gap_word_, gap_);
    gram_gap_mask_ = word_bytes_mask(split_ - gap_word_, gram_gap_);
  }
  sift_ = periodic_ && 2 * period_ <= length_ && length_ - period_ >= kSiftWord &&
          std::memcmp(needle_, needle_ + period_, length_ - period_) == 0;
}

KernelScan TwoWayMatcher::scan_plain(const unsigned char* haystack, std::size_t length) noexcept {
  const std::size_t m = length_;
  const std::size_t last = length - m;
  for (std::size_t window = 0; window <= last;) {
    if (!skip_windows(haystack, length, window)) return absent();
    const std::size_t same = first_mismatch(needle_, haystack + window, 0, m);
    if (same == m) return found(window);
    const std::size_t compared = same + 1 + kPlainWindowCost;
    if (compared >= plain_left_) {
      plain_left_ = 0;
      return gave_up(window);
    }
    plain_left_ -= compared;
    // The window's end is the needle's last byte (and maybe its last pair): the gap lines
    // that up again.
    window += grams_ && haystack[window + m - 2] == needle_[m - 2] ? gram_gap_ : gap_;
  }
  return absent();
}

std::size_t TwoWayMatcher::find(const unsigned char* haystack, std::size_t length) noexcept {
  if (length_ == 0) return 0;
  if (length < length_) return kNoMatch;
  std::size_t from = 0;
  // The pair shifts pay for their table on a haystack that is long enough (decided once).
  if (!shifts_chosen_) {
    shifts_chosen_ = true;
    if (length_ >= kGramFrom && length >= kGramHaystack) {
      prepare_grams();
      grams_ = pairs_pay(haystack, length);
    }
  }
  if (!prepared_) {
    const KernelScan plain = scan_plain(haystack, length);
    if (plain.status == KernelScan::Status::kFound) return plain.position;
    if (plain.status == KernelScan::Status::kAbsent) return kNoMatch;
    prepare();
    from = plain.position;
  }
  // Where the windows move on quickly (long Horspool shifts), they read fewer bytes than the
  // sifting would; a needle that can be sifted goes on with the sifting once they do not.
  const KernelScan scan = scan_windows(haystack + from, length - from, sift_);
  switch (scan.status) {
    case KernelScan::Status::kFound:
      return from + scan.position;
    case KernelScan::Status::kAbsent:
      return kNoMatch;
    case KernelScan::Status::kGaveUp:
      break;
  }
  from += scan.position;
  const std::size_t rest = find_in_periodic_stretches(haystack + from, length - from);
  return rest == kNoMatch ? kNoMatch : from + rest;
}

// The windows of a stretch, searched without a budget.
std::size_t TwoWayMatcher::find_in_windows(const unsigned char* haystack,
                                           std::size_t length) const noexcept {
  const KernelScan scan = scan_windows(haystack, length, false);
  return scan.status == KernelScan::Status::kFound ? scan.position : kNoMatch;
}

// For a needle of period p and length m, an offset j is "steady" when haystack[j] equals
// haystack[j + p]. An occurrence at w makes w .. w + m - p - 1 steady, and conversely a window
// whose first m - p offsets are steady and whose first p bytes are the needle's holds the
// needle. The steady offsets are found 64 at a time; wherever m - p of them in a row end at
// an unsteady offset (or at the end), the windows over that stretch are searched. Since
// m - p >= 64, only the first unsteady offset in a block can end such a stretch. Each byte is
// compared twice by the sifting, and at most a stretch plus one period is searched per
// stretch of at least m - p >= p offsets, so the whole is linear too.
std::size_t TwoWayMatcher::find_in_periodic_stretches(const unsigned char* haystack,
                                                      std::size_t length) const noexcept {
  constexpr std::size_t kBatchWords = 64;
  const std::size_t p = period_;
  const std::size_t needed = length_ - p;
  const std::size_t limit = length - p;  // offsets from here on have no partner
  std::size_t stretch = 0;               // where the current run of steady offsets began
  std::uint64_t steady[kBatchWords];
  // The batches grow from one word, so that an occurrence close to the start (the next one of
  // many, say) costs little more sifting than the distance to it.
  std::size_t batch = 1;
  for (std::size_t base = 0; base < limit;) {
    const std::size_t offsets = limit - base;
    std::size_t words = std::min(batch, offsets / kSiftWord);
    batch = std::min(2 * batch, kBatchWords);
    if (words > 0) {
      sifter_(haystack + base, p, words, steady);
    } else {
      // Fewer than 64 offsets are left: one partial word, the missing ones unsteady.
      steady[0] = 0;
      for (std::size_t i = 0; i < offsets; ++i) {
        steady[0] |= static_cast<std::uint64_t>(haystack[base + i] == haystack[base + i + p]) << i;
      }
      words = 1;
    }
    for (std::size_t k = 0; k < words; ++k, base += kSiftWord) {
      const std::uint64_t unsteady = ~steady[k];
      if (unsteady == 0) continue;
      const std::size_t first =
          std::min(limit, base + static_cast<std::size_t>(std::countr_zero(unsteady)));
      if (first - stretch >= needed) {
        const std::size_t found = find_in_windows(haystack + stretch, first + p - stretch);
        if (found != kNoMatch) return stretch + found;
      }
      stretch =
          std::min(limit, base + kSiftWord - static_cast<std::size_t>(std::countl_zero(unsteady)));
    }
  }
  if (limit - stretch >= needed) {
    const std::size_t found = find_in_windows(haystack + stretch, length - stretch);
    if (found != kNoMatch) return stretch + found;
  }
  return kNoMatch;
}

KernelScan TwoWayMatcher::scan_windows(const unsigned char* haystack, std::size_t length,
                                       bool budgeted) const noexcept {
  const std::size_t m = length_;
  if (length < m) return absent();
  const std::size_t last = length - m;
  const unsigned char* x = needle_;
  // With a budget, the windows must move on by kWindowsMinShift bytes per step on average,
  // after an allowance of a few needles; the scan gives up once they fall behind.
  const std::size_t allowance = 4 * m;
  std::size_t steps = 0;
  // Periodic needle: after a full match of the right part and a failed left part, the shift is
  // one period, and the first m - period bytes of the next window are known to match
  // (`known`), so neither part compares them again.
  std::size_t known = 0;
  const unsigned char final_byte = x[m - 1];
  for (std::size_t window = 0; window <= last;) {
    if (known == 0) {
      // Nothing carried over from the window before, so a window whose last byte cannot be
      // the needle's may be passed by the byte's shift (Horspool's rule) at no risk to the
      // bound: the right-part scans still never go back.
      if (!skip_windows(haystack, length, window)) return absent();
    }
    if (budgeted && ++steps * kWindowsMinShift > window + allowance) return gave_up(window);
    const unsigned char* y = haystack + window;
    // A mismatch among the right part's first gap bytes shifts by the gap, wherever it is: one
    // word compared, and no position to find.
    // The window ends in the needle's last byte: the gap lines that up again; where it ends in
    // the needle's last pair too, so does the pair's gap.
    const bool pair = grams_ && y[m - 2] == x[m - 2];
    const std::size_t gap = pair ? gram_gap_ : gap_;
    const std::uint64_t gap_mask = pair ? gram_gap_mask_ : gap_mask_;
    if (known <= split_ && gap_mask != 0 &&
        ((bytes::load64(x + gap_word_) ^ bytes::load64(y + gap_word_)) & gap_mask) != 0) {
      window += gap;
      known = 0;
      continue;
    }
    const std::size_t right = first_mismatch(x, y, std::max(split_, known), m);
    if (right < m) {
      // Either shift takes the next right-part scan past this one's mismatch.
      window += std::max(right - split_ + 1, gap);
      known = 0;
      continue;
    }
    // Only equality matters for the left part: any mismatch there shifts by the period.
    if (split_ <= known || equal_bytes(x + known, y + known, split_ - known)) return found(window);
    window += period_;
    if (!periodic_) continue;
    known = m - period_;
    if (window > last) break;
    // The right-part scan of this window would start at max(split, known) and fail at the
    // latest at the last byte, if that byte is wrong: then both that shift and the byte's
    // Horspool shift are safe, and the later right-part scan still starts past this one's end.
    const unsigned char seen = haystack[window + m - 1];
    if (seen != final_byte) {
      window += std::max<std::size_t>(end_skip_[seen], std::max(split_, known) - split_ + 1);
      known = 0;
    }
  }
  return absent();
}

}  // namespace quoril::multipart
