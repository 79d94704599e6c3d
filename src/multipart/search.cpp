// Substring search: the candidate kernels (scalar and memchr, and one block kernel compiled per
// instruction set), their choice, and the two-way matcher they fall back on.
#include "multipart/search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "cpu_features.hpp"
#include "debug_check.hpp"
#include "simd/simd.hpp"

// A hint that the bytes at an address will be read soon; nothing where it cannot be given.
#if defined(__GNUC__) || defined(__clang__)
#define QUORIL_PREFETCH(address) __builtin_prefetch(address)
#elif defined(QUORIL_SIMD_X86_64)
#define QUORIL_PREFETCH(address) _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T0)
#else
#define QUORIL_PREFETCH(address) ((void)(address))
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
// Choosing new probes reads this many haystack bytes ahead, looks for periods up to
// kProbePeriods in them, and tries this many partners for the rarest byte.
constexpr std::size_t kProbeWindow = 256;
constexpr std::size_t kProbePeriods = kProbeWindow / 2;
constexpr std::size_t kProbePairsTried = 4;
// A needle of at most this many byte values has them counted one value at a time.
constexpr std::size_t kFewValues = 8;
// A pair of probes that passes more than one start in this many gets two more probes, chosen
// among this many offsets of the needle.
constexpr std::size_t kWideFrom = 32;
constexpr std::size_t kWideOffsets = 24;
// The starts a scan lists per kernel call: first this many, doubling up to the last.
constexpr std::size_t kFirstReach = 256;
constexpr std::size_t kLastReach = std::size_t{1} << 30;

NeedlePlan NeedlePlan::make(std::string_view needle) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(needle.data());
  const std::size_t last = needle.empty() ? 0 : needle.size() - 1;
  NeedlePlan plan{bytes, needle.size(), {0, last, last, last}, 2};
  // Two equal probes say little (think of the dashes that open every delimiter), so the first
  // probe is the closest byte before the last one that differs from it.
  for (std::size_t k = last; k-- > 0;) {
    if (bytes[k] != bytes[last]) {
      plan.probe[0] = k;
      break;
    }
  }
  return plan;
}

namespace {

using bytes::equal_bytes;
using bytes::first_mismatch;
using bytes::load64;

constexpr KernelScan found(std::size_t position) noexcept {
  return {KernelScan::Status::kFound, position};
}
constexpr KernelScan absent() noexcept { return {KernelScan::Status::kAbsent, 0}; }
constexpr KernelScan gave_up(std::size_t position) noexcept {
  return {KernelScan::Status::kGaveUp, position};
}

}  // namespace

namespace {

// Appends the starts of a block's set bits (base + bit), lowest first.
template <class Mask>
inline std::size_t list_block(Mask mask, std::size_t base, std::size_t* out,
                              std::size_t count) noexcept {
  while (mask != 0) {
    out[count++] = base + static_cast<std::size_t>(std::countr_zero(mask));
    mask &= mask - 1;
  }
  return count;
}

// Whether the start has the needle's bytes at the first N probe offsets.
template <std::size_t N>
inline bool passes_probes(const NeedlePlan& plan, const unsigned char* at) noexcept {
  bool passes = true;
  for (std::size_t i = 0; i < N; ++i) passes &= at[plan.probe[i]] == plan.bytes[plan.probe[i]];
  return passes;
}

// The reference: tests the starts [from, to) one at a time.
template <std::size_t N>
CandidateRun list_scalar(const NeedlePlan& plan, const unsigned char* haystack, std::size_t from,
                         std::size_t to, std::size_t* out) noexcept {
  std::size_t count = 0;
  std::size_t start = from;
  for (; start < to && count < kCandidateRoom; ++start) {
    if (passes_probes<N>(plan, haystack + start)) out[count++] = start;
  }
  return {count, start};
}

// The C library's memchr (vectorised on every common platform) finds the next first probe;
// the starts just after a hit are tested one by one, so that a probe byte that is common in
// the haystack costs one call per stretch rather than one per start.
template <std::size_t N>
CandidateRun list_memchr(const NeedlePlan& plan, const unsigned char* haystack, std::size_t from,
                         std::size_t to, std::size_t* out) noexcept {
  constexpr std::size_t kStretch = 32;
  const unsigned char first = plan.bytes[plan.probe[0]];
  const unsigned char* first_base = haystack + plan.probe[0];
  std::size_t count = 0;
  std::size_t start = from;
  while (start < to && count + kStretch <= kCandidateRoom) {
    const void* hit = std::memchr(first_base + start, first, to - start);
    if (hit == nullptr) return {count, to};
    start = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - first_base);
    const std::size_t stop = std::min(to, start + kStretch);
    for (; start < stop; ++start) {
      if (passes_probes<N>(plan, haystack + start)) out[count++] = start;
    }
  }
  return {count, start};
}

// Haystacks from this size on are assumed to come from memory rather than cache, and are
// read with prefetches this far ahead (measured: about a third more throughput from memory,
// a few percent less from cache).
constexpr std::size_t kFetchAheadFrom = std::size_t{1} << 20;
constexpr std::size_t kFetchAheadDistance = 1024;

// The block kernels test this many starts per step of their main loop: whole blocks of any
// width, whose masks fill one 64-bit word.
constexpr std::size_t kStepStarts = 64;

// The lanes of the Block::kBytes starts from `at` that pass the first N probes.
template <std::size_t N, class Block>
inline typename Block::Lanes passing_lanes(const unsigned char* const* bases, const Block* wanted,
                                           std::size_t at) noexcept {
  auto lanes = Block::load(bases[0] + at) == wanted[0];
  for (std::size_t i = 1; i < N; ++i) lanes = lanes & (Block::load(bases[i] + at) == wanted[i]);
  return lanes;
}

// The lanes of one step's blocks of starts (one Lanes per block, the block of start + U * kBytes
// at U), and what they give together: whether any lane is set, and the step's mask (bit i for
// start + i). Spelled out per block rather than looped, so that the blocks stay in registers
// whatever the compiler's unrolling.
template <std::size_t N, class Block, std::size_t... U>
inline std::array<typename Block::Lanes, sizeof...(U)> step_lanes(
    const unsigned char* const* bases, const Block* wanted, std::size_t start,
    std::index_sequence<U...>) noexcept {
  return {passing_lanes<N>(bases, wanted, start + U * Block::kBytes)...};
}

template <class Lanes, std::size_t... U>
inline bool any_lane(const std::array<Lanes, sizeof...(U)>& lanes,
                     std::index_sequence<U...>) noexcept {
  return (lanes[U] | ...).any();
}

template <std::size_t kBytes, class Lanes, std::size_t... U>
inline std::uint64_t step_mask(const std::array<Lanes, sizeof...(U)>& lanes,
                               std::index_sequence<U...>) noexcept {
  return ((static_cast<std::uint64_t>(lanes[U].bits()) << (U * kBytes)) | ...);
}

// The candidate kernel, for any block type (src/simd/). Tests the starts [from, to) 64 at a
// time; then a block at a time, the last block overlapping the one before it, with the starts
// already tested masked off. When even that block would begin before the haystack, the next
// smaller block type takes the rest, and below the smallest the scalar reference.
template <std::size_t N, class Block, class... Smaller>
CandidateRun list_blocks(const NeedlePlan& plan, const unsigned char* haystack, std::size_t from,
                         std::size_t to, std::size_t* out) noexcept {
  constexpr std::size_t kBytes = Block::kBytes;
  constexpr std::size_t kPerStep = kStepStarts / kBytes;
  static_assert(kPerStep * kBytes == kStepStarts);
  const unsigned char* bases[N];
  Block wanted[N];
  for (std::size_t i = 0; i < N; ++i) {
    bases[i] = haystack + plan.probe[i];
    wanted[i] = Block::splat(plan.bytes[plan.probe[i]]);
  }
  // Beyond the caches the scan waits on memory; fetching ahead helps there and only there.
  const bool fetch_ahead = to - from >= kFetchAheadFrom;
  std::size_t count = 0;
  std::size_t start = from;
  for (; start + kStepStarts <= to; start += kStepStarts) {
    if (fetch_ahead) QUORIL_PREFETCH(bases[N - 1] + start + kFetchAheadDistance);
    constexpr auto kBlocks = std::make_index_sequence<kPerStep>();
    const auto lanes = step_lanes<N>(bases, wanted, start, kBlocks);
    if (!any_lane(lanes, kBlocks)) continue;
    std::uint64_t mask = step_mask<kBytes>(lanes, kBlocks);
    // The first candidate is written without a further branch: where candidates come every
    // block or two, as delimiters do in a form of small fields, a loop over them would often
    // end the wrong way.
    out[count] = start + static_cast<std::size_t>(std::countr_zero(mask));
    ++count;
    mask &= mask - 1;
    if (mask != 0) [[unlikely]]
      count = list_block(mask, start, out, count);
    // The room is checked only here, where it shrinks; fewer than kStepStarts starts are left
    // for the rest below.
    if (count + kStepStarts > kCandidateRoom) return {count, start + kStepStarts};
  }
  if (start >= to) return {count, start};
  if (to < kBytes) {
    CandidateRun rest;
    if constexpr (sizeof...(Smaller) == 0) {
      rest = list_scalar<N>(plan, haystack, start, to, out + count);
    } else {
      rest = list_blocks<N, Smaller...>(plan, haystack, start, to, out + count);
    }
    return {count + rest.count, rest.next};
  }
  using Mask = typename Block::Mask;
  while (start < to) {
    const std::size_t at = start + kBytes <= to ? start : to - kBytes;
    const Mask mask =
        passing_lanes<N>(bases, wanted, at).bits() & static_cast<Mask>(~Mask{0} << (start - at));
    count = list_block(mask, at, out, count);
    start = at + kBytes;
  }
  return {count, to};
}

// The kernels' entry points, one per instruction set (see simd/simd.hpp).
template <std::size_t N>
QUORIL_SIMD_FLATTEN CandidateRun list_portable_blocks(const NeedlePlan& plan,
                                                      const unsigned char* haystack,
                                                      std::size_t from, std::size_t to,
                                                      std::size_t* out) noexcept {
  return list_blocks<N, simd::portable::Block>(plan, haystack, from, to, out);
}

#if defined(QUORIL_SIMD_X86_64)
template <std::size_t N>
QUORIL_SIMD_FLATTEN CandidateRun list_sse2(const NeedlePlan& plan, const unsigned char* haystack,
                                           std::size_t from, std::size_t to,
                                           std::size_t* out) noexcept {
  return list_blocks<N, simd::sse2::Block>(plan, haystack, from, to, out);
}

template <std::size_t N>
QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX2_TARGET) CandidateRun
    list_avx2(const NeedlePlan& plan, const unsigned char* haystack, std::size_t from,
              std::size_t to, std::size_t* out) noexcept {
  return list_blocks<N, simd::avx2::Block, simd::sse2::Block>(plan, haystack, from, to, out);
}

template <std::size_t N>
QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) CandidateRun
    list_avx512(const NeedlePlan& plan, const unsigned char* haystack, std::size_t from,
                std::size_t to, std::size_t* out) noexcept {
  return list_blocks<N, simd::avx512::Block, simd::avx2::Block, simd::sse2::Block>(plan, haystack,
                                                                                   from, to, out);
}
#endif

#if defined(QUORIL_SIMD_NEON)
template <std::size_t N>
QUORIL_SIMD_FLATTEN CandidateRun list_neon(const NeedlePlan& plan, const unsigned char* haystack,
                                           std::size_t from, std::size_t to,
                                           std::size_t* out) noexcept {
  return list_blocks<N, simd::neon::Block>(plan, haystack, from, to, out);
}
#endif

// The two-way matcher's sifters (see Sifter).

// The reference: eight offsets at a time in a machine word, a zero byte in a ^ b being an
// equal pair.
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

// The mask of one word's offsets: bit i set when word[i] == word[i + distance].
template <class Block, std::size_t... U>
inline std::uint64_t sift_word(const unsigned char* word, std::size_t distance,
                               std::index_sequence<U...>) noexcept {
  constexpr std::size_t kBytes = Block::kBytes;
  return ((static_cast<std::uint64_t>(
               (Block::load(word + U * kBytes) == Block::load(word + U * kBytes + distance)).bits())
           << (U * kBytes)) |
          ...);
}

// The sifter for any block type: the blocks of a word's offsets against those `distance` on.
template <class Block>
void sift_blocks(const unsigned char* at, std::size_t distance, std::size_t words,
                 std::uint64_t* out) noexcept {
  constexpr std::size_t kPerWord = kSiftWord / Block::kBytes;
  static_assert(kPerWord * Block::kBytes == kSiftWord);
  for (std::size_t k = 0; k < words; ++k) {
    const unsigned char* word = at + kSiftWord * k;
    QUORIL_PREFETCH(word + distance + kFetchAheadDistance);
    out[k] = sift_word<Block>(word, distance, std::make_index_sequence<kPerWord>());
  }
}

QUORIL_SIMD_FLATTEN void sift_portable_blocks(const unsigned char* at, std::size_t distance,
                                              std::size_t words, std::uint64_t* out) noexcept {
  sift_blocks<simd::portable::Block>(at, distance, words, out);
}

#if defined(QUORIL_SIMD_X86_64)
QUORIL_SIMD_FLATTEN void sift_sse2(const unsigned char* at, std::size_t distance, std::size_t words,
                                   std::uint64_t* out) noexcept {
  sift_blocks<simd::sse2::Block>(at, distance, words, out);
}

QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX2_TARGET) void sift_avx2(
    const unsigned char* at, std::size_t distance, std::size_t words, std::uint64_t* out) noexcept {
  sift_blocks<simd::avx2::Block>(at, distance, words, out);
}

QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) void sift_avx512(
    const unsigned char* at, std::size_t distance, std::size_t words, std::uint64_t* out) noexcept {
  sift_blocks<simd::avx512::Block>(at, distance, words, out);
}
#endif

#if defined(QUORIL_SIMD_NEON)
QUORIL_SIMD_FLATTEN void sift_neon(const unsigned char* at, std::size_t distance, std::size_t words,
                                   std::uint64_t* out) noexcept {
  sift_blocks<simd::neon::Block>(at, distance, words, out);
}
#endif

// Whether this build and this processor run the kernels of a kind.
bool kind_available(KernelKind kind) noexcept {
  switch (kind) {
    case KernelKind::kScalar:
    case KernelKind::kMemchr:
    case KernelKind::kPortableBlocks:
      return true;
    case KernelKind::kSse2:
      return isa_available(Isa::kSse2);
    case KernelKind::kAvx2:
      return isa_available(Isa::kAvx2);
    case KernelKind::kAvx512:
      return isa_available(Isa::kAvx512);
    case KernelKind::kNeon:
      return isa_available(Isa::kNeon);
  }
  return false;
}

// The sifter of a kind; the scalar kinds, and a kind this processor cannot run, sift with the
// portable reference.
Sifter sifter_for(KernelKind kind) noexcept {
  if (!kind_available(kind)) return &sift_portable;
  switch (kind) {
    case KernelKind::kPortableBlocks:
      return &sift_portable_blocks;
#if defined(QUORIL_SIMD_X86_64)
    case KernelKind::kSse2:
      return &sift_sse2;
    case KernelKind::kAvx2:
      return &sift_avx2;
    case KernelKind::kAvx512:
      return &sift_avx512;
#endif
#if defined(QUORIL_SIMD_NEON)
    case KernelKind::kNeon:
      return &sift_neon;
#endif
    default:
      return &sift_portable;
  }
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
  gap_ = length_ == 0 ? 1 : skip_[needle_[length_ - 1]];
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
      for (unsigned char seen; (seen = haystack[window + m - 1]) != final_byte;) {
        window += skip_[seen];
        // Each byte read here decides where the next one is: fetched ahead, the bytes of a
        // haystack beyond the first-level cache are there when the shifts reach them.
        QUORIL_PREFETCH(haystack + window + kWindowsFetchAhead);
        if (window > last) return absent();
        ++steps;
      }
    }
    if (budgeted && ++steps * kWindowsMinShift > window + allowance) return gave_up(window);
    const unsigned char* y = haystack + window;
    const std::size_t right = first_mismatch(x, y, std::max(split_, known), m);
    if (right < m) {
      // The window's last byte is the needle's here, so the gap's shift is safe too; either
      // shift takes the next right-part scan past this one's mismatch.
      window += std::max(right - split_ + 1, gap_);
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

Kernel kernel_for(KernelKind kind, std::size_t probes) noexcept {
  if (!kind_available(kind)) return nullptr;
  const bool wide = probes > 2;
  switch (kind) {
    case KernelKind::kScalar:
      return wide ? &list_scalar<4> : &list_scalar<2>;
    case KernelKind::kMemchr:
      return wide ? &list_memchr<4> : &list_memchr<2>;
    case KernelKind::kPortableBlocks:
      return wide ? &list_portable_blocks<4> : &list_portable_blocks<2>;
#if defined(QUORIL_SIMD_X86_64)
    case KernelKind::kSse2:
      return wide ? &list_sse2<4> : &list_sse2<2>;
    case KernelKind::kAvx2:
      return wide ? &list_avx2<4> : &list_avx2<2>;
    case KernelKind::kAvx512:
      return wide ? &list_avx512<4> : &list_avx512<2>;
#endif
#if defined(QUORIL_SIMD_NEON)
    case KernelKind::kNeon:
      return wide ? &list_neon<4> : &list_neon<2>;
#endif
    default:
      return nullptr;
  }
}

KernelKind best_kernel_kind() noexcept {
  if (kind_available(KernelKind::kAvx512)) return KernelKind::kAvx512;
  if (kind_available(KernelKind::kAvx2)) return KernelKind::kAvx2;
  if (kind_available(KernelKind::kSse2)) return KernelKind::kSse2;
  if (kind_available(KernelKind::kNeon)) return KernelKind::kNeon;
  return KernelKind::kMemchr;
}

Searcher::Searcher(std::string_view needle, KernelKind kind) noexcept
    : plan_(NeedlePlan::make(needle)),
      kernel_(kernel_for(kind, 2)),
      wide_kernel_(kernel_for(kind, 4)),
      kind_(kind) {
  if (kernel_ == nullptr) {
    kernel_ = &list_scalar<2>;
    wide_kernel_ = &list_scalar<4>;
  }
}

const TwoWayMatcher& Searcher::fallback() const noexcept {
  if (!fallback_) {
    fallback_.emplace(std::string_view(reinterpret_cast<const char*>(plan_.bytes), plan_.length),
                      kind_);
  }
  return *fallback_;
}

std::size_t Searcher::find(std::string_view haystack) const noexcept {
  return Scan(*this, haystack).next();
}

Searcher::Scan::Scan(const Searcher& searcher, std::string_view haystack) noexcept
    : searcher_(searcher),
      haystack_(reinterpret_cast<const unsigned char*>(haystack.data())),
      length_(haystack.size()),
      reach_(kFirstReach),
      plan_(searcher.plan_),
      check_(searcher.plan_.length) {}

// A listed candidate failed: the budget decides whether the scan goes on with these probes,
// with others, or with the two-way matcher.
bool Searcher::Scan::failed(std::size_t start) noexcept {
  if (!check_.failed_at(start - origin_)) return false;
  taken_ = listed_ = 0;
  tested_ = resume_ = start + 1;
  // Two changes of probes are free; a later one only once the probes in use have carried the
  // scan far beyond the cost of choosing them, so that all changes together stay linear.
  const bool paid = start - origin_ >= 16 * plan_.length + 4 * kProbeWindow;
  if (probe_changes_ < 2 || paid) {
    choose_probes(resume_, start);
  } else {
    two_way_ = true;
  }
  return true;
}

std::size_t Searcher::Scan::after_failure(std::size_t start) noexcept {
  failed(start);
  return after_listed();
}

// The general case: candidates still listed, the kernel listing the next ones, the two-way
// matcher, or the end.
std::size_t Searcher::Scan::after_listed() noexcept {
  const std::size_t m = plan_.length;
  if (m == 0) {
    // An empty needle occurs at the start; the scan then ends.
    if (finished_) return kNoMatch;
    finished_ = true;
    return 0;
  }
  if (finished_ || length_ < m) {
    finished_ = true;
    return kNoMatch;
  }
  const std::size_t end = length_ - m + 1;  // one past the last start
  while (true) {
    if (two_way_) {
      if (resume_ >= end) break;
      const std::size_t found = searcher_.fallback().find(haystack_ + resume_, length_ - resume_);
      if (found == kNoMatch) break;
      resume_ += found + m;
      return resume_ - m;
    }
    while (taken_ < listed_) {
      const std::size_t start = candidates_[taken_++];
      if (start < resume_) continue;  // inside an occurrence already found
      if (check_.matches(plan_, haystack_ + start)) {
        resume_ = start + m;
        return start;
      }
      if (failed(start)) break;
    }
    if (two_way_ || taken_ < listed_) continue;
    const std::size_t from = std::max(tested_, resume_);
    if (from >= end) break;
    const std::size_t to = end - from > reach_ ? from + reach_ : end;
    reach_ = std::min(2 * reach_, kLastReach);
    const Kernel kernel = plan_.probes > 2 ? searcher_.wide_kernel_ : searcher_.kernel_;
    const CandidateRun run = kernel(plan_, haystack_, from, to, candidates_.data());
    listed_ = run.count;
    taken_ = 0;
    tested_ = run.next;
  }
  finished_ = true;
  return kNoMatch;
}

namespace {

// The starts s < kWideStarts of a stretch at which one offset k shows the needle's byte, one
// bit each; a set of probes passes where all its masks do.
constexpr std::size_t kWideStarts = 128;
struct StartMask {
  std::uint64_t words[kWideStarts / 64];
};

// The starts below `starts` (at most kWideStarts) at which offset k shows the needle's byte.
StartMask start_mask(const unsigned char* window, std::size_t starts, const unsigned char* needle,
                     std::size_t k) noexcept {
  using Block = simd::BaselineBlock;
  static_assert(64 % Block::kBytes == 0);
  StartMask mask{};
  std::size_t s = 0;
  const Block wanted = Block::splat(needle[k]);
  for (; s + Block::kBytes <= starts; s += Block::kBytes) {
    const auto equal = (Block::load(window + s + k) == wanted).bits();
    mask.words[s / 64] |= static_cast<std::uint64_t>(equal) << (s % 64);
  }
  for (; s < starts; ++s) {
    mask.words[s / 64] |= static_cast<std::uint64_t>(window[s + k] == needle[k]) << (s % 64);
  }
  return mask;
}

// Where byte values show in the stretch ahead (at most kProbeWindow bytes), one bit per offset,
// each value's bits made on first use: the start mask of offset k is then the bits of the
// needle's byte there, from offset k on. For a needle of at most kFewValues byte values, whose
// few bitmaps serve every offset that the probes are chosen among.
class StretchBits {
 public:
  StretchBits(const unsigned char* window, std::size_t size) noexcept
      : window_(window), size_(size) {
    slot_.fill(0);
  }

  // The starts below `starts` (at most kWideStarts) at which offset k shows `value`; the
  // stretch must hold k + starts bytes.
  StartMask starts_at(unsigned char value, std::size_t k, std::size_t starts) noexcept {
    const std::uint64_t* bits = bits_of(value);
    StartMask mask{};
    for (std::size_t w = 0; w < std::size(mask.words) && 64 * w < starts; ++w) {
      const std::size_t from = k + 64 * w;
      const std::size_t shift = from % 64;
      std::uint64_t word = bits[from / 64] >> shift;
      if (shift != 0) word |= bits[from / 64 + 1] << (64 - shift);
      const std::size_t below = starts - 64 * w;
      if (below < 64) word &= (std::uint64_t{1} << below) - 1;
      mask.words[w] = word;
    }
    return mask;
  }

 private:
  // A stretch's bits and a word of zeros, which a mask that ends at the stretch's end reads.
  static constexpr std::size_t kWords = kProbeWindow / 64 + 1;

  // At most kFewValues different values are asked for.
  const std::uint64_t* bits_of(unsigned char value) noexcept {
    if (slot_[value] != 0) return bits_[slot_[value] - 1].data();
    QUORIL_DEBUG_CHECK(made_ < kFewValues);
    std::uint64_t* bits = bits_[made_].data();
    slot_[value] = static_cast<std::uint16_t>(++made_);
    std::fill(bits, bits + kWords, std::uint64_t{0});
    using Block = simd::BaselineBlock;
    static_assert(64 % Block::kBytes == 0);
    const Block wanted = Block::splat(value);
    std::size_t p = 0;
    for (; p + Block::kBytes <= size_; p += Block::kBytes) {
      const auto equal = (Block::load(window_ + p) == wanted).bits();
      bits[p / 64] |= static_cast<std::uint64_t>(equal) << (p % 64);
    }
    for (; p < size_; ++p) {
      bits[p / 64] |= static_cast<std::uint64_t>(window_[p] == value) << (p % 64);
    }
    return bits;
  }

  const unsigned char* window_;
  std::size_t size_;
  std::array<std::uint16_t, 256> slot_;  // 1 + the index of a value's bits, 0 before they are made
  std::size_t made_ = 0;
  std::array<std::array<std::uint64_t, kWords>, kFewValues> bits_;
};

std::size_t count_passes(const StartMask& a, const StartMask& b) noexcept {
  std::size_t passes = 0;
  for (std::size_t w = 0; w < std::size(a.words); ++w)
    passes += simd::count_bits(a.words[w] & b.words[w]);
  return passes;
}

StartMask both(const StartMask& a, const StartMask& b) noexcept {
  StartMask mask{};
  for (std::size_t w = 0; w < std::size(a.words); ++w) mask.words[w] = a.words[w] & b.words[w];
  return mask;
}

}  // namespace

// Offsets q apart where the needle breaks a period q: no start inside a stretch of that period
// passes both. Otherwise the pair of offsets that passes fewest starts in the stretch ahead;
// and where even that pair passes often (text over a small alphabet), two more offsets, each
// the one that cuts the passes most.
void Searcher::Scan::choose_probes(std::size_t at, std::size_t failed_start) noexcept {
  ++probe_changes_;
  origin_ = at;
  reach_ = kFirstReach;
  // After the free changes the probes in hand are taken as the best to be had.
  check_ = CandidateCheck(plan_.length, probe_changes_ < 2);
  const std::size_t m = plan_.length;
  const unsigned char* needle = plan_.bytes;
  const unsigned char* window = haystack_ + at;
  const std::size_t size = std::min(kProbeWindow, length_ - at);

  // Only a period shorter than the needle can be broken by it.
  for (std::size_t q = 1; q <= kProbePeriods && q < m && 2 * q <= size; ++q) {
    // Most periods fail at once: the first eight pairs (in one comparison, where there are
    // that many) and the last are tested before the rest.
    if (size - q >= 8 ? load64(window) != load64(window + q) : window[0] != window[q]) continue;
    if (window[size - q - 1] != window[size - 1]) continue;
    if (std::memcmp(window + 1, window + q + 1, size - q - 2) != 0) continue;
    // The stretch ahead has period q: look for the needle's break of it nearest its end.
    for (std::size_t k = m; k-- > q;) {
      if (needle[k] != needle[k - q]) {
        plan_.probe = {k - q, k, k, k};
        plan_.probes = 2;
        return;
      }
    }
    break;  // the needle keeps the period too: the bytes decide
  }

  // Passes are counted over the first kWideStarts starts that have the whole needle within
  // the stretch, or over as many as there are.
  const std::size_t starts = size > m ? std::min(size - m + 1, kWideStarts) : 0;
  // A haystack of near copies of the needle differs from it where the failed candidate did: a
  // pair with that offset that no start of the stretch passes is taken at once, before any
  // byte is counted.
  const std::size_t differs = first_mismatch(needle, haystack_ + failed_start, 0, m);
  if (differs < m && starts > 0) {
    const std::size_t partner = differs == m - 1 ? plan_.probe[0] : m - 1;
    if (partner != differs && count_passes(start_mask(window, starts, needle, differs),
                                           start_mask(window, starts, needle, partner)) == 0) {
      plan_.probe = {std::min(differs, partner), std::max(differs, partner), partner, partner};
      plan_.probes = 2;
      return;
    }
  }

  // Pairs of offsets, each tried on the stretch ahead: an anchor (the last offset of the
  // needle's byte that is rarest there, or the first offset where the candidate that failed
  // last differs from the needle, which finds what a haystack of near copies of the needle
  // changed) with the last offset of one of the rarest other bytes.
  // How often each of the needle's byte values shows in the stretch's first kWideStarts bytes
  // (only those are looked up): from the stretch's bits of each value, where the needle has
  // few values (a small alphabet, whose bits then serve the masks too), else from a count of
  // every byte, in four partial counts so that runs of one byte do not wait on their own
  // increments.
  std::array<std::size_t, 256> last_at;
  last_at.fill(m);
  std::size_t values = 0;
  for (std::size_t k = 0; k < m; ++k) {
    values += last_at[needle[k]] == m;
    last_at[needle[k]] = k;
  }
  const std::size_t counted = std::min(size, kWideStarts);
  std::array<std::uint32_t, 256> counts;
  // The start masks of the offsets tried: from the stretch's bits of each value where the
  // needle has few, made once per value; else straight from the stretch, once per offset.
  const bool few_values = values <= kFewValues;
  std::optional<StretchBits> stretch;
  if (few_values) stretch.emplace(window, size);
  const auto mask_of = [&](std::size_t k) {
    return few_values ? stretch->starts_at(needle[k], k, starts)
                      : start_mask(window, starts, needle, k);
  };
  if (few_values) {
    for (std::size_t k = 0; k < m; ++k) {
      if (last_at[needle[k]] == k) {
        const StartMask shows = stretch->starts_at(needle[k], 0, counted);
        counts[needle[k]] = static_cast<std::uint32_t>(count_passes(shows, shows));
      }
    }
  } else {
    std::array<std::array<std::uint16_t, 256>, 4> partial{};
    std::size_t i = 0;
    for (; i + 4 <= counted; i += 4) {
      for (std::size_t lane = 0; lane < 4; ++lane) ++partial[lane][window[i + lane]];
    }
    for (; i < counted; ++i) ++partial[0][window[i]];
    for (std::size_t v = 0; v < 256; ++v) {
      counts[v] = std::uint32_t{partial[0][v]} + partial[1][v] + partial[2][v] + partial[3][v];
    }
  }
  std::size_t rarest = m - 1;
  for (std::size_t k = m, fewest = counts[needle[m - 1]]; k-- > 0;) {
    if (counts[needle[k]] < fewest) {
      fewest = counts[needle[k]];
      rarest = k;
    }
  }
  const std::size_t anchors[] = {last_at[needle[rarest]], differs};
  // The needle's rarest byte values there, rarest first: one more than the pairs tried, since
  // an anchor's own value is passed over.
  std::array<unsigned char, kProbePairsTried + 1> rare{};
  std::size_t rare_count = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const unsigned char v = needle[k];
    if (last_at[v] != k) continue;  // each value once, at its last offset
    std::size_t at_rank = rare_count < rare.size() ? rare_count++ : rare.size();
    while (at_rank > 0 && counts[rare[at_rank - 1]] > counts[v]) {
      if (at_rank < rare.size()) rare[at_rank] = rare[at_rank - 1];
      --at_rank;
    }
    if (at_rank < rare.size()) rare[at_rank] = v;
  }
  std::array<StartMask, kProbePairsTried + 1> rare_masks;
  for (std::size_t r = 0; r < rare_count; ++r) {
    rare_masks[r] = mask_of(last_at[rare[r]]);
  }
  std::size_t best_passes = static_cast<std::size_t>(-1);
  for (const std::size_t anchor : anchors) {
    if (anchor >= m || best_passes == 0) continue;
    const StartMask anchor_mask = mask_of(anchor);
    for (std::size_t r = 0, tried = 0; r < rare_count && tried < kProbePairsTried; ++r) {
      const unsigned char value = rare[r];
      if (value == needle[anchor]) continue;
      ++tried;
      const std::size_t partner = last_at[value];
      const std::size_t passes = count_passes(anchor_mask, rare_masks[r]);
      if (passes < best_passes) {
        best_passes = passes;
        plan_.probe = {std::min(anchor, partner), std::max(anchor, partner), partner, partner};
        plan_.probes = 2;
      }
    }
  }

  // Widening pays where the pair passes more than one start in kWideFrom and the stretch
  // ahead holds enough whole windows to judge the other offsets by.
  if (best_passes == static_cast<std::size_t>(-1) || best_passes * kWideFrom <= starts ||
      starts < kWideStarts) {
    return;
  }
  StartMask passing = both(mask_of(plan_.probe[0]), mask_of(plan_.probe[1]));
  // Every offset of a short needle, else kWideOffsets spread over it.
  const std::size_t tries = std::min(m, kWideOffsets);
  std::array<StartMask, kWideOffsets> offset_masks;
  for (std::size_t t = 0; t < tries; ++t) {
    const std::size_t k = tries == m ? t : t * (m - 1) / (tries - 1);
    offset_masks[t] = mask_of(k);
  }
  std::size_t added = 2;
  for (; added < NeedlePlan::kMaxProbes; ++added) {
    std::size_t best = m;
    std::size_t fewest = count_passes(passing, passing);
    StartMask best_mask = passing;
    for (std::size_t t = 0; t < tries; ++t) {
      const std::size_t k = tries == m ? t : t * (m - 1) / (tries - 1);
      const StartMask mask = both(passing, offset_masks[t]);
      const std::size_t passes = count_passes(mask, mask);
      if (passes < fewest) {
        fewest = passes;
        best = k;
        best_mask = mask;
      }
    }
    if (best == m) break;  // no offset cuts the passes further
    plan_.probe[added] = best;
    passing = best_mask;
  }
  if (added == 2) return;
  // With three probes found (the fourth cut nothing), the third is tested twice.
  if (added == 3) plan_.probe[3] = plan_.probe[2];
  plan_.probes = NeedlePlan::kMaxProbes;
  // These are the best probes the stretch ahead allows: their candidates are counted leniently,
  // as after the free changes, rather than soon chosen again from more of the same text.
  check_ = CandidateCheck(plan_.length, false);
}

}  // namespace quoril::multipart
