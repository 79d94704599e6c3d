// The substring search's fallback: Crochemore and Perrin's two-way matcher with a Horspool
// skip, linear in haystack plus needle whatever the input, prepared once per needle.
#pragma once

#include "multipart/search_kernels.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quoril::multipart {

// How a scan of windows ended. For kFound, position is the leftmost occurrence. For kGaveUp,
// every start before position has been ruled out and the rest of the haystack is left to
// another search. kAbsent: no occurrence.
struct KernelScan {
  enum class Status : unsigned char { kFound, kAbsent, kGaveUp };
  Status status;
  std::size_t position;

  friend bool operator==(const KernelScan&, const KernelScan&) = default;
};

// Crochemore-Perrin two-way string matching: at most about 2 * haystack comparisons after a
// preparation linear in the needle, and constant extra space.
//
// The preparation is put off: a matcher first runs plain Horspool windows (a window whose last
// byte is the needle's is compared whole, from its first byte, and moves on by the gap), which
// need only the shift table, and counts what they cost (kPlainWindowCost a window, and the
// bytes compared). Once that count passes kPlainBudget plus twice the needle's length (in all, over
// every call of the matcher, never reset), it computes the critical factorisation and goes on with
// two-way windows from where it is. So a short haystack, or one where the needle's last byte is
// rare, never pays for the factorisation, and the plain windows cost at most that budget more than
// two-way would. Where no earlier comparison is carried over, a window whose last byte differs from
// the needle's is skipped by that byte's Horspool shift, which only ever moves windows further
// right. A window whose last byte is the needle's moves on, when its right part fails, by at least
// the distance from the needle's end to the previous offset that holds that byte (no window in
// between can line the two up).
//
// A needle of kGramFrom bytes or more, on a haystack of kGramHaystack bytes or more, shifts its
// windows by the pair of bytes under a window's end rather than the last byte alone (hashed into
// kGramSlots shifts, each the least of the pairs it holds): over text of many letters that the
// needle holds throughout (hex, say) a pair recurs in the needle far less often than a byte, and
// the windows move much further.
//
// A long needle with a short period p (such as "ab" repeated) first has the haystack sifted:
// an occurrence needs haystack[j] == haystack[j + p] at every j of its first m - p bytes, so
// only stretches where that holds for m - p offsets in a row, found a block at a time, are
// searched window by window. Near matches of such needles are what makes the windows slow.
class TwoWayMatcher {
 public:
  // The kind chooses the instructions that sift (kScalar and kMemchr: the portable
  // reference).
  // Without plain windows, the factorisation is computed at the first window compared (so
  // that tests reach the two-way windows on any haystack).
  explicit TwoWayMatcher(std::string_view needle, KernelKind kind = best_kernel_kind(),
                         bool plain_windows = true) noexcept;

  // Offset of the leftmost occurrence in the haystack, or kNoMatch.
  std::size_t find(const unsigned char* haystack, std::size_t length) noexcept;

  // Whether the critical factorisation has been computed (the plain windows ran out of budget).
  bool prepared() const noexcept { return prepared_; }

  // The plain windows' budget: this much plus twice the needle's length, each window compared
  // costing kPlainWindowCost plus the bytes it compares (measured: a window costs about what
  // comparing 16 bytes does; the factorisation about what 4 windows per needle byte do).
  static constexpr std::size_t kPlainBudget = 512;
  static constexpr std::size_t kPlainWindowCost = 16;
  static constexpr std::size_t kGramFrom = 32;
  static constexpr std::size_t kGramSlots = 4096;
  // The pair shifts are taken where, sampled on the haystack's start, they come to this many
  // times the byte shifts (measured: a pair step costs about 1.5 byte steps).
  static constexpr std::size_t kGramGain = 2;
  // Haystacks from this long on (at the matcher's first search) are worth the pair table
  // (measured: filling it costs about what two microseconds of searching do).
  static constexpr std::size_t kGramHaystack = 32768;
  // Shifts are kept in 16 bits: a longer needle shifts by at most this much.
  static constexpr std::size_t kShiftLimit = 65535;
  static std::uint16_t capped_shift(std::size_t shift) noexcept {
    return static_cast<std::uint16_t>(shift < kShiftLimit ? shift : kShiftLimit);
  }

 private:
  void prepare() noexcept;
  void prepare_grams() noexcept;
  bool pairs_pay(const unsigned char* haystack, std::size_t length) const noexcept;
  // Moves `window` on by the shifts of the byte (or pair) under its end until one is 0, with
  // the haystack fetched ahead; false once it passes the last window.
  template <bool kGrams>
  bool skip_windows(const unsigned char* haystack, std::size_t length,
                    std::size_t& window) const noexcept;
  bool skip_windows(const unsigned char* haystack, std::size_t length,
                    std::size_t& window) const noexcept {
    return grams_ ? skip_windows<true>(haystack, length, window)
                  : skip_windows<false>(haystack, length, window);
  }
  static std::size_t gram_slot(unsigned char first, unsigned char second) noexcept {
    return ((std::size_t{first} << 4) ^ second) & (kGramSlots - 1);
  }
  // The plain Horspool windows, within their budget; kGaveUp where it ran out.
  KernelScan scan_plain(const unsigned char* haystack, std::size_t length) noexcept;
  // The two-way windows; with a budget, kGaveUp once they move on too slowly.
  KernelScan scan_windows(const unsigned char* haystack, std::size_t length,
                          bool budgeted) const noexcept;
  std::size_t find_in_windows(const unsigned char* haystack, std::size_t length) const noexcept;
  std::size_t find_in_periodic_stretches(const unsigned char* haystack,
                                         std::size_t length) const noexcept;

  const unsigned char* needle_;
  std::size_t length_;
  std::size_t plain_left_;  // bytes the plain windows may still compare
  bool prepared_ = false;
  std::size_t split_ = 0;   // the critical position: the left part is needle[0, split_)
  std::size_t period_ = 1;  // the needle's period when periodic_, else the shift after a match
  bool periodic_ = false;
  bool sift_ = false;  // periodic_, period_ at most half the length, length_ - period_ >= 64
  Sifter sifter_;
  // Horspool shift by the byte under the window's end, 0 for the needle's last byte (whose
  // shift is the gap).
  std::array<std::uint16_t, 256> end_skip_;
  std::size_t gap_;
  // The bytes of the word at gap_word_ that are the right part's first gap bytes (0: none).
  std::size_t gap_word_ = 0;
  std::uint64_t gap_mask_ = 0;
  std::uint64_t gram_gap_mask_ = 0;  // the same for the pair's gap
  bool grams_ = false;               // the windows shift by pairs (kGramFrom)
  std::size_t gram_gap_ = 1;         // the least shift that lines the needle's last pair up
  bool shifts_chosen_ = false;
  std::array<std::uint16_t, kGramSlots> gram_skip_;
};

}  // namespace quoril::multipart
