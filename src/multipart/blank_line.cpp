// The blank-line kernel (see blank_line.hpp), written once over the blocks of src/simd/.
#include "multipart/blank_line.hpp"

#include "multipart/bytes.hpp"
#include "simd/simd.hpp"

#include <cstdint>

namespace quoril::multipart {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

inline std::uint32_t separator_word() noexcept {
  return bytes::load32(reinterpret_cast<const unsigned char*>("\r\n\r\n"));
}

// The reference: one start at a time, the last byte first (a '\n' three on from a '\r' is rare
// in a head).
std::size_t find_blank_line_scalar(const unsigned char* text, std::size_t length) noexcept {
  if (length < 4) return kNone;
  const std::uint32_t separator = separator_word();
  for (std::size_t start = 0; start + 4 <= length; ++start) {
    if (text[start + 3] == '\n' && bytes::load32(text + start) == separator) return start;
  }
  return kNone;
}

// The starts of a block where '\r' is at the start and '\n' three bytes on are the candidates,
// each confirmed whole. A block is read only where its bytes and the three after it lie within
// the readable bytes; the starts beyond the text are masked off. What is left when no whole
// block fits goes to the next smaller block type, and below the smallest to the reference.
template <class Block, class... Smaller>
std::size_t find_blank_line_blocks(const unsigned char* text, std::size_t length,
                                   std::size_t readable) noexcept {
  using Mask = typename Block::Mask;
  constexpr std::size_t kBytes = Block::kBytes;
  if (length < 4) return kNone;
  const std::size_t starts = length - 3;  // the starts are [0, starts)
  const std::uint32_t separator = separator_word();
  const Block cr = Block::splat('\r');
  const Block lf = Block::splat('\n');
  std::size_t at = 0;
  for (; at < starts && at + kBytes + 3 <= readable; at += kBytes) {
    Mask mask = static_cast<Mask>((Block::load(text + at) == cr).bits() &
                                  (Block::load(text + at + 3) == lf).bits());
    if (starts - at < kBytes) mask &= static_cast<Mask>((Mask{1} << (starts - at)) - 1);
    for (; mask != 0; mask &= static_cast<Mask>(mask - 1)) {
      const std::size_t candidate = at + static_cast<std::size_t>(simd::first_lane(mask));
      if (bytes::load32(text + candidate) == separator) return candidate;
    }
  }
  if (at >= starts) return kNone;
  std::size_t rest;
  if constexpr (sizeof...(Smaller) == 0) {
    rest = find_blank_line_scalar(text + at, length - at);
  } else {
    rest = find_blank_line_blocks<Smaller...>(text + at, length - at, readable - at);
  }
  return rest == kNone ? kNone : at + rest;
}

QUORIL_SIMD_FLATTEN std::size_t find_blank_line_portable(const unsigned char* text,
                                                         std::size_t length,
                                                         std::size_t readable) noexcept {
  return find_blank_line_blocks<simd::portable::Block>(text, length, readable);
}

#if defined(QUORIL_SIMD_X86_64)
QUORIL_SIMD_FLATTEN std::size_t find_blank_line_sse2(const unsigned char* text, std::size_t length,
                                                     std::size_t readable) noexcept {
  return find_blank_line_blocks<simd::sse2::Block>(text, length, readable);
}

QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX2_TARGET) std::size_t
    find_blank_line_avx2(const unsigned char* text, std::size_t length,
                         std::size_t readable) noexcept {
  return find_blank_line_blocks<simd::avx2::Block, simd::sse2::Block>(text, length, readable);
}

QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) std::size_t
    find_blank_line_avx512(const unsigned char* text, std::size_t length,
                           std::size_t readable) noexcept {
  return find_blank_line_blocks<simd::avx512::Block, simd::avx2::Block, simd::sse2::Block>(
      text, length, readable);
}
#endif

#if defined(QUORIL_SIMD_NEON)
QUORIL_SIMD_FLATTEN std::size_t find_blank_line_neon(const unsigned char* text, std::size_t length,
                                                     std::size_t readable) noexcept {
  return find_blank_line_blocks<simd::neon::Block>(text, length, readable);
}
#endif

}  // namespace

BlankLineFinder blank_line_finder(Isa isa) noexcept {
  if (!isa_available(isa)) return nullptr;
  switch (isa) {
    case Isa::kPortable:
      return &find_blank_line_portable;
#if defined(QUORIL_SIMD_X86_64)
    case Isa::kSse2:
      return &find_blank_line_sse2;
    case Isa::kAvx2:
      return &find_blank_line_avx2;
    case Isa::kAvx512:
      return &find_blank_line_avx512;
#endif
#if defined(QUORIL_SIMD_NEON)
    case Isa::kNeon:
      return &find_blank_line_neon;
#endif
    default:
      return nullptr;
  }
}

BlankLineFinder best_blank_line_finder() noexcept {
  static const BlankLineFinder finder = blank_line_finder(best_isa());
  return finder;
}

}  // namespace quoril::multipart
