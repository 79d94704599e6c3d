// The strs the walk hands over, written by the plan of str_route.hpp: through the UTF-8 form,
// from their characters read in place, from their code points, or as pieces of the result.
#include "attributes.hpp"
#include "json/encoder_walk.hpp"
#include "json/str_layout.hpp"
#include "json/str_route.hpp"
#include "json/string_writer.hpp"
#include "json/utf8_from_units.hpp"
#include "ref.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quoril::json {

QUORIL_HOT QUORIL_NOINLINE char* Encoder::write_str(PyObject* str, char* at) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &length);
  if (text == nullptr) [[unlikely]]
    return fail_with_pending();
  return write_json_string(out_, at, text, static_cast<std::size_t>(length));
}

QUORIL_NOINLINE char* Encoder::write_other_str(PyObject* str, char* at, bool exact_value) {
  StrFacts facts = str_header_.facts(str, true);
  facts.joinable = may_join(machine_, exact_value, facts.length, facts.width);
  if (plain_form(facts)) return write_str(str, at);
  return write_planned_str(str, facts, at);
}

QUORIL_NOINLINE char* Encoder::write_planned_str(PyObject* str, StrFacts& facts, char* at) {
  str_header_.complete(str, facts);
  if (counts_as_long(machine_, facts)) long_characters_ += facts.length;
  switch (plan(machine_, facts, TextSoFar{out_.offset_of(at), long_characters_})) {
    case StrPlan::kForm:
      break;
    case StrPlan::kUnits:
      return write_fresh_str(str, at);
    case StrPlan::kCodePoints:
      return write_code_points(str, at);
    case StrPlan::kPieces:
      return write_long_str(str, at);
  }
  return write_str(str, at);
}

// A str beyond ASCII that has no UTF-8 form yet (a value, a key, or a subclass's). Making the
// form costs the interpreter 2 to 12 ns a character where ASCII and other characters alternate
// (a branch per character on its kind, mispredicted), more than json.dumps takes to copy the
// str; and the form then stays with the str, as big again as its text. So its characters are
// read in place (StrHeader::units) and written as UTF-8 here by the best kernel this processor
// runs, and the str is left without one: where the processor compresses bytes in one step
// (Utf8FromUnitsKernels::compressing) about as fast as a form is copied, elsewhere still faster
// than json.dumps writes it. Where they cannot be read in place, a short str that switches often
// has its code points read (PyUnicode_AsUCS4, into the stack) and written so, and the rest get the
// interpreter's form (write_str), which later calls copy. A lone surrogate goes to write_str
// too, which raises the interpreter's UnicodeEncodeError.
QUORIL_NOINLINE char* Encoder::write_fresh_str(PyObject* str, char* at) {
  const Utf8FromUnitsKernels& kernels = utf8_from_units_kernels();
  const auto count = StrHeader::length(str);
  const StrHeader::Units units = str_header_.units(str);
  switch (units.width) {
    case 1:
      return write_utf8_units(str, kernels.from_ucs1, static_cast<const std::uint8_t*>(units.data),
                              count, at);
    case 2:
      return write_utf8_units(str, kernels.from_ucs2, static_cast<const std::uint16_t*>(units.data),
                              count, at);
    case 4:
      return write_utf8_units(str, kernels.from_ucs4, static_cast<const std::uint32_t*>(units.data),
                              count, at);
    default:
      return write_str(str, at);
  }
}

// A short str without a form whose characters are not read in place: written from its code
// points where it switches between ASCII and other characters often (RouteLimits::kSwitches).
QUORIL_NOINLINE char* Encoder::write_code_points(PyObject* str, char* at) {
  constexpr std::size_t kMost = RouteLimits::kCodePoints;
  const auto count = StrHeader::length(str);
  if (count >= kMost) return write_str(str, at);
  std::uint32_t code_points[kMost];
  if (PyUnicode_AsUCS4(str, code_points, kMost, 0) == nullptr) [[unlikely]]
    return fail_with_pending();
  // Summed over the characters on their own, which compilers vectorise.
  std::size_t switches = 0;
  for (std::size_t i = 1; i < count; ++i) {
    switches += static_cast<std::size_t>((code_points[i] < 0x80) != (code_points[i - 1] < 0x80));
  }
  if (switches < RouteLimits::kSwitches) return write_str(str, at);
  return write_utf8_units(str, utf8_from_units_kernels().from_ucs4, code_points, count, at);
}

// The characters of `str`, `count` units at `units`, as a JSON string written by `kernel`; a
// str with a surrogate goes to write_str, which raises the interpreter's error.
template <class Unit>
char* Encoder::write_utf8_units(PyObject* str,
                                char* (*kernel)(char*, const Unit*, std::size_t) noexcept,
                                const Unit* units, std::size_t count, char* at) {
  // The kernel's room, and the quotes.
  at = out_.room_at(at, 6 * count + kUtf8Slack + 2);
  char* const opening = at;
  *at++ = '"';
  char* const end = kernel(at, units, count);
  if (end == nullptr) [[unlikely]]
    return write_str(str, opening);
  out_.note_non_ascii(out_.offset_of(at), out_.offset_of(end));
  *end = '"';
  return out_.room_at(end + 1, 1);
}

namespace {

// Whether the first `read` code points at `code_points` take at most two bytes a character of
// UTF-8 (wide_into_text), unless their first ones take too many (wide_sample_too_wide).
bool wide_into_text_counted(const CodePointKernels& kernels, const std::uint32_t* code_points,
                            std::size_t read) noexcept {
  const std::size_t sampled = read < kWideSample ? read : kWideSample;
  const std::size_t bytes = kernels.utf8_bytes(code_points, sampled);
  if (wide_sample_too_wide(sampled, bytes)) return false;
  return wide_into_text(read, bytes + kernels.utf8_bytes(code_points + sampled, read - sampled));
}

}  // namespace

// A long str that is not ASCII (StrPlan::kPieces) may go into the result as a str of
// its own, joined with the text around it, rather than as UTF-8 in the text: its UTF-8 form would
// have to be made (unless the interpreter has made it already) and then decoded again into the
// result, each costing more per character than the standard library takes for the whole
// string, where the join copies its characters as they are. They are read once, as UCS-4 a
// chunk at a time (so that the scratch stays small and warm however long the str; a str of four
// bytes a character is read where it is), to look for
// those that need an escape: a str with none goes in itself; in one with some, each chunk goes
// in as a str of its own, the chunk itself when it needs no escape and a new str of its escaped
// text when it does. A lone surrogate sends the str to write_str, which raises the
// interpreter's encoding error as for any other str. Values and keys, of str or a subclass (a
// key's colon goes into the byte of room left after the closing quote).
QUORIL_NOINLINE char* Encoder::write_long_str(PyObject* str, char* at) {
  const auto characters = StrHeader::length(str);
  // A str of one or two bytes a character that needs no escape goes in itself, found so by one
  // pass over its characters where they are, without copying them out as code points; one that
  // needs some and goes into the text after all (escaped_pieces) is written there from them, or
  // from its form, rather than from its code points read out again.
  const StrHeader::Units units = str_header_.units(str);
  if (units.width == 1 || units.width == 2) {
    const bool plain = units.width == 1
                           ? plain_units(static_cast<const std::uint8_t*>(units.data), characters)
                           : utf8_from_units_kernels().plain_ucs2(
                                 static_cast<const std::uint16_t*>(units.data), characters);
    if (plain) {
      at = out_.room_at(at, 2 + 1);
      *at++ = '"';
      insertions_.push_back(Insertion{out_.offset_of(at), Ref::borrow(str)});
      *at++ = '"';
      return at;
    }
    const bool without_form = str_header_.without_form(str);
    if (escaped_pieces(machine_, characters, units.width, false, !without_form).into_text) {
      return without_form ? write_fresh_str(str, at) : write_str(str, at);
    }
  }
  if (!scratch_) scratch_.reset(new LongStrScratch);
  const CodePointKernels& kernels = code_point_kernels();
  const Py_ssize_t length = PyUnicode_GetLength(str);
  // A str of four bytes a character holds its code points: they are read where they are, with
  // no copy, and the str of a chunk that needs no escape is made only where some other chunk
  // needs one.
  const bool in_place = units.width == 4;
  const EscapedPieces escapes =
      escaped_pieces(machine_, characters, units.width, in_place, !str_header_.without_form(str));
  if (escapes.form_first) {
    Py_ssize_t size = 0;
    const char* const form = PyUnicode_AsUTF8AndSize(str, &size);
    if (form == nullptr) [[unlikely]]
      return fail_with_pending();
    if (needs_json_escape_in(form, static_cast<std::size_t>(size))) {
      return write_json_string(out_, at, form, static_cast<std::size_t>(size));
    }
  }
  // The chunks as they go into the result, kept only while one of them needs escapes.
  long_str_pieces_.clear();
  bool escaped = false;
  for (Py_ssize_t begin = 0; begin < length; begin += kLongStrChunk) {
    const Py_ssize_t end = length - begin > kLongStrChunk ? begin + kLongStrChunk : length;
    const std::uint32_t* code_points = scratch_->code_points;
    Ref chunk;
    if (in_place) {
      code_points = static_cast<const std::uint32_t*>(units.data) + begin;
    } else {
      chunk = begin == 0 && end == length ? Ref::borrow(str)
                                          : Ref::steal(PyUnicode_Substring(str, begin, end));
      if (!chunk ||
          PyUnicode_AsUCS4(chunk.get(), scratch_->code_points, end - begin, 0) == nullptr) {
        return fail_with_pending();
      }
    }
    const auto count = static_cast<std::size_t>(end - begin);
    const CodePointScan found = kernels.scan(code_points, count);
    if (found.needs_escape || found.surrogate) [[unlikely]] {
      if (found.surrogate) return write_str(str, at);
      // Into the text after all, or as pieces (escaped_pieces).
      // (A str of four bytes a character is read in place, where its UTF-8 is counted.)
      if (escapes.into_text ||
          (escapes.by_utf8 &&
           (wide_into_text_always(characters) ||
            wide_into_text_counted(kernels, static_cast<const std::uint32_t*>(units.data),
                                   static_cast<std::size_t>(end))))) {
        if (!str_header_.without_form(str)) return write_str(str, at);
        // A medium str is one chunk, whose code points are read; a longer one is written from
        // its characters in place.
        if (characters < RouteLimits::kLong) {
          return write_utf8_units(str, utf8_from_units_kernels().from_ucs4, code_points, count, at);
        }
        return write_fresh_str(str, at);
      }
      chunk = escaped_chunk(code_points, count, found.widest);
      if (!chunk) return fail_with_pending();
      escaped = true;
    }
    long_str_pieces_.push_back(std::move(chunk));
  }
  at = out_.room_at(at, 2 + 1);
  *at++ = '"';
  const std::size_t offset = out_.offset_of(at);
  if (!escaped) {
    insertions_.push_back(Insertion{offset, Ref::borrow(str)});
  } else {
    for (std::size_t i = 0; i < long_str_pieces_.size(); ++i) {
      Ref& piece = long_str_pieces_[i];
      if (!piece) {  // a chunk read in place that needs no escape: the str of its characters
        const auto begin = static_cast<Py_ssize_t>(i) * kLongStrChunk;
        const Py_ssize_t end = length - begin > kLongStrChunk ? begin + kLongStrChunk : length;
        piece = begin == 0 && end == length ? Ref::borrow(str)
                                            : Ref::steal(PyUnicode_Substring(str, begin, end));
        if (!piece) return fail_with_pending();
      }
    }
    for (Ref& piece : long_str_pieces_) insertions_.push_back(Insertion{offset, std::move(piece)});
  }
  long_str_pieces_.clear();
  *at++ = '"';
  return at;
}

Ref Encoder::escaped_chunk(const std::uint32_t* code_points, std::size_t count,
                           std::uint32_t widest) {
  const CodePointKernels& kernels = code_point_kernels();
  unsigned char* const escaped = scratch_->escaped;
  // In the narrowest units that hold every character, which the interpreter copies as they are
  // (Latin-1 and UTF-16 need no decoding where no surrogate is).
  if (widest < 0x100) {
    auto* const begin = reinterpret_cast<std::uint8_t*>(escaped);
    const std::uint8_t* const end = kernels.escape8(begin, code_points, count);
    return Ref::steal(PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(begin),
                                             static_cast<Py_ssize_t>(end - begin), nullptr));
  }
  // Read in the machine's own byte order, with no byte order mark looked for.
  int byte_order = std::endian::native == std::endian::little ? -1 : 1;
  if (widest < 0x10000) {
    auto* const begin = reinterpret_cast<std::uint16_t*>(escaped);
    const std::uint16_t* const end = kernels.escape16(begin, code_points, count);
    return Ref::steal(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(begin),
                                            static_cast<Py_ssize_t>((end - begin) * 2), nullptr,
                                            &byte_order));
  }
  auto* const begin = reinterpret_cast<std::uint32_t*>(escaped);
  const std::uint32_t* const end = kernels.escape32(begin, code_points, count);
  const auto length = static_cast<Py_ssize_t>(end - begin);
  // Copied into a str made to be written (WrittenStrs), where the interpreter's own would read
  // them once more, one at a time, for the widest (2,000-character chunks: 0.3 ns a character).
  const WrittenStrs& written = WrittenStrs::get();
  if (written.available()) {
    BlankStr blank = written.blank(static_cast<std::size_t>(length), Widest::kAstral);
    if (blank.units != nullptr) {
      std::memcpy(blank.units, begin, static_cast<std::size_t>(length) * sizeof(std::uint32_t));
      return std::move(blank.str);
    }
  }
  if constexpr (sizeof(wchar_t) == sizeof(std::uint32_t)) {
    // Where a wchar_t is a code point (not Windows), the interpreter makes a str of them by one
    // pass for the widest and one copy, faster than its UTF-32 decoder.
    return Ref::steal(PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(begin), length));
  } else {
    return Ref::steal(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(begin), length * 4,
                                            nullptr, &byte_order));
  }
}

}  // namespace quoril::json
