// Substring search: the candidate kernels (scalar, memchr, SSE2, AVX2), their choice, and the
// two-way matcher they fall back on.
#include "multipart/search.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define QUORIL_SEARCH_X86 1
#endif

namespace quoril::multipart {

// Offsets sifted per step by the two-way matcher for periodic needles (one bit each), and the
// average shift below which its windows give way to the sifting (measured: a window step costs
// about as much as sifting 32 to 64 bytes).
constexpr std::size_t kSiftWord = 64;
constexpr std::size_t kWindowsMinShift = 32;
// How far ahead of its windows the two-way matcher fetches the haystack (measured: a third
// faster on 8 MiB where the windows move by whole needles, as against no fetching).
constexpr std::size_t kWindowsFetchAhead = 2048;

NeedlePlan NeedlePlan::make(std::string_view needle) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(needle.data());
  NeedlePlan plan{bytes, needle.size(), 0, needle.empty() ? 0 : needle.size() - 1};
  // Two equal probes say little (think of the dashes that open every delimiter), so the near
  // probe is the closest byte before the last one that differs from it.
  for (std::size_t k = plan.probe_last; k-- > 0;) {
    if (bytes[k] != bytes[plan.probe_last]) {
      plan.probe_near = k;
      break;
    }
  }
  return plan;
}

namespace {

constexpr KernelScan found(std::size_t position) noexcept {
  return {KernelScan::Status::kFound, position};
}
constexpr KernelScan absent() noexcept { return {KernelScan::Status::kAbsent, 0}; }
constexpr KernelScan gave_up(std::size_t position) noexcept {
  return {KernelScan::Status::kGaveUp, position};
}

inline std::uint64_t load64(const unsigned char* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline std::uint32_t load32(const unsigned char* at) noexcept {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether a[0, length) == b[0, length): words, the last one overlapping the one before, and
// no call for the short needles that candidates are mostly checked against.
inline bool equal_bytes(const unsigned char* a, const unsigned char* b,
                        std::size_t length) noexcept {
  if (length >= 8) {
    for (std::size_t i = 0; i + 8 < length; i += 8) {
      if (load64(a + i) != load64(b + i)) return false;
    }
    return load64(a + length - 8) == load64(b + length - 8);
  }
  if (length >= 4) {
    return load32(a) == load32(b) && load32(a + length - 4) == load32(b + length - 4);
  }
  // One to three bytes: these three offsets cover them all.
  return a[0] == b[0] && a[length / 2] == b[length / 2] && a[length - 1] == b[length - 1];
}

// The first offset in [from, to) where a and b differ, or `to`: a word at a time, so that the
// two-way matcher's long runs of matching bytes cost an eighth of a loop step per byte.
inline std::size_t first_mismatch(const unsigned char* a, const unsigned char* b, std::size_t from,
                                  std::size_t to) noexcept {
  std::size_t at = from;
  for (; at + 8 <= to; at += 8) {
    const std::uint64_t difference = load64(a + at) ^ load64(b + at);
    if (difference != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return at + static_cast<std::size_t>(__builtin_ctzll(difference)) / 8;
      } else {
        return at + static_cast<std::size_t>(__builtin_clzll(difference)) / 8;
      }
    }
  }
  while (at < to && a[at] == b[at]) ++at;
  return at;
}

// Compares the needle at candidate starts and keeps count of the bytes compared. A scan gives
// up once that count exceeds twice the distance scanned plus an allowance of a few needles:
// up to there the kernel's work stays linear in the distance, beyond it the input is hostile
// (many candidates that fail late) and the two-way matcher takes over.
class CandidateCheck {
  static constexpr std::size_t kChunk = 256;

 public:
  explicit CandidateCheck(const NeedlePlan& plan) noexcept
      : plan_(plan), allowance_(4 * plan.length + 64) {}

  bool matches(const unsigned char* at) noexcept {
    const std::size_t length = plan_.length;
    if (length <= kChunk) {
      spent_ += length;
      return equal_bytes(at, plan_.bytes, length);
    }
    // Long needles are compared in chunks, so that an early mismatch costs one chunk.
    for (std::size_t done = 0; done < length; done += kChunk) {
      const std::size_t size = std::min(kChunk, length - done);
      spent_ += size;
      if (std::memcmp(at + done, plan_.bytes + done, size) != 0) return false;
    }
    return true;
  }

  // Asked after a candidate at `start` (relative to the scan's beginning) failed.
  bool exhausted(std::size_t start) const noexcept { return spent_ > 2 * start + allowance_; }

 private:
  const NeedlePlan& plan_;
  std::size_t allowance_;
  std::size_t spent_ = 0;
};

// Verifies the candidates of one block, lowest bit (leftmost start) first. Returns true, with
// `result` set, when the scan ends in this block.
template <class Mask>
inline bool settle_block(Mask mask, std::size_t base, const unsigned char* haystack,
                         CandidateCheck& check, KernelScan& result) noexcept {
  while (mask != 0) {
    const std::size_t start = base + static_cast<std::size_t>(__builtin_ctzll(mask));
    mask &= mask - 1;
    if (check.matches(haystack + start)) {
      result = found(start);
      return true;
    }
    if (check.exhausted(start)) {
      result = gave_up(start + 1);
      return true;
    }
  }
  return false;
}

// The reference: tests the starts [from, last] one at a time.
KernelScan scan_scalar_from(const NeedlePlan& plan, const unsigned char* haystack, std::size_t from,
                            std::size_t last, CandidateCheck& check) noexcept {
  const unsigned char near = plan.bytes[plan.probe_near];
  const unsigned char tail = plan.bytes[plan.probe_last];
  for (std::size_t start = from; start <= last; ++start) {
    if (haystack[start + plan.probe_last] != tail || haystack[start + plan.probe_near] != near) {
      continue;
    }
    if (check.matches(haystack + start)) return found(start);
    if (check.exhausted(start)) return gave_up(start + 1);
  }
  return absent();
}

KernelScan scan_scalar(const NeedlePlan& plan, const unsigned char* haystack,
                       std::size_t length) noexcept {
  CandidateCheck check(plan);
  return scan_scalar_from(plan, haystack, 0, length - plan.length, check);
}

// The C library's memchr (vectorised on every common platform) finds the next near probe;
// the starts just after a hit are tested one by one, so that a near byte that is common in
// the haystack costs one call per stretch rather than one per start.
KernelScan scan_memchr(const NeedlePlan& plan, const unsigned char* haystack,
                       std::size_t length) noexcept {
  constexpr std::size_t kStretch = 32;
  CandidateCheck check(plan);
  const std::size_t last = length - plan.length;
  const unsigned char near = plan.bytes[plan.probe_near];
  const unsigned char* near_base = haystack + plan.probe_near;
  for (std::size_t from = 0; from <= last;) {
    const void* hit = std::memchr(near_base + from, near, last - from + 1);
    if (hit == nullptr) break;
    const auto start = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - near_base);
    const std::size_t stop = std::min(last, start + kStretch - 1);
    const KernelScan scan = scan_scalar_from(plan, haystack, start, stop, check);
    if (scan.status != KernelScan::Status::kAbsent) return scan;
    from = stop + 1;
  }
  return absent();
}

#if QUORIL_SEARCH_X86

inline unsigned sse2_block(const unsigned char* near_base, const unsigned char* tail_base,
                           std::size_t at, __m128i near, __m128i tail) noexcept {
  const __m128i a =
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near_base + at)), near);
  const __m128i b =
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail_base + at)), tail);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(a, b)));
}

// Tests the starts [from, last] 16 at a time. When they do not fill whole blocks, the last
// block overlaps the one before it, with the starts already tested masked off; fewer than 16
// starts in all go to the scalar loop.
KernelScan scan_sse2_from(const NeedlePlan& plan, const unsigned char* haystack, std::size_t from,
                          std::size_t last, CandidateCheck& check) noexcept {
  const __m128i near = _mm_set1_epi8(static_cast<char>(plan.bytes[plan.probe_near]));
  const __m128i tail = _mm_set1_epi8(static_cast<char>(plan.bytes[plan.probe_last]));
  const unsigned char* near_base = haystack + plan.probe_near;
  const unsigned char* tail_base = haystack + plan.probe_last;
  KernelScan result = absent();
  std::size_t start = from;
  for (; start + 16 <= last + 1; start += 16) {
    const unsigned mask = sse2_block(near_base, tail_base, start, near, tail);
    if (mask != 0 && settle_block(mask, start, haystack, check, result)) return result;
  }
  if (start > last) return absent();
  if (last + 1 < 16) return scan_scalar_from(plan, haystack, start, last, check);
  const std::size_t at = last + 1 - 16;
  const unsigned mask = sse2_block(near_base, tail_base, at, near, tail) & (~0u << (start - at));
  if (mask != 0 && settle_block(mask, at, haystack, check, result)) return result;
  return absent();
}

KernelScan scan_sse2(const NeedlePlan& plan, const unsigned char* haystack,
                     std::size_t length) noexcept {
  CandidateCheck check(plan);
  return scan_sse2_from(plan, haystack, 0, length - plan.length, check);
}

// Haystacks from this size on are assumed to come from memory rather than cache, and are
// read with prefetches this far ahead (measured: about a third more throughput from memory,
// a few percent less from cache).
constexpr std::size_t kFetchAheadFrom = std::size_t{1} << 20;
constexpr std::size_t kFetchAheadDistance = 1024;

// Written out without helpers or lambdas: those would not inherit the target attribute.
__attribute__((target("avx2"))) KernelScan scan_avx2(const NeedlePlan& plan,
                                                     const unsigned char* haystack,
                                                     std::size_t length) noexcept {
  CandidateCheck check(plan);
  const std::size_t last = length - plan.length;
  const __m256i near = _mm256_set1_epi8(static_cast<char>(plan.bytes[plan.probe_near]));
  const __m256i tail = _mm256_set1_epi8(static_cast<char>(plan.bytes[plan.probe_last]));
  const unsigned char* near_base = haystack + plan.probe_near;
  const unsigned char* tail_base = haystack + plan.probe_last;
  // Beyond the caches the scan waits on memory; fetching ahead helps there and only there.
  const bool fetch_ahead = length >= kFetchAheadFrom;
  KernelScan result = absent();
  std::size_t start = 0;
  for (; start + 64 <= last + 1; start += 64) {
    if (fetch_ahead) {
      _mm_prefetch(reinterpret_cast<const char*>(tail_base + start) + kFetchAheadDistance,
                   _MM_HINT_T0);
    }
    const __m256i a0 = _mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(near_base + start)), near);
    const __m256i b0 = _mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail_base + start)), tail);
    const __m256i a1 = _mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(near_base + start + 32)), near);
    const __m256i b1 = _mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail_base + start + 32)), tail);
    const __m256i m0 = _mm256_and_si256(a0, b0);
    const __m256i m1 = _mm256_and_si256(a1, b1);
    const __m256i any = _mm256_or_si256(m0, m1);
    if (_mm256_testz_si256(any, any)) continue;
    const std::uint64_t mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(m0)) |
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m1))) << 32);
    if (settle_block(mask, start, haystack, check, result)) return result;
  }
  if (start + 32 <= last + 1) {
    const __m256i a = _mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(near_base + start)), near);
    const __m256i b = _mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail_base + start)), tail);
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(a, b)));
    if (mask != 0 && settle_block(mask, start, haystack, check, result)) return result;
    start += 32;
  }
  if (start > last) return absent();
  if (last + 1 < 32) return scan_sse2_from(plan, haystack, start, last, check);
  // The rest overlaps the block before it; the starts already tested are masked off.
  const std::size_t at = last + 1 - 32;
  const __m256i a =
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(near_base + at)), near);
  const __m256i b =
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail_base + at)), tail);
  const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(a, b))) &
                    (~std::uint32_t{0} << (start - at));
  if (mask != 0 && settle_block(mask, at, haystack, check, result)) return result;
  return absent();
}

bool processor_has_avx2() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

#endif  // QUORIL_SEARCH_X86

// The two-way matcher's sifters (see Sifter).

// Eight offsets at a time in a machine word: a zero byte in a ^ b is an equal pair.
void sift_portable(const unsigned char* at, std::size_t distance, std::size_t words,
                   std::uint64_t* out) noexcept {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  for (std::size_t k = 0; k < words; ++k) {
    std::uint64_t bits = 0;
    for (std::size_t e = 0; e < 8; ++e) {
      const unsigned char* block = at + 64 * k + 8 * e;
      const std::uint64_t x = load64(block) ^ load64(block + distance);
      // High bit of each byte: set when the byte is non-zero.
      const std::uint64_t unequal = (((x & kLow7) + kLow7) | x) & ~kLow7;
      std::uint64_t equal = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t byte = std::endian::native == std::endian::little ? i : 7 - i;
        equal |= ((~unequal >> (8 * byte + 7)) & 1) << i;
      }
      bits |= equal << (8 * e);
    }
    out[k] = bits;
  }
}

#if QUORIL_SEARCH_X86
void sift_sse2(const unsigned char* at, std::size_t distance, std::size_t words,
               std::uint64_t* out) noexcept {
  for (std::size_t k = 0; k < words; ++k) {
    std::uint64_t bits = 0;
    for (std::size_t e = 0; e < 4; ++e) {
      const unsigned char* block = at + 64 * k + 16 * e;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + distance));
      const auto equal = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
      bits |= static_cast<std::uint64_t>(equal) << (16 * e);
    }
    out[k] = bits;
  }
}

__attribute__((target("avx2"))) void sift_avx2(const unsigned char* at, std::size_t distance,
                                               std::size_t words, std::uint64_t* out) noexcept {
  for (std::size_t k = 0; k < words; ++k) {
    const unsigned char* block = at + 64 * k;
    _mm_prefetch(reinterpret_cast<const char*>(block + distance) + kFetchAheadDistance,
                 _MM_HINT_T0);
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + distance));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 + distance));
    out[k] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, b0))) |
             (static_cast<std::uint64_t>(
                  static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, b1))))
              << 32);
  }
}
#endif

Sifter sifter_for(KernelKind kind) noexcept {
#if QUORIL_SEARCH_X86
  if (kind == KernelKind::kAvx2 && processor_has_avx2()) return &sift_avx2;
  if (kind == KernelKind::kSse2 || kind == KernelKind::kAvx2) return &sift_sse2;
#endif
  (void)kind;
  return &sift_portable;
}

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

TwoWayMatcher::TwoWayMatcher(std::string_view needle, KernelKind kind) noexcept
    : needle_(reinterpret_cast<const unsigned char*>(needle.data())),
      length_(needle.size()),
      sifter_(sifter_for(kind)) {
  // The later of the two maximal suffixes gives a critical factorisation of the needle.
  const MaximalSuffix forward = maximal_suffix<false>(needle_, length_);
  const MaximalSuffix reversed = maximal_suffix<true>(needle_, length_);
  const MaximalSuffix& critical = forward.start >= reversed.start ? forward : reversed;
  split_ = critical.start;
  period_ = critical.period;
  // The needle has that period as a whole when its left part recurs one period on.
  periodic_ = split_ + period_ <= length_ && std::memcmp(needle_, needle_ + period_, split_) == 0;
  if (!periodic_) period_ = std::max(split_, length_ - split_) + 1;
  // skip_[c]: distance from the last offset before the final one that holds c to the final
  // offset, or the whole length when c occurs only there or nowhere.
  skip_.fill(length_);
  for (std::size_t k = 0; k + 1 < length_; ++k) skip_[needle_[k]] = length_ - 1 - k;
  // The sifting relies on the period holding for the whole needle, which is checked here
  // rather than inferred; a period of at most half the length keeps the stretches' overlaps
  // (one period each) within the haystack's length in all.
  sift_ = periodic_ && 2 * period_ <= length_ && length_ - period_ >= kSiftWord &&
          std::memcmp(needle_, needle_ + period_, length_ - period_) == 0;
}

std::size_t TwoWayMatcher::find(const unsigned char* haystack, std::size_t length) const noexcept {
  if (length_ == 0) return 0;
  if (length < length_) return kNoMatch;
  // Where the windows move on quickly (long Horspool shifts), they read fewer bytes than the
  // sifting would; a needle that can be sifted goes on with the sifting once they do not.
  const KernelScan scan = scan_windows(haystack, length, sift_);
  switch (scan.status) {
    case KernelScan::Status::kFound:
      return scan.position;
    case KernelScan::Status::kAbsent:
      return kNoMatch;
    case KernelScan::Status::kGaveUp:
      break;
  }
  const std::size_t rest =
      find_in_periodic_stretches(haystack + scan.position, length - scan.position);
  return rest == kNoMatch ? kNoMatch : scan.position + rest;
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
          std::min(limit, base + static_cast<std::size_t>(__builtin_ctzll(unsteady)));
      if (first - stretch >= needed) {
        const std::size_t found = find_in_windows(haystack + stretch, first + p - stretch);
        if (found != kNoMatch) return stretch + found;
      }
      stretch =
          std::min(limit, base + kSiftWord - static_cast<std::size_t>(__builtin_clzll(unsteady)));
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
      for (unsigned char seen; (seen = haystack[window + m - 1]) != final_byte;) {
        window += skip_[seen];
        // Each byte read here decides where the next one is: fetched ahead, the bytes of a
        // haystack beyond the first-level cache are there when the shifts reach them.
        __builtin_prefetch(haystack + window + kWindowsFetchAhead);
        if (window > last) return absent();
        ++steps;
      }
    }
    if (budgeted && ++steps * kWindowsMinShift > window + allowance) return gave_up(window);
    const unsigned char* y = haystack + window;
    const std::size_t right = first_mismatch(x, y, std::max(split_, known), m);
    if (right < m) {
      window += right - split_ + 1;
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
      window += std::max(skip_[seen], std::max(split_, known) - split_ + 1);
      known = 0;
    }
  }
  return absent();
}

Kernel kernel_for(KernelKind kind) noexcept {
  switch (kind) {
    case KernelKind::kScalar:
      return &scan_scalar;
    case KernelKind::kMemchr:
      return &scan_memchr;
#if QUORIL_SEARCH_X86
    case KernelKind::kSse2:
      return &scan_sse2;
    case KernelKind::kAvx2:
      return processor_has_avx2() ? &scan_avx2 : nullptr;
#else
    case KernelKind::kSse2:
    case KernelKind::kAvx2:
      return nullptr;
#endif
  }
  return nullptr;
}

KernelKind best_kernel_kind() noexcept {
#if QUORIL_SEARCH_X86
  return processor_has_avx2() ? KernelKind::kAvx2 : KernelKind::kSse2;
#else
  return KernelKind::kMemchr;
#endif
}

Searcher::Searcher(std::string_view needle, KernelKind kind) noexcept
    : plan_(NeedlePlan::make(needle)), kernel_(kernel_for(kind)), kind_(kind) {
  if (kernel_ == nullptr) kernel_ = &scan_scalar;
}

std::size_t Searcher::find(std::string_view haystack) const noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(haystack.data());
  if (plan_.length == 0) return 0;
  if (haystack.size() < plan_.length) return kNoMatch;
  const KernelScan scan = kernel_(plan_, bytes, haystack.size());
  switch (scan.status) {
    case KernelScan::Status::kFound:
      return scan.position;
    case KernelScan::Status::kAbsent:
      return kNoMatch;
    case KernelScan::Status::kGaveUp:
      break;
  }
  if (!fallback_) {
    fallback_.emplace(std::string_view(reinterpret_cast<const char*>(plan_.bytes), plan_.length),
                      kind_);
  }
  const std::size_t rest = fallback_->find(bytes + scan.position, haystack.size() - scan.position);
  return rest == kNoMatch ? kNoMatch : scan.position + rest;
}

}  // namespace quoril::multipart
