// How a str reaches the result, decided in one place: from what this process can do (filled
// once), what a str's header says of it, and how much text the walk has written. Plain C++
// without Python, so that a native check runs the decision as a table
// (tests/native/str_route_check.cpp); the writers in planned_strs.cpp are a switch over the plan.
#pragma once

#include <cstddef>

namespace quoril::json {

// What this process can do, filled once when the module first encodes.
struct RouteMachine {
  bool header_read = false;  // a str's flags, length and UTF-8 form are read from its header
  bool units_read = false;   // its characters are read in place
  // Whether the result's text beyond ASCII is re-encoded straight into its str by the 64-byte
  // kernels (all_written_in_place), which makes writing a str as UTF-8 cheaper than elsewhere,
  // so that only longer strs go in as pieces (RouteLimits::medium).
  bool result_in_place = false;
  // Whether the UTF-8 writer of a str's characters compresses each group's bytes in one step
  // (Utf8FromUnitsKernels::compressing), which writes escapes of two bytes with the characters
  // around them.
  bool utf8_compressed = false;
};

// What a str's header says of it. Where the header is not read, only `ascii` is set (true).
struct StrFacts {
  bool ascii = true;
  unsigned width = 0;          // bytes a character: 1 (Latin-1), 2 or 4; 0 where not read
  bool has_form = true;        // it has a UTF-8 form already
  std::size_t form_bytes = 0;  // and the form's length, where it has one
  std::size_t length = 0;      // in characters
  // Whether it may go in as a piece of its own (may_join: a value of the exact type, or a key or
  // a subclass's str from kMediumWide or kLong characters on by its width; the join copies its
  // characters from its storage).
  bool joinable = false;
};

// What the walk has written so far, and the characters of the long strs met in it, this one's
// with them (counts_as_long).
struct TextSoFar {
  std::size_t bytes = 0;
  std::size_t long_characters = 0;
};

enum class StrPlan {
  kForm,        // the interpreter's UTF-8 form, copied (made first where it has none)
  kUnits,       // UTF-8 written from its characters read in place; no form is made
  kCodePoints,  // UTF-8 written from its code points copied out, where it switches often
  kPieces,      // read in chunks and put into the result as strs of their own (joined)
};

// The thresholds, in characters unless said.
struct RouteLimits {
  // From `medium` characters on a str beyond ASCII may go in as pieces, once a document shows it
  // is made mostly of such strs; from `long` on, unless they are a small part of the text.
  //
  // Without the result written in place (SSE2, portable), UTF-8 costs more than json.dumps from
  // about 64 characters on (0.7x at 120 for CJK and emoji), so both are 64 and 256. With it, a
  // str written as UTF-8 and re-encoded costs 0.3-0.8 ns a character whatever its length, while
  // pieces cost a join and a chunk read per str (about 40 ns) and then 0.3-0.5 ns a character
  // (strs of one length, 100,000 characters in all, fresh or with their forms made; pieces
  // against UTF-8, ns a character):
  //   Latin-1 dense      at 64: 1.2 vs 0.7; at 256: 0.44 vs 0.97; at 512: 0.55 vs 0.92
  //   ASCII and one "é"  at 64: 1.9 vs 0.7; at 256: 0.74 vs 0.51; at 512: 0.33 vs 0.28
  //   CJK                at 64: 1.3 vs 0.8; at 200: 0.57 vs 0.80-0.96
  //   CJK and ASCII      at 64: 1.3 vs 0.8; at 200: 0.56 vs 0.71
  //   emoji              at 64: 1.4 vs 2.0; at 200: 0.67 vs 1.9
  // so pieces start where the two cross: 512 characters for a str of one byte a character,
  // 128 for two (later 64, below), 64 for four (later 48, below; the time a character moves
  // by less than 1.3x across each). A str whose form is made already costs only a copy as
  // UTF-8 (with its form, ns a character):
  //   ASCII and one "é"  at 511: 0.13 (UTF-8); at 512: 0.35 (pieces); Latin-1 at 4096: 0.31
  //   CJK and ASCII      at 127: 0.68 (UTF-8); at 128: 1.17, at 1000: 0.46 (pieces)
  //   CJK                at 1000: 0.82 (UTF-8), 0.41 (pieces)
  // so such a str of one byte a character never goes in as pieces, and one of two only from
  // 1024 on, unless its form holds at least 5 bytes for every 2 characters (dense CJK, whose
  // form costs 0.63-0.82 ns a character to copy and re-encode, where pieces cost 0.41-0.58 from
  // 200 characters on): then from 128 (later 64), as without a form.
  //
  // Emoji values fresh from 48 characters on go faster as pieces too (ns a character, UTF-8
  // against pieces: 2.8 against 2.5 at 48, 2.9 against 2.2 at 63, where json.dumps took 2.5-2.8,
  // so that UTF-8 was 1.1-1.2x its time at 63), so four bytes a character go from 48.
  static constexpr std::size_t kMedium = 64;
  static constexpr std::size_t kLong = 256;
  static constexpr std::size_t kNever = ~std::size_t{0};
  static constexpr std::size_t kMediumWide = 48;
  //
  // Strs of two bytes a character that need no escape are found so by one pass over their
  // characters in place (write_long_str), and copied into the result where it is written with
  // no str made for the text between them (make_str): from 64 characters on that beats UTF-8.
  // 5,000 records of one such str, time as pieces over UTF-8 (fresh / with forms made):
  //   dense CJK          at 48: 0.87-0.90 / 0.83-0.88; at 64: 0.75-0.87 / 0.72; at 96: 0.63-0.67
  //   CJK and ASCII      at 32: 1.3-1.8; at 48: 1.03-1.09; at 64: 0.93-0.98; at 128: 0.75-0.79
  //   ASCII and one CJK  at 48: 1.2-1.3; at 64: 1.09-1.15; at 96: 1.1-1.16; at 128: 0.75-0.79
  // (with forms only dense ones go so, below), so two bytes a character go from 64 on.
  static constexpr std::size_t kMediumInPlace[5] = {kMedium, 512, kMedium, kMedium, kMediumWide};
  static constexpr std::size_t kMediumInPlaceWithForm[5] = {kMedium, kNever, 1024, kMedium,
                                                            kMediumWide};
  //
  // Nor does one whose form is mostly ASCII (under 5 bytes for every 4 characters), whatever its
  // width: its form is copied at memory speed and re-encoded as fast, where its pieces are
  // written in two or four bytes a character and, with escapes, made by the interpreter's
  // decoders (one str of 5,000 ASCII characters, an escape every 80 and one CJK character at
  // the end, with its form: 0.74x the time of json.dumps, 6.4x orjson, as pieces).
  static constexpr std::size_t medium(const RouteMachine& machine, const StrFacts& str) noexcept {
    if (!machine.result_in_place || str.width > 4) return kMedium;
    if (!str.has_form || (str.width == 2 && 2 * str.form_bytes >= 5 * str.length)) {
      return kMediumInPlace[str.width];
    }
    if (4 * str.form_bytes < 5 * str.length) return kNever;
    return kMediumInPlaceWithForm[str.width];
  }
  static constexpr std::size_t long_from(const RouteMachine& machine,
                                         const StrFacts& str) noexcept {
    const std::size_t from = medium(machine, str);
    return from > kLong ? from : kLong;
  }
  // The shortest `medium` of all: a shorter str with a form takes the form on every machine.
  static constexpr std::size_t kShortest = kMediumWide;
  // Bytes of text written before medium strs may go in as pieces: enough to tell the two kinds
  // of document apart (one mostly of such strs, where joining pays, and one where they are a
  // small part, which twitter.json is: joining them there cost 5-25%).
  static constexpr std::size_t kTextBeforeMedium = 4096;
  // Long strs go in as pieces while they hold at least one character for this many bytes of
  // text (one written as UTF-8 takes up to four bytes a character).
  static constexpr std::size_t kLongShare = 4;
  // Where characters cannot be read in place, a str without a form shorter than this is written
  // from its code points (copied into the stack) when it switches between ASCII and other
  // characters at least kSwitches times: the interpreter's form of "a\u2028b" already costs
  // more than json.dumps takes.
  static constexpr std::size_t kCodePoints = 64;
  static constexpr std::size_t kSwitches = 2;
};

// Whether a str may go in as a piece of its own (StrFacts::joinable): a value of the exact type
// from `medium` on; a dict key or a subclass's str of four bytes a character from kMediumWide on,
// others only from kLong on (`width` 0 where the header is not read). Keys and subclass strs of
// one or two bytes a character, 64 to 255 long, with escapes lost as pieces (40,000 keys and
// values of 65 mixed-width characters, an escape every 16: 1.85x the time of json.dumps as
// pieces, 0.64x as UTF-8; 20,000 subclass values of 128 CJK, an escape every 5, with forms: 1.32x
// against 0.60x), while from 256 on pieces win (4,000 subclass values of 575 emoji: 0.52x against
// 1.42x). Those of four bytes a character cost twice as UTF-8 (written, then re-encoded into
// code points at about 1.4 ns a character), so they win as pieces from kMediumWide on: 2,000 fresh
// keys of 100 to 255 emoji took 3.0-3.3 ns a character as UTF-8 (1.15-1.35x json.dumps), 1.4-1.9 as
// pieces; with their forms made, 1.9-2.1 against 0.7-1.1 (measured where the result is written
// in place; elsewhere the earlier bound stays). One with escapes goes into the text after all
// where that is cheaper (escaped_pieces).
constexpr bool may_join(const RouteMachine& machine, bool exact_value, std::size_t length,
                        unsigned width) noexcept {
  const bool wide = width == 4 && machine.result_in_place;
  return exact_value || length >= (wide ? RouteLimits::kMediumWide : RouteLimits::kLong);
}

// Whether the str's characters count among those of the long strs (TextSoFar).
constexpr bool counts_as_long(const RouteMachine& machine, const StrFacts& str) noexcept {
  return machine.header_read && !str.ascii && str.joinable &&
         str.length >= RouteLimits::medium(machine, str);
}

// Whether the str takes its form whatever the machine and the text (plan gives kForm): the
// decision the walk makes inline, before it asks for the plan.
constexpr bool plain_form(const StrFacts& str) noexcept {
  return str.ascii || (str.has_form && (str.length < RouteLimits::kShortest || !str.joinable));
}

// How the str is written.
constexpr StrPlan plan(const RouteMachine& machine, const StrFacts& str,
                       const TextSoFar& text) noexcept {
  if (!machine.header_read || str.ascii) return StrPlan::kForm;
  if (counts_as_long(machine, str) &&
      text.long_characters * RouteLimits::kLongShare >= text.bytes &&
      (str.length >= RouteLimits::long_from(machine, str) ||
       text.bytes >= RouteLimits::kTextBeforeMedium)) {
    return StrPlan::kPieces;
  }
  if (str.has_form) return StrPlan::kForm;
  if (machine.units_read) return StrPlan::kUnits;
  return str.length < RouteLimits::kCodePoints ? StrPlan::kCodePoints : StrPlan::kForm;
}

// Where a str planned as pieces (kPieces) needs escapes, how it goes after all: as pieces, the
// chunks with escapes as new strs of their escaped text; or into the text, as its form where it
// has one, else as UTF-8 written from its characters, which is faster than a str of the escaped
// text that the join then copies again. Into the text go medium ones of one or two bytes a
// character, and those of two at any length, whose UTF-8 is written and re-encoded faster than
// the interpreter's UTF-16 decoder makes strs of their escaped chunks (1,000 keys of 1,024 CJK
// characters, an escape every 80: 0.75x the time of json.dumps against 1.19x; 1,000 values of
// 300: 0.79x against 1.12x); with forms: 5,000 values of 65 mixed-width characters, an escape
// every 16, 0.54x against 0.98x as pieces; of 128 CJK, an escape every 5, 0.57x against 0.78x.
// Long ones of one byte are faster as pieces. All this only where the UTF-8 writer compresses.
//
// Those of four bytes a character go by their UTF-8 (wide_into_text), since what each route costs
// is told by it: in the text, the UTF-8 is written and then re-encoded into code points, and the
// re-encoding takes a window that holds a character above U+FFFF 16 positions at a time, so that
// it costs by the byte; as pieces, a str costs a fixed part (a new str of the escaped chunk, an
// item of the join) and then about as much a character whatever its width (reading, escaping,
// copying its code points three times; on long documents the pages of the new strs are faulted
// in as well, where the text's buffer is kept between calls). So medium ones go into the text
// whatever their characters, and long ones while their UTF-8 takes at most two bytes a character
// (ASCII or Latin-1 with the odd emoji). Ours / json.dumps, in the text against as pieces, 300
// to 3,000 keys and values, an escape every 80: of 511 characters, ASCII with one emoji in 16
// (1.19 bytes a character): 0.64-0.69 against 0.80-0.91 first, 0.29-0.38 against 0.30-0.42
// later; one in 8: 0.75-0.76 against 0.80-0.97, 0.41-0.64 against 0.63-0.96; one in 4 (1.75
// bytes): 0.84-0.91 against 0.84-1.10, 0.49-0.75 against 0.67-1.01; one in 2 (2.5 bytes):
// 0.93-1.13 against 0.80-1.15, 0.62-0.95 against 0.63-1.10; of 2,000, one in 4: 0.56-0.68
// against 0.60-0.73; one in 2: 0.62-0.95 against 0.54-0.78, 0.56-1.07 against 0.39-0.87; of 300
// ASCII and one emoji: 0.61 against 1.03; of 511 emoji: 1.2-1.8 against 0.7-1.2. The str's UTF-8
// is counted over the characters read so far, once one of them needs an escape (for a str of up
// to 2,048 characters, all of them), their first ones first (wide_sample_too_wide).
//
// A medium one that goes so and has a form, and whose characters are not read in place, is told
// by a look at its form's bytes before its characters are read (2,000 values of 128 CJK
// characters, an escape every 5, with forms: 2.4 ns a character at 127, 3.3 at 128 when read
// first); one read in place (four bytes a character) or a long one is read first, as the look
// costs more than it saves where there is none (emoji values of 255 characters with forms: 0.94
// ns a character with it, 0.68 without).
struct EscapedPieces {
  bool into_text = false;   // with escapes, it goes into the text
  bool form_first = false;  // its form is looked at for escapes before its characters are read
  bool by_utf8 = false;     // it goes into the text where wide_into_text says so
};
constexpr EscapedPieces escaped_pieces(const RouteMachine& machine, std::size_t length,
                                       unsigned width, bool read_in_place, bool has_form) noexcept {
  EscapedPieces route;
  route.by_utf8 = machine.utf8_compressed && width == 4;
  route.into_text =
      machine.utf8_compressed && width != 4 && (length < RouteLimits::kLong || width == 2);
  route.form_first = route.into_text && length < RouteLimits::kLong && !read_in_place && has_form;
  return route;
}

// Whether a str of `length` characters of four bytes with escapes goes into the text whatever its
// characters (EscapedPieces::by_utf8), so that they need not be counted: a medium one.
constexpr bool wide_into_text_always(std::size_t length) noexcept {
  return length < RouteLimits::kLong;
}

// Whether a long one, `read` of whose characters take `read_bytes` of UTF-8, goes into the text:
// while those take at most two bytes a character.
constexpr bool wide_into_text(std::size_t read, std::size_t read_bytes) noexcept {
  return read_bytes <= 2 * read;
}

// Their first kWideSample characters are counted first: where those take more than 2.5 bytes a
// character (emoji, CJK with emoji), the str goes as pieces without more counting; else all are
// counted (a str whose first characters are ASCII and the rest emoji goes as pieces so too). A
// str that goes into the text is so always counted whole, and one misjudged by its first
// characters only goes as pieces, as it did before its UTF-8 was looked at; counting all of a
// str of 511 emoji or mixed widths cost 3-10% of its time as pieces, its first 64 about 1%.
inline constexpr std::size_t kWideSample = 64;
constexpr bool wide_sample_too_wide(std::size_t sampled, std::size_t bytes) noexcept {
  return 2 * bytes > 5 * sampled;
}

}  // namespace quoril::json
