// The candidate kernels of the substring search: the scalar and memchr references and one block
// kernel compiled per instruction set, which list the starts that pass the needle's two probe
// bytes; the sifters of the two-way matcher, compiled the same way; and the choice among them.
#include "multipart/search_kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "cpu_features.hpp"
#include "simd/simd.hpp"

namespace quoril::multipart {

NeedlePlan NeedlePlan::make(std::string_view needle) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(needle.data());
  const std::size_t last = needle.empty() ? 0 : needle.size() - 1;
  NeedlePlan plan{bytes, needle.size(), {0, last}};
  // Two equal probes say little (think of the dashes that open every delimiter), so the first
  // probe is the closest byte before the last one that differs from it. Looked for 32 and eight
  // bytes at a time: a long needle of one repeated byte would otherwise cost a loop step per byte.
  const std::uint64_t repeated = std::uint64_t{0x0101010101010101} * bytes[last];
  // The bits of the eight bytes at `at` that differ from the last byte's.
  const auto differing = [&](std::size_t at) { return bytes::load64(bytes + at) ^ repeated; };
  std::size_t k = last;
  while (k >= 32 &&
         (differing(k - 32) | differing(k - 24) | differing(k - 16) | differing(k - 8)) == 0) {
    k -= 32;
  }
  while (k >= 8 && differing(k - 8) == 0) k -= 8;
  while (k-- > 0) {
    if (bytes[k] != bytes[last]) {
      plan.probe[0] = k;
      break;
    }
  }
  return plan;
}

namespace {

using bytes::load64;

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

}  // namespace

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

Kernel kernel_for(KernelKind kind) noexcept {
  if (!kind_available(kind)) return nullptr;
  switch (kind) {
    case KernelKind::kScalar:
      return &list_scalar<2>;
    case KernelKind::kMemchr:
      return &list_memchr<2>;
    case KernelKind::kPortableBlocks:
      return &list_portable_blocks<2>;
#if defined(QUORIL_SIMD_X86_64)
    case KernelKind::kSse2:
      return &list_sse2<2>;
    case KernelKind::kAvx2:
      return &list_avx2<2>;
    case KernelKind::kAvx512:
      return &list_avx512<2>;
#endif
#if defined(QUORIL_SIMD_NEON)
    case KernelKind::kNeon:
      return &list_neon<2>;
#endif
    default:
      return nullptr;
  }
}

// The kind of the module's one choice of instruction set (best_isa()); where no vector level
// runs, the C library's memchr finds the probes.
KernelKind best_kernel_kind() noexcept {
  switch (best_isa()) {
    case Isa::kAvx512:
      return KernelKind::kAvx512;
    case Isa::kAvx2:
      return KernelKind::kAvx2;
    case Isa::kSse2:
      return KernelKind::kSse2;
    case Isa::kNeon:
      return KernelKind::kNeon;
    case Isa::kPortable:
      break;
  }
  return KernelKind::kMemchr;
}

}  // namespace quoril::multipart
