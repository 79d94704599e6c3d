// UTF-8 into UTF-16, Latin-1 and code points, a block of 16 bytes at a time (64 with AVX-512),
// what a stretch of text holds, and the table of these kernels per instruction set.
//
// For each position of a block, the unit that a character starting there would give is computed
// for every length at once, in vector lanes (simd/: Vector), and the right one kept by the lead
// byte's class; in UTF-16 a character of four bytes gives its high surrogate at its first byte
// and its low one at its second. Then the units of the positions that give one are compressed
// from a mask of them. No branch depends on the kind of a character, and the loop waits on
// nothing but the mask. A block of ASCII is widened whole. A character whose lead byte is in a
// block may end in the next one, so a block is taken only with 3 more bytes readable after it;
// the rest goes a character at a time. The kernel is written once (take_block) and compiled for
// each set of blocks and lanes (PortableSet, Sse2Set, Avx512Set with and without VBMI2).
#include "json/result_text.hpp"

#include "cpu_features.hpp"
#include "simd/simd.hpp"

#include <algorithm>
#include <type_traits>

#if defined(QUORIL_SIMD_X86_64)
#include <immintrin.h>
#endif

namespace quoril::json {
namespace {

// A character of four bytes in UTF-16: its high surrogate is this plus the top ten bits of the
// code point as UTF-8 holds them (the plane less one being the lead's low three bits and c1's
// top two), and its low surrogate 0xDC00 plus the low ten.
constexpr std::uint32_t kHighSurrogateBase = 0xD800 - (0x10000 >> 10);

// A character at a time, for the tail: the character of two, three or four bytes from its lead
// byte and the low six bits of the bytes after it, and the surrogates of one of four bytes (the
// low one from the low six bits of its last two bytes).
constexpr std::uint32_t from_two(std::uint32_t lead, std::uint32_t c1) noexcept {
  return ((lead & 0x1FU) << 6) | c1;
}
constexpr std::uint32_t from_three(std::uint32_t lead, std::uint32_t c1,
                                   std::uint32_t c2) noexcept {
  return ((lead & 0x0FU) << 12) | (c1 << 6) | c2;
}
constexpr std::uint32_t from_four(std::uint32_t lead, std::uint32_t c1, std::uint32_t c2,
                                  std::uint32_t c3) noexcept {
  return ((lead & 7U) << 18) | (c1 << 12) | (c2 << 6) | c3;
}
constexpr std::uint32_t high_surrogate(std::uint32_t lead, std::uint32_t c1,
                                       std::uint32_t c2) noexcept {
  return kHighSurrogateBase + (((lead & 7U) << 8) | (c1 << 2) | (c2 >> 4));
}
constexpr std::uint32_t low_surrogate(std::uint32_t c2, std::uint32_t c3) noexcept {
  return 0xDC00 | ((c2 & 0x0FU) << 6) | c3;
}

// What the lanes of a group are decoded into: the units of characters up to U+FFFF (a text or
// block without a lead byte of four), UTF-16 (with surrogates), or code points.
enum class Decoded { kBmp, kUtf16, kCodePoints };

// For each of the V::kLanes positions at `at` (which has 3 more bytes readable after them), the
// unit a character starting there gives: from the byte there (`lead`) and the low six bits of
// the bytes after it (c1, c2, c3). In UTF-16 a character of four bytes gives its high surrogate
// at its first byte and its low one at its second (the lanes of `second_of_four`), where c1 and
// c2 are its last two bytes, so that every unit has a position of its own. A lane at a position
// that gives no unit holds a value the caller drops.
template <Decoded kInto, class V>
QUORIL_SIMD_ALWAYS_INLINE V decode_lanes(const unsigned char* at,
                                         std::uint64_t second_of_four) noexcept {
  using T = typename V::Lane;
  const V lead = V::widen(at);
  const V low6 = V::splat(0x3F);
  const V c1 = V::widen(at + 1) & low6;
  const V c2 = V::widen(at + 2) & low6;
  const V two = (lead & V::splat(0x1F)).template shifted<6>() | c1;
  // In 16-bit lanes the shift by 12 alone drops the lead's top bits.
  const V lead_low4 = sizeof(T) == 2 ? lead : lead & V::splat(0x0F);
  const V three = lead_low4.template shifted<12>() | c1.template shifted<6>() | c2;
  V units = V::select(lead > V::splat(0xBF), two, lead);
  units = V::select(lead > V::splat(0xDF), three, units);
  if constexpr (kInto == Decoded::kCodePoints) {
    const V c3 = V::widen(at + 3) & low6;
    const V four = (lead & V::splat(7)).template shifted<18>() | c1.template shifted<12>() |
                   c2.template shifted<6>() | c3;
    return V::select(lead > V::splat(0xEF), four, units);
  } else if constexpr (kInto == Decoded::kUtf16) {
    const V high = V::splat(static_cast<T>(kHighSurrogateBase)) +
                   ((lead & V::splat(7)).template shifted<8>() | c1.template shifted<2>() |
                    c2.template shifted<-4>());
    const V low = V::splat(0xDC00) | (c1 & V::splat(0x0F)).template shifted<6>() | c2;
    units = V::select(lead > V::splat(0xEF), high, units);
    return V::select(V::from_bits(second_of_four), low, units);
  } else {
    return units;
  }
}

// The units of the positions of a block of `kBytes` at `in` marked in `marked` (bit i for
// position i), decoded V::kLanes at a time and compressed to `at`; returns the new end.
template <Decoded kInto, class V, std::size_t kBytes, class Unit>
QUORIL_SIMD_ALWAYS_INLINE Unit* decode_block(const unsigned char* in, std::uint64_t marked,
                                             std::uint64_t second_of_four, Unit* at) noexcept {
  for (std::size_t group = 0; group < kBytes; group += V::kLanes) {
    at = decode_lanes<kInto, V>(in + group, second_of_four >> group)
             .compress_store(at, marked >> group);
  }
  return at;
}

// The blocks and lanes a kernel is compiled for: Bytes are read and tested (simd.hpp), Units16
// and Units32 decode a block's characters into 16- and 32-bit units, Ascii16 widens a block of
// ASCII to UTF-16. kBmpCodePoints: whether a block of code points with no character above
// U+FFFF takes the shorter formula in Units16, where Units16 compress as cheaply as Units32
// (VBMI2: twice the positions a step); elsewhere the branch it costs on text where characters
// above U+FFFF are frequent (code points are written only for text that has one) outweighs it.
#if defined(QUORIL_SIMD_X86_64)
// The baseline.
struct Sse2Set {
  using Bytes = simd::sse2::Block;
  using Units16 = simd::sse2::Vector<std::uint16_t>;
  using Ascii16 = Units16;
  using Units32 = simd::sse2::Vector<std::uint32_t>;
  static constexpr bool kBmpCodePoints = false;
  static void finish() noexcept {}
};

// AVX-512: 64 bytes a block, units of 16 positions compressed in one step (vpcompressd), and
// with VBMI2 those of 32 positions in 16-bit lanes (vpcompressw).
template <bool kVbmi2>
struct Avx512Set {
  using Bytes = simd::avx512::Block;
  using Units16 = simd::avx512::Vector<std::uint16_t, kVbmi2 ? 32 : 16>;
  using Ascii16 = simd::avx512::Vector<std::uint16_t, 32>;
  using Units32 = simd::avx512::Vector<std::uint32_t, 16>;
  static constexpr bool kBmpCodePoints = kVbmi2;
  // The upper halves of the vector registers are left clear, as code compiled for SSE expects:
  // dirty ones made its instructions wait on them (a baseline escape after a re-encoding
  // measured 5x slower).
  QUORIL_SIMD_AVX512_FN static void finish() noexcept { _mm256_zeroupper(); }
};
#else
// The baseline elsewhere, and where only the portable blocks are built.
struct PortableSet {
  using Bytes = simd::portable::Block;
  using Units16 = simd::portable::Vector<std::uint16_t, 16>;
  using Ascii16 = Units16;
  using Units32 = simd::portable::Vector<std::uint32_t, 16>;
  static constexpr bool kBmpCodePoints = false;
  static void finish() noexcept {}
};
#endif

// A block of ASCII as units.
template <class Set, class Unit>
QUORIL_SIMD_ALWAYS_INLINE void put_ascii(const unsigned char* in, const typename Set::Bytes& bytes,
                                         Unit* at) noexcept {
  if constexpr (sizeof(Unit) == 1) {
    bytes.store(at);
  } else {
    using Wide =
        std::conditional_t<sizeof(Unit) == 2, typename Set::Ascii16, typename Set::Units32>;
    for (std::size_t i = 0; i < Set::Bytes::kBytes; i += Wide::kLanes) {
      Wide::widen(in + i).store(at + i);
    }
  }
}

// The units of the characters that start in the block at `in`, at `at`; returns the new end.
// `carried` is the second byte of a character of four whose lead ended the block before, and is
// set for the next.
template <class Set, class Unit>
QUORIL_SIMD_ALWAYS_INLINE Unit* take_block(const unsigned char* in, std::uint64_t& carried,
                                           Unit* at) noexcept {
  using Bytes = typename Set::Bytes;
  constexpr std::size_t kBytes = Bytes::kBytes;
  constexpr std::uint64_t kAll =
      kBytes == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << kBytes) - 1;
  const Bytes bytes = Bytes::load(in);
  const auto high = bytes.high_bit();
  if (!high.any()) {
    put_ascii<Set>(in, bytes, at);
    carried = 0;
    return at + kBytes;
  }
  // Every byte but a continuation byte starts a character.
  const std::uint64_t starts = ~std::uint64_t{(high & (bytes < Bytes::splat(0xC0))).bits()} & kAll;
  const std::uint64_t leads_of_four = ~std::uint64_t{(bytes < Bytes::splat(0xF0)).bits()} & kAll;
  // A block with no character above U+FFFF (nor the end of one from the block before) takes the
  // shorter formula: Latin-1 always; UTF-16 as a rule, as it is written for text without one
  // where strs are written in place (result_str.cpp).
  if (sizeof(Unit) == 1 ||
      ((sizeof(Unit) == 2 || Set::kBmpCodePoints) && (leads_of_four | carried) == 0)) {
    return decode_block<Decoded::kBmp, typename Set::Units16, kBytes>(in, starts, 0, at);
  }
  if constexpr (sizeof(Unit) == 4) {
    return decode_block<Decoded::kCodePoints, typename Set::Units32, kBytes>(in, starts, 0, at);
  } else {
    // In UTF-16 a character of four bytes takes two units.
    const std::uint64_t second_of_four = ((leads_of_four << 1) | carried) & kAll;
    carried = leads_of_four >> (kBytes - 1);
    return decode_block<Decoded::kUtf16, typename Set::Units16, kBytes>(in, starts | second_of_four,
                                                                        second_of_four, at);
  }
}

// The characters from `in` (a position the blocks stopped at, which may fall inside a
// character whose units the blocks wrote, except the low surrogate of a character of four bytes
// whose first byte ends the last block) to `end`, a character at a time.
template <class Unit>
QUORIL_SIMD_ALWAYS_INLINE Unit* transcode_tail(const unsigned char* begin, const unsigned char* in,
                                               const unsigned char* end, Unit* at) noexcept {
  if constexpr (sizeof(Unit) == 2) {
    if (in > begin && in < end && in[-1] >= 0xF0) {
      *at++ = static_cast<Unit>(low_surrogate(in[1] & 0x3FU, in[2] & 0x3FU));
    }
  }
  while (in < end && (*in & 0xC0U) == 0x80U) ++in;
  while (in < end) {
    const std::uint32_t b0 = *in;
    if (b0 < 0x80) {
      *at++ = static_cast<Unit>(b0);
      in += 1;
    } else if (b0 < 0xE0) {
      *at++ = static_cast<Unit>(from_two(b0, in[1] & 0x3FU));
      in += 2;
    } else if (b0 < 0xF0) {
      *at++ = static_cast<Unit>(from_three(b0, in[1] & 0x3FU, in[2] & 0x3FU));
      in += 3;
    } else {
      const std::uint32_t c1 = in[1] & 0x3FU;
      const std::uint32_t c2 = in[2] & 0x3FU;
      const std::uint32_t c3 = in[3] & 0x3FU;
      if constexpr (sizeof(Unit) == 4) {
        *at++ = from_four(b0, c1, c2, c3);
      } else {
        *at++ = static_cast<Unit>(high_surrogate(b0, c1, c2));
        *at++ = static_cast<Unit>(low_surrogate(c2, c3));
      }
      in += 4;
    }
  }
  return at;
}

// The units of `length` bytes of UTF-8 from `text` written to `out` (see ReencodeKernels). The
// kernels store whole vectors at the end of what they wrote. A position gives at most one unit,
// so that end never passes the position being read; and a block is read only while 3 more bytes
// remain, so what a store writes stays within `length` units. The loop holds no vector of its
// own, so that each entry below compiles it for its instruction set.
template <class Set, class Unit>
QUORIL_SIMD_ALWAYS_INLINE std::size_t transcode_blocks(const char* text, std::size_t length,
                                                       Unit* out) noexcept {
  constexpr std::size_t kBytes = Set::Bytes::kBytes;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const begin = in;
  const unsigned char* const end = in + length;
  Unit* at = out;
  std::uint64_t carried = 0;
  // A block's characters end within 3 bytes after it.
  while (static_cast<std::size_t>(end - in) >= kBytes + 3) {
    at = take_block<Set>(in, carried, at);
    in += kBytes;
  }
  Set::finish();
  return static_cast<std::size_t>(transcode_tail(begin, in, end, at) - out);
}

template <class Unit>
QUORIL_SIMD_FLATTEN std::size_t reencode_baseline(const char* text, std::size_t length,
                                                  Unit* out) noexcept {
#if defined(QUORIL_SIMD_X86_64)
  return transcode_blocks<Sse2Set>(text, length, out);
#else
  return transcode_blocks<PortableSet>(text, length, out);
#endif
}

#if defined(QUORIL_SIMD_X86_64)
template <class Unit>
QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) std::size_t
    reencode_avx512(const char* text, std::size_t length, Unit* out) noexcept {
  return transcode_blocks<Avx512Set<false>>(text, length, out);
}
template <class Unit>
QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_VBMI2_TARGET) std::size_t
    reencode_vbmi2(const char* text, std::size_t length, Unit* out) noexcept {
  return transcode_blocks<Avx512Set<true>>(text, length, out);
}
#endif

// Blocks at i and at i - 1: a lead byte is a byte from 0xC0 up, one after ASCII a switch.
// `count` counts the set bits of a mask: in plain arithmetic at the baseline (where
// std::popcount is a library call), with the instruction where the kernel has it.
template <class Block, class Count>
QUORIL_SIMD_ALWAYS_INLINE TextMix text_mix_blocks(const char* text, std::size_t length,
                                                  Count count) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  TextMix mix;
  if (length == 0) return mix;
  mix.beyond_ascii = bytes[0] >= 0xC0;
  mix.switches = mix.beyond_ascii;
  mix.astral = bytes[0] >= 0xF0;
  std::size_t i = 1;
  for (; i + Block::kBytes <= length; i += Block::kBytes) {
    const Block block = Block::load(bytes + i);
    const auto high = block.high_bit().bits();
    const auto below_lead = (block < Block::splat(0xC0)).bits();
    const auto below_four = (block < Block::splat(0xF0)).bits();
    const auto before_high = Block::load(bytes + i - 1).high_bit().bits();
    const auto leads = high & ~below_lead;
    mix.beyond_ascii += count(leads);
    mix.switches += count(leads & ~before_high);
    mix.astral += count(high & ~below_four);
  }
  for (; i < length; ++i) {
    const bool lead = bytes[i] >= 0xC0;
    mix.beyond_ascii += lead;
    mix.switches += lead && bytes[i - 1] < 0x80;
    mix.astral += bytes[i] >= 0xF0;
  }
  return mix;
}

TextMix text_mix_baseline(const char* text, std::size_t length) noexcept {
  return text_mix_blocks<simd::BaselineBlock>(
      text, length, [](std::uint64_t bits) { return simd::count_bits(bits); });
}

#if defined(QUORIL_SIMD_X86_64)
struct CountWithInstruction {
  QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
  std::size_t operator()(std::uint64_t bits) const noexcept {
    return static_cast<std::size_t>(_mm_popcnt_u64(bits));
  }
};

QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
TextMix text_mix_avx512(const char* text, std::size_t length) noexcept {
  return text_mix_blocks<simd::avx512::Block>(text, length, CountWithInstruction{});
}
#endif

// The widest character of a text from whether it holds a byte from 0x80, from 0xC4 and from
// 0xF0 up (widest_of_byte).
Widest widest_from(bool high, bool beyond_latin1, bool astral) noexcept {
  if (astral) return Widest::kAstral;
  if (beyond_latin1) return Widest::kBmp;
  return high ? Widest::kLatin1 : Widest::kAscii;
}

// What text_shape gathers, a block at a time: the bytes from 0x80, from 0xC4 and from 0xF0 up,
// as masks, and the count of continuation bytes.
struct ShapeMasks {
  std::uint64_t high = 0;
  std::uint64_t beyond_latin1 = 0;
  std::uint64_t astral = 0;
};
template <class Block, class Count>
QUORIL_SIMD_ALWAYS_INLINE void take_shape(const Block& block, ShapeMasks& masks,
                                          std::size_t& continuations, Count count) noexcept {
  const std::uint64_t top = block.high_bit().bits();
  continuations += count(top & std::uint64_t{(block < Block::splat(0xC0)).bits()});
  masks.high |= top;
  masks.beyond_latin1 |= top & ~std::uint64_t{(block < Block::splat(0xC4)).bits()};
  masks.astral |= top & ~std::uint64_t{(block < Block::splat(0xF0)).bits()};
}

// The bytes after the last whole block go in one block read masked where the block type has
// that load (which reads nothing past the text, and gives zeros there), so that short stretches
// cost a step each; else a byte at a time.
template <class Block, class Count>
QUORIL_SIMD_ALWAYS_INLINE TextShape text_shape_blocks(const char* text, std::size_t length,
                                                      Count count) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  ShapeMasks masks;
  TextShape shape;
  std::size_t i = 0;
  for (; i + Block::kBytes <= length; i += Block::kBytes) {
    take_shape(Block::load(bytes + i), masks, shape.continuations, count);
  }
  unsigned char highest = 0;
  if constexpr (requires { Block::load_first(bytes, length); }) {
    if (i < length) {
      take_shape(Block::load_first(bytes + i, length - i), masks, shape.continuations, count);
    }
  } else {
    for (; i < length; ++i) {
      highest = bytes[i] > highest ? bytes[i] : highest;
      shape.continuations += (bytes[i] & 0xC0) == 0x80;
    }
  }
  shape.widest = std::max(widest_from(masks.high != 0, masks.beyond_latin1 != 0, masks.astral != 0),
                          widest_of_byte(highest));
  return shape;
}

TextShape text_shape_baseline(const char* text, std::size_t length) noexcept {
  return text_shape_blocks<simd::BaselineBlock>(
      text, length, [](std::uint64_t bits) { return simd::count_bits(bits); });
}

#if defined(QUORIL_SIMD_X86_64)
QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET)
TextShape text_shape_avx512(const char* text, std::size_t length) noexcept {
  const TextShape shape =
      text_shape_blocks<simd::avx512::Block>(text, length, CountWithInstruction{});
  _mm256_zeroupper();  // as in Avx512Set::finish
  return shape;
}
#endif

}  // namespace

TextMix text_mix(const char* text, std::size_t length) noexcept {
  return text_mix_baseline(text, length);
}

TextShape text_shape(const char* text, std::size_t length) noexcept {
  return text_shape_baseline(text, length);
}

const ReencodeKernels* reencode_kernels_for(Isa isa, bool with_vbmi2) noexcept {
  // The block loops: SSE2 on x86-64, the portable blocks elsewhere (for every level).
  static constexpr ReencodeKernels kBaseline = {reencode_baseline<std::uint16_t>,
                                                reencode_baseline<std::uint8_t>,
                                                reencode_baseline<std::uint32_t>,
                                                text_mix_baseline,
                                                text_shape_baseline,
                                                false};
  if (!isa_available(isa)) return nullptr;
#if defined(QUORIL_SIMD_X86_64)
  static constexpr ReencodeKernels kAvx512 = {reencode_avx512<std::uint16_t>,
                                              reencode_avx512<std::uint8_t>,
                                              reencode_avx512<std::uint32_t>,
                                              text_mix_avx512,
                                              text_shape_avx512,
                                              true};
  static constexpr ReencodeKernels kAvx512Vbmi2 = {reencode_vbmi2<std::uint16_t>,
                                                   reencode_vbmi2<std::uint8_t>,
                                                   reencode_vbmi2<std::uint32_t>,
                                                   text_mix_avx512,
                                                   text_shape_avx512,
                                                   true};
  if (isa == Isa::kSse2) return &kBaseline;
  if (isa == Isa::kAvx512) {
    return with_vbmi2 && avx512_vbmi2_available() ? &kAvx512Vbmi2 : &kAvx512;
  }
  return nullptr;
#else
  (void)with_vbmi2;
  return &kBaseline;
#endif
}

const ReencodeKernels& reencode_kernels() noexcept {
  static const ReencodeKernels* const kernels =
      simd::best_table([](Isa isa) { return reencode_kernels_for(isa); });
  return *kernels;
}

}  // namespace quoril::json
