// String escaping, integer digits and shortest float digits.
#include "json/scalars.hpp"

#include <dragonbox/dragonbox.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define QUORIL_HAVE_AVX2_KERNEL 1
#endif

namespace quoril::json {
namespace {

// What one byte becomes in a JSON string: its escape (length 2 or 6), or length 0 for a byte
// that is copied. Made from the escapes JSON defines by name and \u00XX for the other controls.
struct Escape {
  unsigned char length;
  char text[7];
};

constexpr std::array<Escape, 256> make_escape_table() {
  std::array<Escape, 256> table{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int byte = 0; byte < 0x20; ++byte) {
    table[byte] = Escape{6, {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 15], 0}};
  }
  table['\b'] = Escape{2, {'\\', 'b'}};
  table['\t'] = Escape{2, {'\\', 't'}};
  table['\n'] = Escape{2, {'\\', 'n'}};
  table['\f'] = Escape{2, {'\\', 'f'}};
  table['\r'] = Escape{2, {'\\', 'r'}};
  table['"'] = Escape{2, {'\\', '"'}};
  table['\\'] = Escape{2, {'\\', '\\'}};
  return table;
}

constexpr std::array<Escape, 256> kEscapes = make_escape_table();

inline char* write_escape(char* dst, unsigned char byte) noexcept {
  const Escape& escape = kEscapes[byte];
  std::memcpy(dst, escape.text, 6);  // always 6: the room is there, the cursor moves by length
  return dst + escape.length;
}

template <class Word>
inline Word load_word(const char* src) noexcept {
  Word word;
  std::memcpy(&word, src, sizeof word);
  return word;
}

// Whether any byte of the word is below 0x20, '"' or '\\'. Each test is the exact any-byte form
// of "(x - low) & ~x & high": it may mark the wrong lane, but never answers wrongly overall.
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

#if defined(__SSE2__)
// 16 lanes set where the byte needs an escape: below 0x20, '"' or '\\'.
inline int escape_mask(__m128i block) noexcept {
  const __m128i control =
      _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
}
#endif

// Below this many bytes a string is escaped in one go; longer ones in slices of this size, so
// that the worst-case room reserved stays bounded by a small multiple of the text.
constexpr std::size_t kEscapeSlice = 1 << 16;

// Two decimal digits for each value 0..99.
constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}
constexpr std::array<char, 200> kDigitPairs = make_digit_pairs();

constexpr std::array<std::uint64_t, 20> make_powers_of_ten() {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (auto& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}
constexpr std::array<std::uint64_t, 20> kPowersOfTen = make_powers_of_ten();

// Number of decimal digits: log10 estimated from the bit length (1233 / 4096 ~ log10(2)), then
// corrected by one comparison.
inline int decimal_length(std::uint64_t value) noexcept {
  const int bits = 64 - std::countl_zero(value | 1);
  const int guess = (bits * 1233) >> 12;
  return guess + ((value | 1) >= kPowersOfTen[static_cast<std::size_t>(guess)] ? 1 : 0);
}

inline void write_pair(char* dst, std::uint32_t value) noexcept {
  std::memcpy(dst, &kDigitPairs[static_cast<std::size_t>(value) * 2], 2);
}

// Exactly four digits of a value below 10^4, and exactly eight of one below 10^8: the pairs are
// computed independently of each other, not in one chain of divisions.
inline void write_4_digits(char* dst, std::uint32_t value) noexcept {
  write_pair(dst, value / 100);
  write_pair(dst + 2, value % 100);
}

inline void write_8_digits(char* dst, std::uint32_t value) noexcept {
  write_4_digits(dst, value / 10000);
  write_4_digits(dst + 4, value % 10000);
}

// The digits of a value below 10^4, with no leading zeros.
inline char* write_up_to_4(char* dst, std::uint32_t value) noexcept {
  if (value < 10) {
    *dst = static_cast<char>('0' + value);
    return dst + 1;
  }
  if (value < 100) {
    write_pair(dst, value);
    return dst + 2;
  }
  if (value < 1000) {
    *dst = static_cast<char>('0' + value / 100);
    write_pair(dst + 1, value % 100);
    return dst + 3;
  }
  write_4_digits(dst, value);
  return dst + 4;
}

inline char* write_up_to_8(char* dst, std::uint32_t value) noexcept {
  if (value < 10000) return write_up_to_4(dst, value);
  dst = write_up_to_4(dst, value / 10000);
  write_4_digits(dst, value % 10000);
  return dst + 4;
}

// The decimal digits of `value`, with no leading zeros (0 is "0").
inline char* write_unsigned(char* dst, std::uint64_t value) noexcept {
  constexpr std::uint64_t kTenTo8 = 100000000;
  if (value < kTenTo8) return write_up_to_8(dst, static_cast<std::uint32_t>(value));
  const std::uint64_t high = value / kTenTo8;
  const auto low = static_cast<std::uint32_t>(value % kTenTo8);
  if (high < kTenTo8) {
    dst = write_up_to_8(dst, static_cast<std::uint32_t>(high));
  } else {
    dst = write_up_to_4(dst, static_cast<std::uint32_t>(high / kTenTo8));
    write_8_digits(dst, static_cast<std::uint32_t>(high % kTenTo8));
    dst += 8;
  }
  write_8_digits(dst, low);
  return dst + 8;
}

constexpr std::uint64_t kSignBit = 0x8000000000000000ULL;
constexpr std::uint64_t kLargestFinite = 0x7FEFFFFFFFFFFFFFULL;
constexpr double kUpperLimit = 1e16;
constexpr double kLowerLimit = 0.0001;
static_assert(std::bit_cast<std::uint64_t>(kUpperLimit) == 0x4341C37937E08000ULL);
static_assert(std::bit_cast<std::uint64_t>(kLowerLimit) == 0x3F1A36E2EB1C432DULL);

}  // namespace

char* escape_portable(char* dst, const char* src, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(src[i]);
    if (kEscapes[byte].length == 0) {
      *dst++ = static_cast<char>(byte);
    } else {
      dst = write_escape(dst, byte);
    }
  }
  return dst;
}

// Fewer than 16 bytes: two overlapping word loads cover them without reading past the end; when
// neither word holds a byte to escape, two overlapping stores copy them.
inline char* escape_short(char* dst, const char* src, std::size_t length) noexcept {
#if defined(__SSE2__)
  // Both words in one vector, tested at once; for four to seven bytes only the low eight lanes
  // hold text.
  if (length >= 8) {
    const std::uint64_t head = load_word<std::uint64_t>(src);
    const std::uint64_t tail = load_word<std::uint64_t>(src + length - 8);
    const __m128i both = _mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head));
    if (escape_mask(both) == 0) {
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + length - 8, &tail, 8);
      return dst + length;
    }
  } else if (length >= 4) {
    const std::uint32_t head = load_word<std::uint32_t>(src);
    const std::uint32_t tail = load_word<std::uint32_t>(src + length - 4);
    const __m128i both =
        _mm_cvtsi64_si128(static_cast<long long>(head | (static_cast<std::uint64_t>(tail) << 32)));
    if ((escape_mask(both) & 0xFF) == 0) {
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + length - 4, &tail, 4);
      return dst + length;
    }
  }
#else
  if (length >= 8) {
    const std::uint64_t head = load_word<std::uint64_t>(src);
    const std::uint64_t tail = load_word<std::uint64_t>(src + length - 8);
    if (!word_needs_escape(head) && !word_needs_escape(tail)) {
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + length - 8, &tail, 8);
      return dst + length;
    }
  } else if (length >= 4) {
    const std::uint32_t head = load_word<std::uint32_t>(src);
    const std::uint32_t tail = load_word<std::uint32_t>(src + length - 4);
    if (!word_needs_escape(head) && !word_needs_escape(tail)) {
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + length - 4, &tail, 4);
      return dst + length;
    }
  }
#endif
  return escape_portable(dst, src, length);
}

#if defined(__SSE2__)
// Copies 16 bytes at a time; a block that holds an escape is stored whole anyway and the cursor
// moves only past its clean prefix, so the escape then overwrites what follows.
[[gnu::hot]] char* escape_sse2(char* dst, const char* src, std::size_t length) noexcept {
  const char* end = src + length;
  // How many bytes just before `src` were copied unchanged: when they cover the gap, the last
  // partial block is handled as the full block that ends the text, stored over them again.
  std::size_t verbatim = 0;
  while (end - src >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), block);
    const int mask = escape_mask(block);
    if (mask == 0) {
      src += 16;
      dst += 16;
      verbatim += 16;
      continue;
    }
    const int clean = std::countr_zero(static_cast<unsigned>(mask));
    src += clean;
    dst = write_escape(dst + clean, static_cast<unsigned char>(*src));
    ++src;
    verbatim = 0;
  }
  const auto rest = static_cast<std::size_t>(end - src);
  if (rest != 0 && verbatim + rest >= 16) {
    const std::size_t back = 16 - rest;
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    if ((static_cast<unsigned>(escape_mask(block)) >> back) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst - back), block);
      return dst + rest;
    }
  }
  return escape_short(dst, src, rest);
}
#else
char* escape_sse2(char* dst, const char* src, std::size_t length) noexcept {
  return escape_portable(dst, src, length);
}
#endif

#if defined(QUORIL_HAVE_AVX2_KERNEL)
// 32 lanes set where the byte needs an escape, as escape_mask.
[[gnu::target("avx2")]] inline unsigned escape_mask_avx2(__m256i block) noexcept {
  const __m256i limit = _mm256_set1_epi8(0x1F);
  const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(block, limit), limit);
  const __m256i special = _mm256_or_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('"')),
                                          _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\\')));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(control, special)));
}

// As the SSE2 kernel, 32 bytes at a time; what is left goes to the SSE2 kernel.
[[gnu::hot, gnu::target("avx2")]] char* escape_avx2(char* dst, const char* src,
                                                    std::size_t length) noexcept {
  const char* end = src + length;
  std::size_t verbatim = 0;
  while (end - src >= 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), block);
    const unsigned mask = escape_mask_avx2(block);
    if (mask == 0) {
      src += 32;
      dst += 32;
      verbatim += 32;
      continue;
    }
    const int clean = std::countr_zero(mask);
    src += clean;
    dst = write_escape(dst + clean, static_cast<unsigned char>(*src));
    ++src;
    verbatim = 0;
  }
  // As in the SSE2 kernel: the partial last block as the full block that ends the text.
  const auto rest = static_cast<std::size_t>(end - src);
  if (rest != 0 && verbatim + rest >= 32) {
    const std::size_t back = 32 - rest;
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 32));
    if ((escape_mask_avx2(block) >> back) == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst - back), block);
      return dst + rest;
    }
  }
  return escape_sse2(dst, src, rest);
}
#else
char* escape_avx2(char* dst, const char* src, std::size_t length) noexcept {
  return escape_sse2(dst, src, length);
}
#endif

namespace {

#if defined(QUORIL_HAVE_AVX2_KERNEL)
// Chosen once, when the module is loaded.
const bool kUseAvx2 = __builtin_cpu_supports("avx2");
#endif

inline char* escape(char* dst, const char* src, std::size_t length) noexcept {
  if (length < 16) return escape_short(dst, src, length);
#if defined(QUORIL_HAVE_AVX2_KERNEL)
  if (kUseAvx2 && length >= 32) return escape_avx2(dst, src, length);
#endif
#if defined(__SSE2__)
  return escape_sse2(dst, src, length);
#else
  return escape_portable(dst, src, length);
#endif
}

#if defined(__SSE2__)
// A string of 1 to 16 bytes, read as one 16-byte block when that block lies in the page of the
// text's first byte (so the load cannot fault, whatever lies past the text): when none of its
// bytes needs an escape, the block is stored whole and the cursor moves past the text only.
// Returns false, having moved nothing, when the general path has to write it.
[[gnu::no_sanitize_address]] inline bool write_short_json_string(OutputBuffer& out,
                                                                 const char* text,
                                                                 std::size_t length) noexcept {
  constexpr std::uintptr_t kPage = 4096;
  if ((reinterpret_cast<std::uintptr_t>(text) & (kPage - 1)) > kPage - 16) return false;
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  const auto in_text = static_cast<unsigned>((std::uint64_t{1} << length) - 1);
  if ((static_cast<unsigned>(escape_mask(block)) & in_text) != 0) return false;
  char* dst = out.cursor();
  dst[0] = '"';
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 1), block);
  dst[1 + length] = '"';
  out.advance(length + 2);
  return true;
}
#endif

#if defined(__SSE2__)
// A string of 17 to 64 bytes, read as two or four 16-byte blocks taken from both of its ends
// (they overlap, and none reaches outside the text): when none of them holds a byte that needs
// an escape, each is stored at its own offset. Returns false, having moved nothing, when the
// general path has to write it.
inline bool write_medium_json_string(OutputBuffer& out, const char* text,
                                     std::size_t length) noexcept {
  const auto load = [](const char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  const auto store = [](char* at, __m128i block) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), block);
  };
  const __m128i head = load(text);
  const __m128i tail = load(text + length - 16);
  char* dst = out.cursor();
  if (length <= 32) {
    if ((escape_mask(head) | escape_mask(tail)) != 0) return false;
    store(dst + 1, head);
    store(dst + 1 + length - 16, tail);
  } else {
    const __m128i second = load(text + 16);
    const __m128i before_tail = load(text + length - 32);
    if ((escape_mask(head) | escape_mask(second) | escape_mask(before_tail) |
         escape_mask(tail)) != 0) {
      return false;
    }
    store(dst + 1, head);
    store(dst + 17, second);
    store(dst + 1 + length - 32, before_tail);
    store(dst + 1 + length - 16, tail);
  }
  dst[0] = '"';
  dst[1 + length] = '"';
  out.advance(length + 2);
  return true;
}
#endif

// Any string, escaped by the kernels.
[[gnu::noinline]] void write_escaped_json_string(OutputBuffer& out, const char* text,
                                                 std::size_t length) {
  out.reserve((length < kEscapeSlice ? length : kEscapeSlice) * 6 + 34);
  char* dst = out.cursor();
  *dst++ = '"';
  while (length > kEscapeSlice) {
    dst = escape(dst, text, kEscapeSlice);
    text += kEscapeSlice;
    length -= kEscapeSlice;
    out.set_cursor(dst);
    out.reserve((length < kEscapeSlice ? length : kEscapeSlice) * 6 + 33);
    dst = out.cursor();
  }
  dst = escape(dst, text, length);
  *dst++ = '"';
  out.set_cursor(dst);
}

}  // namespace

void write_json_string(OutputBuffer& out, const char* text, std::size_t length) {
#if defined(__SSE2__)
  if (length - 1 < 16) {  // 1 to 16 bytes
    out.reserve(16 * 6 + 2);
    if (write_short_json_string(out, text, length)) return;
  } else if (length - 17 < 48) {  // 17 to 64 bytes
    out.reserve(64 + 2);
    if (write_medium_json_string(out, text, length)) return;
  }
#endif
  write_escaped_json_string(out, text, length);
}

std::size_t find_non_ascii(const char* text, std::size_t from, std::size_t length) noexcept {
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    if (const int high = _mm_movemask_epi8(block)) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(high)));
    }
  }
#endif
  for (; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  }
  return length;
}

void write_json_int(OutputBuffer& out, std::int64_t value) {
  out.reserve(20);
  char* dst = out.cursor();
  auto magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *dst++ = '-';
    magnitude = 0 - magnitude;
  }
  out.set_cursor(write_unsigned(dst, magnitude));
}

bool write_json_float(OutputBuffer& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t magnitude_bits = bits & ~kSignBit;
  if (magnitude_bits > kLargestFinite) return false;
  const double magnitude = std::bit_cast<double>(magnitude_bits);
  if (magnitude >= kUpperLimit) return false;
  if (magnitude != 0.0 && magnitude < kLowerLimit) return false;

  // Room for a sign, "0.000" and 17 digits, or 16 integer digits and ".0", or the point between
  // two 16-byte blocks.
  out.reserve(40);
  char* dst = out.cursor();
  if ((bits & kSignBit) != 0) *dst++ = '-';

  // Every accepted magnitude fits in 64 bits, and every double from 2^52 on is integral.
  const auto integral = static_cast<std::uint64_t>(magnitude);
  if (static_cast<double>(integral) == magnitude) {
    dst = write_unsigned(dst, integral);
    std::memcpy(dst, ".0", 2);
    out.set_cursor(dst + 2);
    return true;
  }

  namespace policy = jkj::dragonbox::policy;
  const auto decimal =
      jkj::dragonbox::to_decimal(magnitude, policy::sign::ignore, policy::trailing_zero::remove,
                                 policy::binary_to_decimal_rounding::away_from_zero);
  const std::uint64_t significand = decimal.significand;
  const int count = decimal_length(significand);
  // The value is 0.d1...dn x 10^point.
  const int point = decimal.exponent + count;
  if (point <= 0) {
    std::memcpy(dst, "0.0000", 2 - point);
    dst = write_unsigned(dst + 2 - point, significand);
  } else {
    // 0 < point < count <= 17: the digits are written aside, then copied as two fixed blocks,
    // the integer digits in front of the point and the fraction digits (at most 16) after it.
    char digits[32];
    write_unsigned(digits, significand);
    std::memcpy(dst, digits, 16);
    dst[point] = '.';
    std::memcpy(dst + point + 1, digits + point, 16);
    dst += count + 1;
  }
  out.set_cursor(dst);
  return true;
}

}  // namespace quoril::json
