// String escaping: the escape table, the block kernel compiled per instruction set, and the
// fast paths for strings of up to 64 bytes.
#include "json/string_writer.hpp"

#include "attributes.hpp"
#include "json/json_escape.hpp"
#include "simd/simd.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) || defined(__clang__)
#define QUORIL_NO_SANITIZE_ADDRESS [[gnu::no_sanitize_address]]
#elif defined(_MSC_VER)
#define QUORIL_NO_SANITIZE_ADDRESS __declspec(no_sanitize_address)
#else
#define QUORIL_NO_SANITIZE_ADDRESS
#endif

namespace quoril::json {
namespace {

// What one byte becomes in a JSON string: its escape (length 2 or 6), or length 0 for a byte
// that is copied. Made by the escape rule and texts of json_escape.hpp.
struct Escape {
  unsigned char length;
  char text[7];
};

constexpr std::array<Escape, 256> make_escape_table() {
  std::array<Escape, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    if (!needs_json_escape(byte)) continue;
    if (const char name = json_escape_name(byte)) {
      table[byte] = Escape{2, {'\\', name}};
    } else {
      table[byte] =
          Escape{6, {'\\', 'u', '0', '0', kJsonEscapeHex[byte >> 4], kJsonEscapeHex[byte & 15], 0}};
    }
  }
  return table;
}

constexpr std::array<Escape, 256> kEscapes = make_escape_table();

inline char* write_escape(char* dst, unsigned char byte) noexcept {
  const Escape& escape = kEscapes[byte];
  std::memcpy(dst, escape.text, 6);  // always 6: the room is there, the cursor moves by length
  return dst + escape.length;
}

// What one byte becomes, as eight bytes to store whole: the byte itself (length 1) or its escape.
struct ByteText {
  char text[7];
  unsigned char length;
};
static_assert(sizeof(ByteText) == 8);

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    const Escape& escape = kEscapes[static_cast<std::size_t>(byte)];
    ByteText& entry = table[static_cast<std::size_t>(byte)];
    if (escape.length == 0) {
      entry.text[0] = static_cast<char>(byte);
      entry.length = 1;
    } else {
      for (int i = 0; i < 6; ++i) entry.text[i] = escape.text[i];
      entry.length = escape.length;
    }
  }
  return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

// Bytes of which many need an escape, a byte at a time without a branch on any of them; each
// stores eight bytes, so dst needs 7 bytes of room past the end of what it writes.
inline char* escape_dense(char* dst, const char* src, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length; ++i) {
    const ByteText& entry = kByteTexts[static_cast<unsigned char>(src[i])];
    std::memcpy(dst, &entry, sizeof entry);
    dst += entry.length;
  }
  return dst;
}

template <class Word>
inline Word load_word(const char* src) noexcept {
  Word word;
  std::memcpy(&word, src, sizeof word);
  return word;
}

// Whether any byte of the word is below 0x20, '"' or '\\'. Each test is the exact any-byte form
// of "(x - low) & ~x & high": it may mark the wrong lane, but never answers wrongly overall, on
// either byte order.
template <class Word>
inline bool word_needs_escape(Word word) noexcept {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
  constexpr Word kHigh = kOnes * 0x80;
  const Word below_space = (word - kOnes * 0x20) & ~word & kHigh;
  const Word quote = word ^ (kOnes * '"');
  const Word backslash = word ^ (kOnes * '\\');
  const Word has_quote = (quote - kOnes) & ~quote & kHigh;
  const Word has_backslash = (backslash - kOnes) & ~backslash & kHigh;
  return (below_space | has_quote | has_backslash) != 0;
}

// Below this many bytes a string is escaped in one go; longer ones in slices of this size, so
// that the worst-case room reserved stays bounded by a small multiple of the text.
constexpr std::size_t kEscapeSlice = 1 << 16;

// Fewer than 16 bytes: two overlapping word loads cover them without reading past the end; when
// neither word holds a byte to escape, two overlapping stores copy them.
inline char* escape_short(char* dst, const char* src, std::size_t length,
                          bool& non_ascii) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  if (length >= 8) {
    const auto head = load_word<std::uint64_t>(src);
    const auto tail = load_word<std::uint64_t>(src + length - 8);
    if (!word_needs_escape(head) && !word_needs_escape(tail)) {
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + length - 8, &tail, 8);
      non_ascii |= ((head | tail) & kHigh) != 0;
      return dst + length;
    }
  } else if (length >= 4) {
    const auto head = load_word<std::uint32_t>(src);
    const auto tail = load_word<std::uint32_t>(src + length - 4);
    if (!word_needs_escape(head) && !word_needs_escape(tail)) {
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + length - 4, &tail, 4);
      non_ascii |= ((head | tail) & static_cast<std::uint32_t>(kHigh)) != 0;
      return dst + length;
    }
  }
  return escape_portable(dst, src, length, non_ascii);
}

// The lanes that need an escape: below 0x20, '"' or '\\'.
template <class Block>
inline typename Block::Lanes escape_lanes(const Block& block) noexcept {
  return (block < Block::splat(0x20)) | (block == Block::splat('"')) |
         (block == Block::splat('\\'));
}

// The escape kernel, for any block type. Copies a block at a time; a block that holds an escape
// is stored whole anyway and the cursor moves only past its clean prefix, so the escape then
// overwrites what follows. What is left after the last whole block goes to the next smaller
// block type, and below the smallest to escape_short. Every byte of the text passes through
// some block, whose bytes from 0x80 up are gathered on the way.
template <class Block, class... Smaller>
char* escape_blocks(char* dst, const char* src, std::size_t length, bool& non_ascii) noexcept {
  constexpr std::size_t kBytes = Block::kBytes;
  const char* end = src + length;
  auto high = Block::splat(0).high_bit();  // empty
  // How many bytes just before `src` were copied unchanged: when they cover the gap, the last
  // partial block is handled as the full block that ends the text, stored over them again.
  std::size_t verbatim = 0;
  while (static_cast<std::size_t>(end - src) >= kBytes) {
    const Block block = Block::load(src);
    block.store(dst);
    high = high | block.high_bit();
    const auto lanes = escape_lanes(block);
    if (!lanes.any()) {
      src += kBytes;
      dst += kBytes;
      verbatim += kBytes;
      continue;
    }
    // A block in which an eighth of the bytes or more need an escape is written a byte at a
    // time: going back to the block loop after each escape costs several times as much per
    // escape as a byte costs here.
    if (simd::count_bits(lanes.bits()) >= kBytes / 8) {
      dst = escape_dense(dst, src, kBytes);
      src += kBytes;
      verbatim = 0;
      continue;
    }
    const int clean = simd::first_lane(lanes.bits());
    src += clean;
    dst = write_escape(dst + clean, static_cast<unsigned char>(*src));
    ++src;
    verbatim = 0;
  }
  const auto rest = static_cast<std::size_t>(end - src);
  if (rest != 0 && verbatim + rest >= kBytes) {
    const std::size_t back = kBytes - rest;
    const Block block = Block::load(end - kBytes);
    if ((escape_lanes(block).bits() >> back) == 0) {
      block.store(dst - back);
      non_ascii |= (high | block.high_bit()).any();
      return dst + rest;
    }
  }
  non_ascii |= high.any();
  if constexpr (sizeof...(Smaller) == 0) {
    return escape_short(dst, src, rest, non_ascii);
  } else {
    return escape_blocks<Smaller...>(dst, src, rest, non_ascii);
  }
}

QUORIL_SIMD_FLATTEN char* escape_portable_blocks(char* dst, const char* src, std::size_t length,
                                                 bool& non_ascii) noexcept {
  return escape_blocks<simd::portable::Block>(dst, src, length, non_ascii);
}

#if defined(QUORIL_SIMD_X86_64)
QUORIL_HOT QUORIL_SIMD_FLATTEN char* escape_sse2(char* dst, const char* src, std::size_t length,
                                                 bool& non_ascii) noexcept {
  return escape_blocks<simd::sse2::Block>(dst, src, length, non_ascii);
}

QUORIL_HOT QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX2_TARGET) char* escape_avx2(
    char* dst, const char* src, std::size_t length, bool& non_ascii) noexcept {
  return escape_blocks<simd::avx2::Block, simd::sse2::Block>(dst, src, length, non_ascii);
}

QUORIL_HOT QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) char* escape_avx512(
    char* dst, const char* src, std::size_t length, bool& non_ascii) noexcept {
  return escape_blocks<simd::avx512::Block, simd::avx2::Block, simd::sse2::Block>(dst, src, length,
                                                                                  non_ascii);
}
#endif

#if defined(QUORIL_SIMD_NEON)
QUORIL_HOT QUORIL_SIMD_FLATTEN char* escape_neon(char* dst, const char* src, std::size_t length,
                                                 bool& non_ascii) noexcept {
  return escape_blocks<simd::neon::Block>(dst, src, length, non_ascii);
}
#endif

// Code points: plain loops, compiled for each instruction set, which the compiler turns into
// vector code of its width; on x86-64 the UCS-4 output has a block kernel too.

QUORIL_SIMD_ALWAYS_INLINE std::uint32_t code_point_needs_escape(std::uint32_t code_point) noexcept {
  return static_cast<std::uint32_t>(code_point < 0x20) |
         static_cast<std::uint32_t>(code_point == '"') |
         static_cast<std::uint32_t>(code_point == '\\');
}

QUORIL_SIMD_ALWAYS_INLINE CodePointScan scan_code_points_loop(const std::uint32_t* code_points,
                                                              std::size_t count) noexcept {
  std::uint32_t escapes = 0;
  std::uint32_t surrogates = 0;
  std::uint32_t widest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t code_point = code_points[i];
    escapes |= code_point_needs_escape(code_point);
    surrogates |= static_cast<std::uint32_t>(code_point - 0xD800 < 0x800);
    widest = code_point > widest ? code_point : widest;
  }
  return CodePointScan{escapes != 0, surrogates != 0, widest};
}

// Summed in 32-bit lanes over runs short enough that they cannot overflow.
QUORIL_SIMD_ALWAYS_INLINE std::size_t utf8_bytes_loop(const std::uint32_t* code_points,
                                                      std::size_t count) noexcept {
  constexpr std::size_t kRun = std::size_t{1} << 28;
  std::size_t bytes = 0;
  for (std::size_t from = 0; from < count; from += kRun) {
    const std::size_t to = count - from > kRun ? from + kRun : count;
    std::uint32_t run = 0;
    for (std::size_t i = from; i < to; ++i) {
      const std::uint32_t code_point = code_points[i];
      run += 1 + static_cast<std::uint32_t>(code_point >= 0x80) +
             static_cast<std::uint32_t>(code_point >= 0x800) +
             static_cast<std::uint32_t>(code_point >= 0x10000);
    }
    bytes += run;
  }
  return bytes;
}

// What each code point below U+0080 becomes, as eight units to store whole: itself (length 1)
// or its escape.
template <class Unit>
struct UnitText {
  Unit text[7];
  Unit length;
};

template <class Unit>
constexpr std::array<UnitText<Unit>, 0x80> make_unit_texts() {
  std::array<UnitText<Unit>, 0x80> table{};
  for (std::size_t code_point = 0; code_point < 0x80; ++code_point) {
    const ByteText& byte = kByteTexts[code_point];
    for (std::size_t i = 0; i < 7; ++i) {
      table[code_point].text[i] = static_cast<unsigned char>(byte.text[i]);
    }
    table[code_point].length = byte.length;
  }
  return table;
}

template <class Unit>
inline constexpr std::array<UnitText<Unit>, 0x80> kUnitTexts = make_unit_texts<Unit>();

// A code point without a branch on it: eight units are stored, so dst needs 7 of room past
// the end of what it writes.
template <class Unit>
QUORIL_SIMD_ALWAYS_INLINE Unit* put_code_point(Unit* dst, std::uint32_t code_point) noexcept {
  const bool ascii = code_point < 0x80;
  const UnitText<Unit>& entry = kUnitTexts<Unit>[ascii ? code_point : 0];
  std::memcpy(dst, &entry, sizeof entry);
  dst[0] = ascii ? dst[0] : static_cast<Unit>(code_point);
  return dst + (ascii ? entry.length : 1);
}

// A group at a time while none needs an escape (a vector test and a narrowing copy), one at a
// time through a group that has one.
template <class Unit>
QUORIL_SIMD_ALWAYS_INLINE Unit* escape_code_points_loop(Unit* dst, const std::uint32_t* code_points,
                                                        std::size_t count) noexcept {
  constexpr std::size_t kGroup = 32;
  std::size_t i = 0;
  for (; count - i >= kGroup; i += kGroup) {
    std::uint32_t any = 0;
    for (std::size_t k = 0; k < kGroup; ++k) any |= code_point_needs_escape(code_points[i + k]);
    if (any == 0) {
      for (std::size_t k = 0; k < kGroup; ++k) dst[k] = static_cast<Unit>(code_points[i + k]);
      dst += kGroup;
      continue;
    }
    for (std::size_t k = 0; k < kGroup; ++k) dst = put_code_point(dst, code_points[i + k]);
  }
  for (; i < count; ++i) dst = put_code_point(dst, code_points[i]);
  return dst;
}

#if defined(QUORIL_SIMD_X86_64)
// The block form of the UCS-4 output, on x86-64 (little-endian): a code point needs an escape
// when its low byte is one of the byte escapes and its three other bytes are zero. So a block of
// code points is tested a byte at a time, and lane 4k of the result stands for code point k.
// Like escape_blocks: the block is stored whole, and the cursor moves past its clean prefix
// only, so that the escape overwrites what follows; a block with several escapes goes a code
// point at a time.
template <class Block>
QUORIL_SIMD_ALWAYS_INLINE std::uint64_t code_point_escapes(const Block& block) noexcept {
  constexpr auto kLowBytes = static_cast<typename Block::Mask>(0x1111111111111111ULL);
  const auto escapes = escape_lanes(block).bits();
  const auto zeros = (block == Block::splat(0)).bits();
  return escapes & (zeros >> 1) & (zeros >> 2) & (zeros >> 3) & kLowBytes;
}

template <class Block>
QUORIL_SIMD_ALWAYS_INLINE std::uint32_t* escape_code_point_blocks(std::uint32_t* dst,
                                                                  const std::uint32_t* code_points,
                                                                  std::size_t count) noexcept {
  constexpr std::size_t kLanes = Block::kBytes / 4;
  std::size_t i = 0;
  while (count - i >= kLanes) {
    const Block block = Block::load(code_points + i);
    block.store(dst);
    const std::uint64_t escapes = code_point_escapes(block);
    if (escapes == 0) {
      i += kLanes;
      dst += kLanes;
      continue;
    }
    if (simd::count_bits(escapes) > 1) {
      for (std::size_t k = 0; k < kLanes; ++k) dst = put_code_point(dst, code_points[i + k]);
      i += kLanes;
      continue;
    }
    const auto clean = static_cast<std::size_t>(simd::first_lane(escapes)) / 4;
    i += clean;
    dst = put_code_point(dst + clean, code_points[i]);
    ++i;
  }
  for (; i < count; ++i) dst = put_code_point(dst, code_points[i]);
  return dst;
}
#endif

// The kernels of one instruction set: `target` is the attribute its functions are compiled
// with, and Escape32 the UCS-4 kernel.
#define QUORIL_CODE_POINT_KERNELS(name, target, escape32_body)                                \
  target CodePointScan scan_code_points_##name(const std::uint32_t* code_points,              \
                                               std::size_t count) noexcept {                  \
    return scan_code_points_loop(code_points, count);                                         \
  }                                                                                           \
  target std::uint32_t* escape32_##name(std::uint32_t* dst, const std::uint32_t* code_points, \
                                        std::size_t count) noexcept {                         \
    return escape32_body;                                                                     \
  }                                                                                           \
  target std::uint16_t* escape16_##name(std::uint16_t* dst, const std::uint32_t* code_points, \
                                        std::size_t count) noexcept {                         \
    return escape_code_points_loop(dst, code_points, count);                                  \
  }                                                                                           \
  target std::uint8_t* escape8_##name(std::uint8_t* dst, const std::uint32_t* code_points,    \
                                      std::size_t count) noexcept {                           \
    return escape_code_points_loop(dst, code_points, count);                                  \
  }                                                                                           \
  target std::size_t utf8_bytes_##name(const std::uint32_t* code_points,                      \
                                       std::size_t count) noexcept {                          \
    return utf8_bytes_loop(code_points, count);                                               \
  }                                                                                           \
  constexpr CodePointKernels kCodePoints_##name{&scan_code_points_##name, &escape32_##name,   \
                                                &escape16_##name, &escape8_##name,            \
                                                &utf8_bytes_##name};

QUORIL_CODE_POINT_KERNELS(portable, QUORIL_SIMD_FLATTEN,
                          escape_code_points_loop(dst, code_points, count))
#if defined(QUORIL_SIMD_X86_64)
QUORIL_CODE_POINT_KERNELS(sse2, QUORIL_SIMD_FLATTEN,
                          escape_code_point_blocks<simd::sse2::Block>(dst, code_points, count))
QUORIL_CODE_POINT_KERNELS(avx2, QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX2_TARGET),
                          escape_code_point_blocks<simd::avx2::Block>(dst, code_points, count))
QUORIL_CODE_POINT_KERNELS(avx512, QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET),
                          escape_code_point_blocks<simd::avx512::Block>(dst, code_points, count))
#endif
#undef QUORIL_CODE_POINT_KERNELS

}  // namespace

const CodePointKernels* code_point_kernels_for(Isa isa) noexcept {
  if (!isa_available(isa)) return nullptr;
  switch (isa) {
#if defined(QUORIL_SIMD_X86_64)
    case Isa::kSse2:
      return &kCodePoints_sse2;
    case Isa::kAvx2:
      return &kCodePoints_avx2;
    case Isa::kAvx512:
      return &kCodePoints_avx512;
#endif
    default:
      // NEON and the portable build have the plain loops.
      return &kCodePoints_portable;
  }
}

const CodePointKernels& code_point_kernels() noexcept {
  static const CodePointKernels* const kernels = code_point_kernels_for(best_isa());
  return *kernels;
}

char* escape_portable(char* dst, const char* src, std::size_t length, bool& non_ascii) noexcept {
  unsigned bytes = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(src[i]);
    bytes |= byte;
    if (kEscapes[byte].length == 0) {
      *dst++ = static_cast<char>(byte);
    } else {
      dst = write_escape(dst, byte);
    }
  }
  non_ascii |= bytes >= 0x80;
  return dst;
}

EscapeKernel escape_kernel_for(Isa isa) noexcept {
  if (!isa_available(isa)) return nullptr;
  switch (isa) {
    case Isa::kPortable:
      return &escape_portable_blocks;
#if defined(QUORIL_SIMD_X86_64)
    case Isa::kSse2:
      return &escape_sse2;
    case Isa::kAvx2:
      return &escape_avx2;
    case Isa::kAvx512:
      return &escape_avx512;
#endif
#if defined(QUORIL_SIMD_NEON)
    case Isa::kNeon:
      return &escape_neon;
#endif
    default:
      return nullptr;
  }
}

namespace {

// Chosen once, when the module is loaded.
const EscapeKernel kEscapeKernel = escape_kernel_for(best_isa());

inline char* escape(char* dst, const char* src, std::size_t length, bool& non_ascii) noexcept {
  if (length < 16) return escape_short(dst, src, length, non_ascii);
  return kEscapeKernel(dst, src, length, non_ascii);
}

using Block = simd::BaselineBlock;

// The baseline SIMD blocks may read a whole block that lies in one page even when the text ends
// before it: the bytes past the text are loaded but never used. The portable block is plain
// C++ and does not.
#if defined(QUORIL_SIMD_X86_64) || defined(QUORIL_SIMD_NEON)
constexpr bool kBlockMayOverread = true;
#else
constexpr bool kBlockMayOverread = false;
#endif
static_assert(Block::kBytes == 16);

// A string of 1 to 16 bytes, read as one 16-byte block when that block lies in the page of the
// text's first byte (so the load cannot fault, whatever lies past the text): when none of its
// bytes needs an escape, the block is stored whole at dst (which has room for 18 bytes) and the
// end of the text is returned. Returns null, having written nothing that counts, when the
// general path has to write it.
[[maybe_unused]] QUORIL_NO_SANITIZE_ADDRESS inline char* write_short_json_string(
    OutputBuffer& out, char* dst, const char* text, std::size_t length) {
  constexpr std::uintptr_t kPage = 4096;  // the smallest page size; larger ones are multiples
  if ((reinterpret_cast<std::uintptr_t>(text) & (kPage - 1)) > kPage - 16) return nullptr;
  const Block block = Block::load(text);
  const auto in_text = static_cast<std::uint32_t>((std::uint64_t{1} << length) - 1);
  if ((escape_lanes(block).bits() & in_text) != 0) return nullptr;
  dst[0] = '"';
  block.store(dst + 1);
  dst[1 + length] = '"';
  if ((block.high_bit().bits() & in_text) != 0) [[unlikely]] {
    const std::size_t start = out.offset_of(dst);
    out.note_non_ascii(start, start + length + 2);
  }
  return dst + length + 2;
}

// A string of 17 to 64 bytes, read as two or four 16-byte blocks taken from both of its ends
// (they overlap, and none reaches outside the text): when none of them holds a byte that needs
// an escape, each is stored at its own offset from dst (which has room for 66 bytes) and the end
// of the text is returned. Returns null, having written nothing that counts, when the general
// path has to write it.
inline char* write_medium_json_string(OutputBuffer& out, char* dst, const char* text,
                                      std::size_t length) {
  const Block head = Block::load(text);
  const Block tail = Block::load(text + length - 16);
  bool non_ascii = false;
  if (length <= 32) {
    if ((escape_lanes(head) | escape_lanes(tail)).any()) return nullptr;
    head.store(dst + 1);
    tail.store(dst + 1 + length - 16);
    non_ascii = (head.high_bit() | tail.high_bit()).any();
  } else {
    const Block second = Block::load(text + 16);
    const Block before_tail = Block::load(text + length - 32);
    if ((escape_lanes(head) | escape_lanes(second) | escape_lanes(before_tail) | escape_lanes(tail))
            .any()) {
      return nullptr;
    }
    head.store(dst + 1);
    second.store(dst + 17);
    before_tail.store(dst + 1 + length - 32);
    tail.store(dst + 1 + length - 16);
    non_ascii =
        (head.high_bit() | second.high_bit() | before_tail.high_bit() | tail.high_bit()).any();
  }
  dst[0] = '"';
  dst[1 + length] = '"';
  if (non_ascii) {
    const std::size_t start = out.offset_of(dst);
    out.note_non_ascii(start, start + length + 2);
  }
  return dst + length + 2;
}

// Reports where out's text from `begin` to `end` holds bytes from 0x80 up: a block at a time,
// as stretches from the first such byte to the last, cut where kStretchGap or more bytes
// without one lie between.
void note_non_ascii_in(OutputBuffer& out, std::size_t begin, std::size_t end) {
  const char* text = out.data();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t first = kNone;
  std::size_t last = 0;  // one past the last byte from 0x80 up seen so far
  const auto take = [&](std::size_t low, std::size_t high) {
    if (first == kNone) {
      first = low;
    } else if (low - last >= OutputBuffer::kStretchGap) {
      out.note_non_ascii(first, last);
      first = low;
    }
    last = high;
  };
  std::size_t at = begin;
  for (; at + Block::kBytes <= end; at += Block::kBytes) {
    const auto mask = Block::load(text + at).high_bit().bits();
    if (mask == 0) continue;
    take(at + static_cast<std::size_t>(simd::first_lane(mask)),
         at + static_cast<std::size_t>(simd::last_lane(mask)) + 1);
  }
  for (; at < end; ++at) {
    if (static_cast<unsigned char>(text[at]) >= 0x80) take(at, at + 1);
  }
  if (first != kNone) out.note_non_ascii(first, last);
}

// Any string, escaped by the kernels.
QUORIL_NOINLINE void write_escaped_json_string(OutputBuffer& out, const char* text,
                                               std::size_t length) {
  out.reserve((length < kEscapeSlice ? length : kEscapeSlice) * 6 + 34);
  const std::size_t start = out.size();
  const std::size_t whole = length;
  bool non_ascii = false;
  char* dst = out.cursor();
  *dst++ = '"';
  while (length > kEscapeSlice) {
    dst = escape(dst, text, kEscapeSlice, non_ascii);
    text += kEscapeSlice;
    length -= kEscapeSlice;
    out.set_cursor(dst);
    out.reserve((length < kEscapeSlice ? length : kEscapeSlice) * 6 + 33);
    dst = out.cursor();
  }
  dst = escape(dst, text, length, non_ascii);
  *dst++ = '"';
  out.set_cursor(dst);
  // Escapes are ASCII: the text's bytes from 0x80 up are those of the input. A string shorter
  // than the gap between stretches is reported whole.
  if (non_ascii) {
    if (whole < OutputBuffer::kStretchGap) {
      out.note_non_ascii(start, out.size());
    } else {
      note_non_ascii_in(out, start, out.size());
    }
  }
}

}  // namespace

char* write_json_string(OutputBuffer& out, char* at, const char* text, std::size_t length) {
  // The short and medium writers get one byte of room more than they write.
  if (length - 1 < 16) {  // 1 to 16 bytes
    if constexpr (kBlockMayOverread) {
      at = out.room_at(at, 18 + 1);
      if (char* end = write_short_json_string(out, at, text, length)) return end;
    }
  } else if (length - 17 < 48) {  // 17 to 64 bytes
    at = out.room_at(at, 66 + 1);
    if (char* end = write_medium_json_string(out, at, text, length)) return end;
  } else if (length == 0) {
    at = out.room_at(at, 2 + 1);
    at[0] = '"';
    at[1] = '"';
    return at + 2;
  }
  out.set_cursor(at);
  write_escaped_json_string(out, text, length);
  return out.room_at(out.cursor(), 1);
}

void write_json_string(OutputBuffer& out, const char* text, std::size_t length) {
  out.set_cursor(write_json_string(out, out.cursor(), text, length));
}

bool needs_json_escape_in(const char* text, std::size_t length) noexcept {
  std::size_t i = 0;
  for (; i + Block::kBytes <= length; i += Block::kBytes) {
    if (escape_lanes(Block::load(text + i)).any()) return true;
  }
  for (; i < length; ++i) {
    if (kEscapes[static_cast<unsigned char>(text[i])].length != 0) return true;
  }
  return false;
}

std::size_t find_non_ascii(const char* text, std::size_t from, std::size_t length) noexcept {
  std::size_t i = from;
  for (; i + Block::kBytes <= length; i += Block::kBytes) {
    const Block block = Block::load(text + i);
    if (const auto mask = block.high_bit().bits()) {
      return i + static_cast<std::size_t>(simd::first_lane(mask));
    }
  }
  for (; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  }
  return length;
}

}  // namespace quoril::json
