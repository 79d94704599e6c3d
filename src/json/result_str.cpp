// The result str made of the walk's text and the strs it inserted: decoded, re-encoded or
// written in place, whole or in pieces joined.
#include "json/result_str.hpp"

#include "attributes.hpp"
#include "debug_check.hpp"
#include "failure.hpp"
#include "json/kept_memory.hpp"
#include "json/output_buffer.hpp"
#include "json/result_text.hpp"
#include "json/str_layout.hpp"
#include "json/string_writer.hpp"
#include "simd/platform.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace quoril::json {

// Inserted strs are joined with the text when they hold at least one character for this many
// bytes of text; fewer are written into the text (make_str). While the walk runs, long strs are
// put in while they hold one character for RouteLimits::kLongShare bytes of text (a looser
// bound, since those written as UTF-8 take up to four bytes a character).
constexpr std::size_t kInsertedShare = 8;

#if defined(QUORIL_DEBUG_CHECKS)
// Whether the writers reported every byte from 0x80 up in the text, in order.
bool non_ascii_fully_reported(const OutputBuffer& out) {
  std::size_t done = 0;
  for (const OutputBuffer::Stretch& stretch : out.non_ascii()) {
    if (stretch.begin < done || stretch.end < stretch.begin || stretch.end > out.size()) {
      return false;
    }
    if (find_non_ascii(out.data(), done, stretch.begin) != stretch.begin) return false;
    done = stretch.end;
  }
  return find_non_ascii(out.data(), done, out.size()) == out.size();
}
#endif

// Whether the stretches of UTF-8 text hold a character above U+00FF: a lead byte from 0xC4 up.
// The widest character in the stretches of UTF-8 text; the scan stops at the first character
// above U+FFFF, a kilobyte at a time.
Widest widest_in(const char* text, const std::vector<OutputBuffer::Stretch>& stretches) {
  constexpr std::size_t kStep = 1024;
  unsigned char high = 0;
  for (const OutputBuffer::Stretch& stretch : stretches) {
    for (std::size_t from = stretch.begin; from < stretch.end; from += kStep) {
      const std::size_t to = stretch.end - from > kStep ? from + kStep : stretch.end;
      for (std::size_t i = from; i < to; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        high = byte > high ? byte : high;
      }
      if (high >= 0xF0) return Widest::kAstral;
    }
  }
  return widest_of_byte(high);
}

// Whether this build re-encodes text before the interpreter makes a str of it (text_str): where
// it has the vector kernel for it.
#if defined(QUORIL_SIMD_X86_64)
constexpr bool kReencodingBuilt = true;
#else
constexpr bool kReencodingBuilt = false;
#endif

// Whether re-encoding the text (text_str) is worth it, judged from windows of kSampleWindow
// bytes at the start of the first, the middle and the last stretch of non-ASCII text, and the
// width to re-encode it into. The interpreter's UTF-8 decoder takes a branch per character on
// its kind and mispredicts where the text switches from ASCII to other characters, which costs
// it up to 2.5 ns a byte on random mixes; on long runs of ASCII it is faster than anything. So
// text is re-encoded where it switches at least once in kSwitchEvery bytes, and, with the
// 64-byte kernels (0.2 ns a byte where the decoder takes 0.5 on pure CJK), where at least one
// character in kDenseEvery bytes is beyond ASCII, unless more than one in kRareAstral of those
// is above U+FFFF: the interpreter makes a str of four-byte units from code points at only
// about the decoder's speed on text that does not switch (twitter.json: 185 us against 146),
// and its UTF-16 decoder mispredicts on surrogate pairs as its UTF-8 one does on lead bytes;
// fewer go as pairs in UTF-16. An estimate: it decides how the result is made, never what it
// holds.
std::optional<Widest> reencoding_for(const char* text,
                                     const std::vector<OutputBuffer::Stretch>& stretches) {
  constexpr std::size_t kSampleWindow = 2048;
  constexpr std::size_t kSwitchEvery = 16;
  constexpr std::size_t kDenseEvery = 8;
  constexpr std::size_t kRareAstral = 64;
  if (!kReencodingBuilt || stretches.empty()) return std::nullopt;
  const ReencodeKernels& kernels = reencode_kernels();
  std::size_t bytes = 0;
  std::size_t switches = 0;
  std::size_t beyond_ascii = 0;
  std::size_t astral = 0;
  const std::size_t picks[] = {0, stretches.size() / 2, stretches.size() - 1};
  for (std::size_t pick = 0; pick < 3; ++pick) {
    if (pick > 0 && picks[pick] == picks[pick - 1]) continue;
    const OutputBuffer::Stretch& stretch = stretches[picks[pick]];
    const std::size_t end =
        stretch.end - stretch.begin > kSampleWindow ? stretch.begin + kSampleWindow : stretch.end;
    const TextMix mix = kernels.mix(text + stretch.begin, end - stretch.begin);
    switches += mix.switches;
    beyond_ascii += mix.beyond_ascii;
    astral += mix.astral;
    bytes += end - stretch.begin;
  }
  if (switches * kSwitchEvery >= bytes) return widest_in(text, stretches);
  if (!kernels.wide || beyond_ascii * kDenseEvery < bytes || astral * kRareAstral > beyond_ascii) {
    return std::nullopt;
  }
  const Widest widest = widest_in(text, stretches);
  if (WrittenStrs::get().available()) return widest;
  // UTF-16 (text_str), with the few characters above U+FFFF as surrogate pairs.
  return widest == Widest::kAstral ? Widest::kBmp : widest;
}

// Whether all text beyond ASCII is written into its str in place (text_str): where strs are
// written so and the 64-byte kernels re-encode any mix of characters faster than the
// interpreter decodes it. The 16-byte ones are slower than its UTF-8 decoder on text that
// seldom switches between ASCII and other characters (twitter.json: 12%), which keeps the rule
// of reencoding_for.
bool all_written_in_place() {
  return kReencodingBuilt && reencode_kernels().wide && WrittenStrs::get().available();
}

// Memory for a re-encoding of the text, kept by the thread between calls (kept_memory.hpp).
template <class Unit>
struct Scratch {
  explicit Scratch(std::size_t count) : bytes(count * sizeof(Unit)) {
    if (bytes >= kKeptFrom) {
      units = static_cast<Unit*>(take_kept(KeptUse::kReencoding, bytes, bytes));
    } else {
      units = static_cast<Unit*>(std::malloc(bytes));
      if (units == nullptr) throw std::bad_alloc();
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (bytes >= kKeptFrom) {
      give_back_kept(KeptUse::kReencoding, units, bytes);
    } else {
      std::free(units);
    }
  }
  std::size_t bytes;
  Unit* units = nullptr;
};

// The str of the `count` units `reencode` writes for `length` bytes of text whose widest
// character is `widest`, written in place (WrittenStrs); null where the str made for them is
// not as expected. The str has room for its units only, and a kernel may write up to
// kReencodeOverrun units past those it gives: so the text is written in two parts, all but its
// last characters (at least kReencodeOverrun of them) straight into the str, those through a
// small buffer. A str made exactly to size also keeps the allocator from mapping fresh pages for
// it at every call, as it does for a block larger than the last one freed.
template <class Unit>
Ref written_str(const char* text, std::size_t length, std::size_t count, Widest widest,
                std::size_t (*reencode)(const char*, std::size_t, Unit*) noexcept) {
  BlankStr blank = WrittenStrs::get().blank(count, widest);
  if (blank.units == nullptr) return Ref();
  Unit* const units = static_cast<Unit*>(blank.units);
  constexpr std::size_t kLastBytes = 4 * kReencodeOverrun;  // a character takes up to 4
  std::size_t cut = length > kLastBytes ? length - kLastBytes : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t first = cut > 0 ? reencode(text, cut, units) : 0;
  Unit last[kLastBytes + 3 + kReencodeSlack];
  const std::size_t rest = reencode(text + cut, length - cut, last);
  if (first + rest != count) fail_internal("re-encoded text and its count of characters differ");
  std::memcpy(units + first, last, rest * sizeof(Unit));
  return std::move(blank.str);
}

// The widest character and the continuation bytes of the stretches (offsets from `base`).
TextShape shape_of(const char* base, const std::vector<OutputBuffer::Stretch>& stretches) {
  const ReencodeKernels& kernels = reencode_kernels();
  TextShape total;
  for (const OutputBuffer::Stretch& stretch : stretches) {
    const TextShape shape = kernels.shape(base + stretch.begin, stretch.end - stretch.begin);
    total.widest = std::max(total.widest, shape.widest);
    total.continuations += shape.continuations;
  }
  return total;
}

// The str the interpreter's `decode` makes of the units `reencode` writes for the text, in
// native byte order.
template <class Unit, class Decode>
Ref reencoded_str(const char* text, std::size_t length,
                  std::size_t (*reencode)(const char*, std::size_t, Unit*) noexcept,
                  Decode decode) {
  Scratch<Unit> units(length + kReencodeSlack);
  const std::size_t count = reencode(text, length, units.units);
  int byte_order = std::endian::native == std::endian::little ? -1 : 1;
  return require_object(decode(reinterpret_cast<const char*>(units.units),
                               static_cast<Py_ssize_t>(count * sizeof(Unit)), nullptr,
                               &byte_order));
}

// The str of `length` bytes of UTF-8 text. Without `reencode`, the interpreter decodes it.
// With it, `widest` is the text's widest character and `characters` its count of them, and the
// text is re-encoded into Latin-1, UTF-16 or code points (see reencoding_for), or copied if it
// is all ASCII: written straight into the str where strs are made so (WrittenStrs), or else
// handed to the interpreter, which makes a str of them at about the speed of a copy whatever
// the mix (result_text.hpp).
Ref text_str(const char* text, std::size_t length, Widest widest, bool reencode,
             std::size_t characters) {
  if (!reencode) widest = Widest::kAscii;
  const ReencodeKernels& kernels = reencode_kernels();
  if (reencode && widest != Widest::kAscii && WrittenStrs::get().available()) {
    Ref written =
        widest == Widest::kLatin1 ? written_str(text, length, characters, widest, kernels.to_latin1)
        : widest == Widest::kBmp  ? written_str(text, length, characters, widest, kernels.to_utf16)
                                  : written_str(text, length, characters, widest, kernels.to_utf32);
    if (written) return written;
  }
  // ASCII is copied into its str where that beats the interpreter's ASCII decoder, whose set-up
  // costs less on short text (at 100 bytes, 3 ns less; at 1000, 30 ns more).
  constexpr std::size_t kAsciiCopiedFrom = 256;
  if (reencode && widest == Widest::kAscii && length >= kAsciiCopiedFrom &&
      WrittenStrs::get().available()) {
    BlankStr blank = WrittenStrs::get().blank(length, Widest::kAscii);
    if (blank.units != nullptr) {
      std::memcpy(blank.units, text, length);
      return std::move(blank.str);
    }
  }
  switch (widest) {
    case Widest::kLatin1:
      return reencoded_str(text, length, kernels.to_latin1,
                           [](const char* units, Py_ssize_t size, const char* errors, int*) {
                             return PyUnicode_DecodeLatin1(units, size, errors);
                           });
    case Widest::kAstral:
      // Code points: the interpreter's UTF-16 decoder mispredicts on surrogates as its UTF-8
      // one does on lead bytes; its UTF-32 one takes 0.5 ns a character whatever the mix.
      return reencoded_str(text, length, kernels.to_utf32, PyUnicode_DecodeUTF32);
    case Widest::kBmp:  // or text with a few characters above it, as surrogate pairs
      return reencoded_str(text, length, kernels.to_utf16, PyUnicode_DecodeUTF16);
    case Widest::kAscii:
      break;
  }
  return require_object(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length)));
}

// The str of the text from `begin` to `end` of `base`, whose bytes from 0x80 up all lie in
// `stretches`, re-encoded (text_str) into `widest`, or where none is given into the width its
// widest character needs; its characters are counted only where the str is written in place.
Ref reencoded_text_str(const char* base, std::size_t begin, std::size_t end,
                       const std::vector<OutputBuffer::Stretch>& stretches,
                       std::optional<Widest> widest = std::nullopt) {
  const std::size_t length = end - begin;
  if (!widest || WrittenStrs::get().available()) {
    const TextShape shape = shape_of(base, stretches);
    return text_str(base + begin, length, widest.value_or(shape.widest), true,
                    length - shape.continuations);
  }
  return text_str(base + begin, length, *widest, true, length);
}

// The str of UTF-8 text. The interpreter decodes ASCII several times faster than anything
// else, but from the first non-ASCII byte on it decodes the whole rest on its slow path. So a
// long text whose non-ASCII characters are few and far apart is decoded in pieces, cut at the
// edges of the stretches where the writers reported non-ASCII text (always character
// boundaries; stretches closer than OutputBuffer::kStretchGap are already one), and the pieces
// are joined. Joining costs a copy of the whole text and a little per piece, so it is done only
// when the ASCII that would otherwise go through the slow path is plenty: text with more than
// one byte in kDenseShare in non-ASCII stretches, or with less than kSlowTailWorthCutting bytes
// after its first non-ASCII stretch, is decoded whole. So is text with no character above
// U+00FF: there the slow path still copies ASCII a word at a time, and one pass costs less than
// the pieces and the join. Of the text itself, only the bytes in the stretches are read.
//
// The slow path takes a branch per character on its kind, so text that switches between ASCII
// and other characters every few bytes costs it up to 2.5 ns a byte; such text, and with the
// 64-byte kernels any text dense with characters beyond ASCII up to U+FFFF (reencoding_for), is
// re-encoded first into UTF-16, Latin-1 or code points (text_str). With the 64-byte kernels and
// strs written in place, all text beyond ASCII is re-encoded (all_written_in_place).
//
// The strs inserted by the walk (long ones, see Encoder::write_long_str) cut the text into
// ranges, each decoded by the same rule, and go between them into the join.
// Walks the stretches of non-ASCII text of a buffer range by range, the ranges in order: gives
// each stretch that lies in a range cut to it (one that reaches into the next range is given
// again, cut to that one).
class StretchCursor {
 public:
  explicit StretchCursor(const std::vector<OutputBuffer::Stretch>& stretches)
      : stretches_(stretches) {}

  // Calls take(from, to) for each stretch in [begin, end), cut to it.
  template <class Take>
  void within(std::size_t begin, std::size_t end, Take take) {
    while (next_ < stretches_.size() && stretches_[next_].begin < end) {
      const OutputBuffer::Stretch& stretch = stretches_[next_];
      const std::size_t from = stretch.begin > begin ? stretch.begin : begin;
      const std::size_t to = stretch.end < end ? stretch.end : end;
      if (to > from) take(from, to);
      if (stretch.end > end) break;
      ++next_;
    }
  }

 private:
  const std::vector<OutputBuffer::Stretch>& stretches_;
  std::size_t next_ = 0;  // the first stretch that may reach into the next range
};

class ResultPieces {
 public:
  static constexpr std::size_t kDenseShare = 8;
  static constexpr std::size_t kSlowTailWorthCutting = 64 * 1024;

  explicit ResultPieces(const OutputBuffer& out) : out_(out), cursor_(out.non_ascii()) {}

  // Appends the text from `begin` to `end`, which follow the ranges appended before.
  void add_text(std::size_t begin, std::size_t end) {
    if (begin == end) return;
    stretches_.clear();
    cursor_.within(begin, end,
                   [this](std::size_t from, std::size_t to) { stretches_.push_back({from, to}); });
    if (stretches_.empty()) return add_decoded(begin, end, true);
    if (all_written_in_place()) {
      return pieces_.push_back(reencoded_text_str(out_.data(), begin, end, stretches_));
    }
    if (const std::optional<Widest> widest = reencoding_for(out_.data(), stretches_)) {
      return pieces_.push_back(reencoded_text_str(out_.data(), begin, end, stretches_, widest));
    }
    if (end - stretches_.front().begin < kSlowTailWorthCutting) {
      return add_decoded(begin, end, false);
    }
    std::size_t stretch_bytes = 0;
    for (const OutputBuffer::Stretch& stretch : stretches_) {
      stretch_bytes += stretch.end - stretch.begin;
    }
    if (stretch_bytes * kDenseShare > end - begin ||
        widest_in(out_.data(), stretches_) == Widest::kLatin1) {
      return add_decoded(begin, end, false);
    }
    std::size_t done = begin;
    for (const OutputBuffer::Stretch& stretch : stretches_) {
      add_decoded(done, stretch.begin, true);
      add_decoded(stretch.begin, stretch.end, false);
      done = stretch.end;
    }
    add_decoded(done, end, true);
  }

  void add_str(Ref str) { pieces_.push_back(std::move(str)); }

  std::size_t size() const noexcept { return pieces_.size(); }

  // The pieces joined into one str; the text is no longer read.
  Ref join() {
    if (pieces_.size() == 1) return std::move(pieces_.front());
    Ref list = require_object(PyList_New(static_cast<Py_ssize_t>(pieces_.size())));
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pieces_[i].release());
    }
    Ref empty = require_object(PyUnicode_FromStringAndSize("", 0));
    return require_object(PyUnicode_Join(empty.get(), list.get()));
  }

 private:
  // Text all ASCII, or else decoded by the interpreter.
  void add_decoded(std::size_t begin, std::size_t end, bool ascii) {
    if (begin == end) return;
    pieces_.push_back(
        text_str(out_.data() + begin, end - begin, Widest::kAscii, ascii, end - begin));
  }

  const OutputBuffer& out_;
  std::vector<Ref> pieces_;
  StretchCursor cursor_;
  std::vector<OutputBuffer::Stretch> stretches_;  // those of the range being added
};

// The text with the inserted strs written into it as UTF-8, with the stretches of non-ASCII text
// moved along; false (with nothing pending) if a UTF-8 form cannot be made.
QUORIL_COLD QUORIL_NOINLINE bool merge_insertions(const OutputBuffer& out,
                                                  const std::vector<Insertion>& insertions,
                                                  OutputBuffer& merged) {
  StretchCursor cursor(out.non_ascii());
  const auto copy_text = [&](std::size_t begin, std::size_t end) {
    const std::size_t base = merged.size();
    merged.append(out.data() + begin, end - begin);
    cursor.within(begin, end, [&](std::size_t from, std::size_t to) {
      merged.note_non_ascii(base + (from - begin), base + (to - begin));
    });
  };
  // The UTF-8 forms first, so that the merged text takes its room once; each str keeps its form,
  // so asking again below costs no more than a lookup.
  std::size_t total = out.size();
  for (const Insertion& insertion : insertions) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(insertion.str.get(), &size) == nullptr) {
      PyErr_Clear();
      return false;
    }
    total += static_cast<std::size_t>(size);
  }
  merged.reserve(total);
  std::size_t done = 0;
  for (const Insertion& insertion : insertions) {
    copy_text(done, insertion.offset);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(insertion.str.get(), &size);
    QUORIL_DEBUG_CHECK(text != nullptr);
    const std::size_t base = merged.size();
    merged.append(text, static_cast<std::size_t>(size));
    merged.note_non_ascii(base, merged.size());
    done = insertion.offset;
  }
  copy_text(done, out.size());
  return true;
}

// Re-encodes `length` bytes of text at `units`, where `room` units are left in the str: a kernel
// may write up to kReencodeOverrun units past those it gives, so text that ends near the str's
// end has its last characters (at least kReencodeOverrun of them) re-encoded through a small
// buffer, as in written_str. Gives the count of units written, or ~0 where they would not fit.
template <class Unit>
std::size_t reencode_at(const char* text, std::size_t length, Unit* units, std::size_t room,
                        std::size_t (*reencode)(const char*, std::size_t, Unit*) noexcept) {
  if (length + kReencodeOverrun <= room) return reencode(text, length, units);
  constexpr std::size_t kLastBytes = 4 * kReencodeOverrun;
  std::size_t cut = length > kLastBytes ? length - kLastBytes : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t first = cut > 0 ? reencode(text, cut, units) : 0;
  Unit last[kLastBytes + 3 + kReencodeSlack];
  const std::size_t rest = reencode(text + cut, length - cut, last);
  if (first + rest > room) return ~std::size_t{0};
  std::memcpy(units + first, last, rest * sizeof(Unit));
  return first + rest;
}

// Copies `count` characters of `width` bytes each to `to`, widened to Unit (never narrowed).
template <class Unit, class From>
void widen_units(Unit* to, const void* from, std::size_t count) {
  if constexpr (sizeof(From) == sizeof(Unit)) {
    std::memcpy(to, from, count * sizeof(Unit));
  } else {
    const auto* const source = static_cast<const From*>(from);
    for (std::size_t i = 0; i < count; ++i) to[i] = source[i];
  }
}

// The characters of the inserted strs, read in place, with the widest of them.
struct InsertedUnits {
  const void* data;
  unsigned width;
  std::size_t count;
};

// The units of the result written into one str: the text's ranges re-encoded, and the inserted
// strs' characters copied (widened where narrower) between them, at their place. False where
// they do not add up to `total` (nothing is then returned).
template <class Unit>
bool write_joined(Unit* units, std::size_t total, const OutputBuffer& out,
                  const std::vector<Insertion>& insertions,
                  const std::vector<InsertedUnits>& inserted,
                  std::size_t (*reencode)(const char*, std::size_t, Unit*) noexcept) {
  std::size_t written = 0;
  std::size_t done = 0;
  const auto add_text = [&](std::size_t end) {
    if (end == done) return true;
    const std::size_t count =
        reencode_at(out.data() + done, end - done, units + written, total - written, reencode);
    if (count > total - written) return false;
    written += count;
    done = end;
    return true;
  };
  for (std::size_t i = 0; i < insertions.size(); ++i) {
    if (!add_text(insertions[i].offset)) return false;
    const InsertedUnits& piece = inserted[i];
    if (piece.count > total - written || piece.width > sizeof(Unit)) return false;
    if (piece.width == 1) {
      widen_units<Unit, std::uint8_t>(units + written, piece.data, piece.count);
    } else if (piece.width == 2) {
      widen_units<Unit, std::uint16_t>(units + written, piece.data, piece.count);
    } else {
      widen_units<Unit, std::uint32_t>(units + written, piece.data, piece.count);
    }
    written += piece.count;
  }
  return add_text(out.size()) && written == total;
}

// The result with its inserted strs, written into one str in place (WrittenStrs): the same
// characters the pieces and their join give, without a str made for each range of text and
// without the join's copy, so that an inserted str costs little more than its characters' copy.
// Null where an inserted str's characters are not read in place or the str is not made so.
Ref joined_in_place(const OutputBuffer& out, const std::vector<Insertion>& insertions) {
  const StrHeader& header = StrHeader::get();
  std::vector<InsertedUnits> inserted;
  inserted.reserve(insertions.size());
  const TextShape shape = shape_of(out.data(), out.non_ascii());
  Widest widest = shape.widest;
  std::size_t total = out.size() - shape.continuations;
  for (const Insertion& insertion : insertions) {
    PyObject* const str = insertion.str.get();
    const std::size_t count = StrHeader::length(str);
    InsertedUnits piece{header.ascii_units(str), 1, count};
    Widest piece_widest = Widest::kAscii;
    if (piece.data == nullptr) {
      const StrHeader::Units units = header.units(str);
      if (units.data == nullptr) return Ref();
      piece = InsertedUnits{units.data, units.width, count};
      // A str not all ASCII has the narrowest width that holds its characters.
      piece_widest = units.width == 1   ? Widest::kLatin1
                     : units.width == 2 ? Widest::kBmp
                                        : Widest::kAstral;
    }
    widest = std::max(widest, piece_widest);
    total += count;
    inserted.push_back(piece);
  }
  const ReencodeKernels& kernels = reencode_kernels();
  BlankStr blank = WrittenStrs::get().blank(total, widest);
  if (blank.units == nullptr) return Ref();
  bool written = false;
  if (widest == Widest::kAscii || widest == Widest::kLatin1) {
    written = write_joined(static_cast<std::uint8_t*>(blank.units), total, out, insertions,
                           inserted, kernels.to_latin1);
  } else if (widest == Widest::kBmp) {
    written = write_joined(static_cast<std::uint16_t*>(blank.units), total, out, insertions,
                           inserted, kernels.to_utf16);
  } else {
    written = write_joined(static_cast<std::uint32_t*>(blank.units), total, out, insertions,
                           inserted, kernels.to_utf32);
  }
  if (!written) fail_internal("joined text and its count of characters differ");
  return std::move(blank.str);
}

QUORIL_HOT Ref make_str(OutputBuffer& out, std::vector<Insertion>& insertions) {
  QUORIL_DEBUG_CHECK(non_ascii_fully_reported(out));
  // A join copies the whole result once more. Where the inserted strs are a small part of it,
  // that costs more than decoding them with the rest (one 300-character str in twitter.json made
  // the call 15% slower), so they are written into the text instead, as UTF-8.
  // Where the result is written in place, its inserted strs are copied into it at their place,
  // which costs no more than writing them into the text.
  if (!insertions.empty() && all_written_in_place()) {
    if (Ref joined = joined_in_place(out, insertions)) return joined;
  }
  if (!insertions.empty()) {
    std::size_t inserted = 0;
    for (const Insertion& insertion : insertions) {
      inserted += static_cast<std::size_t>(PyUnicode_GetLength(insertion.str.get()));
    }
    if (inserted * kInsertedShare < out.size()) {
      OutputBuffer merged;
      if (merge_insertions(out, insertions, merged)) {
        std::vector<Insertion> none;
        out.free_memory();
        return make_str(merged, none);
      }
    }
  }
  const std::vector<OutputBuffer::Stretch>& stretches = out.non_ascii();
  if (insertions.empty() && (stretches.empty() || out.size() - stretches.front().begin <
                                                      ResultPieces::kSlowTailWorthCutting)) {
    // One piece, as the rule below would make it, without its bookkeeping.
    if (stretches.empty()) {
      return text_str(out.data(), out.size(), Widest::kAscii, true, out.size());
    }
    if (all_written_in_place()) return reencoded_text_str(out.data(), 0, out.size(), stretches);
    const std::optional<Widest> widest = reencoding_for(out.data(), stretches);
    if (!widest) return text_str(out.data(), out.size(), Widest::kAscii, false, out.size());
    return reencoded_text_str(out.data(), 0, out.size(), stretches, widest);
  }
  ResultPieces pieces(out);
  std::size_t done = 0;
  for (Insertion& insertion : insertions) {
    pieces.add_text(done, insertion.offset);
    pieces.add_str(std::move(insertion.str));
    done = insertion.offset;
  }
  pieces.add_text(done, out.size());
  if (pieces.size() == 0) return require_object(PyUnicode_FromStringAndSize("", 0));
  // The pieces hold the text now; the join makes one more copy of it.
  if (pieces.size() > 1) out.free_memory();
  return pieces.join();
}

}  // namespace quoril::json
