// The walk over a Python value: type dispatch, containers, and the guards against mutation.
#include "json/encoder.hpp"

#include "attributes.hpp"
#include "json/key_cache.hpp"

#include "json/output_buffer.hpp"
#include "json/result_str.hpp"
#include "json/result_text.hpp"
#include "json/scalars.hpp"
#include "json/small_ints.hpp"
#include "json/str_layout.hpp"
#include "json/str_route.hpp"
#include "json/string_writer.hpp"
#include "prefetch.hpp"
#include "ref.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quoril::json {

namespace {

// Ints are read as Py_ssize_t, which is 64 bits wide on every platform the module builds for.
static_assert(sizeof(Py_ssize_t) == sizeof(std::int64_t));

// What this process can do for the route of a str (str_route.hpp), found on first use.
const RouteMachine& route_machine() {
  static const RouteMachine machine = [] {
    const StrHeader& header = StrHeader::get();
    RouteMachine found;
    found.header_read = header.header_read();
    found.units_read = header.units_readable();
    found.result_in_place = all_written_in_place();
    return found;
  }();
  return machine;
}

// How a long list's elements are fetched and written (write_long_list), by its first element.
enum class LongList : unsigned char {
  // Fetched one at a time, as each one's turn comes:
  kInts,    // an int: taken as a list of ints, whose objects (small, and laid out in the order
            // they were made) are left to the processor's own prefetching
  kInline,  // a dict, None, a bool or anything else not below: a dict's own entries are what
            // its writing waits for, and the literals are shared objects
  // Each block fetched, and its elements asked for, while the block before it is written:
  kRows,  // a list or a tuple, whose first elements are asked for too
  // (A str or a float: write_fetched_list.)
};

// References: the walk reads every container, element, key and item as borrowed. The caller
// holds the value for the whole call and each container holds its contents, and nothing in the
// walk can change them: it never runs Python code and never lets go of the interpreter lock
// (none of the interpreter calls it makes runs Python code, and the garbage collector only
// runs from the interpreter loop, since 3.12). Taking and dropping a reference per object would
// cost two calls each through the stable ABI, about a third of the time per element.
//
// The text goes straight to the buffer's memory through a cursor that each step takes and
// returns (null for a failure), so that it stays in a register across the interpreter calls of a
// walk rather than going through memory at every byte written; a writer that takes the buffer
// itself gets the cursor handed over with set_cursor() and gives it back with cursor(). Every
// step that writes a value leaves at least one byte of room after it, so that the comma or the
// bracket that follows a value needs no check of its own.
class Encoder {
 public:
  // Writes the JSON text of `value` at `at`; returns the end, or null with `failure_` saying why
  // (the buffer then holds garbage). Scalars of the exact built-in types are handled inline;
  // everything else goes out of line.
  QUORIL_ALWAYS_INLINE char* encode_value(PyObject* value, unsigned depth, char* at) {
    PyTypeObject* type = Py_TYPE(value);
    // The exact built-in types first: each decides exactly as the ordered tests would.
    if (type == &PyUnicode_Type) return write_str_value(value, at);
    if (type == &PyLong_Type) return encode_int(value, at);
    if (type == &PyFloat_Type) return encode_exact_float(value, at);
    if (type == &PyList_Type) return encode_list(value, depth, at);
    if (type == &PyDict_Type) return encode_dict(value, depth, at);
    if (value == Py_None) return write_literal(at, "null\0", 4);
    if (type == &PyBool_Type) return write_bool(value, out_.room_at(at, 8));
    return encode_other(value, type, depth, at);
  }

  OutputBuffer& out() noexcept { return out_; }
  std::vector<Insertion>& insertions() noexcept { return insertions_; }
  // Frees the key cache once the walk is over, before the result is made: the result can then
  // take its memory, and less of what the call leaves free is handed back to the system and
  // faulted in again by the next call.
  void drop_key_cache() noexcept { key_cache_.reset(); }
  Failure take_failure() { return std::move(*failure_); }

 private:
  char* encode_other(PyObject* value, PyTypeObject* type, unsigned depth, char* at);
  char* encode_long(PyObject* value, char* at);
  char* encode_float(PyObject* value, char* at);
  char* encode_list(PyObject* list, unsigned depth, char* at);
  template <bool kNestedInline>
  char* write_list(PyObject* list, unsigned depth, char* at);
  template <LongList kKind>
  char* write_long_list(PyObject* list, unsigned depth, char* at);
  char* write_fetched_list(PyObject* list, unsigned depth, char* at);
  template <LongList kKind>
  char* write_element(PyObject* element, unsigned depth, char* at, IntRunWriter& ints,
                      Py_ssize_t later);
  // Reserves the room that `later` more elements of a long list may take after `at`.
  QUORIL_ALWAYS_INLINE char* reserve_elements(char* at, Py_ssize_t later) {
    if (at == nullptr) return nullptr;
    return out_.room_at(at, static_cast<std::size_t>(later) * kElementRoom + 1);
  }
  char* encode_tuple(PyObject* tuple, unsigned depth, char* at);
  char* encode_dict(PyObject* dict, unsigned depth, char* at) {
    return write_dict(dict, PyDict_Size(dict), depth, at);
  }
  // A dict of `expected` entries (PyDict_Size).
  char* write_dict(PyObject* dict, Py_ssize_t expected, unsigned depth, char* at);
  // Writes the UTF-8 form of a str (value or key); null with the failure set if it has none.
  char* write_str(PyObject* str, char* at);
  // A str of the exact type as a value. What its header says (StrHeader::facts, read with no
  // call) decides its route (str_route.hpp); an ASCII one is its UTF-8 form.
  QUORIL_ALWAYS_INLINE char* write_str_value(PyObject* str, char* at) {
    const StrHeader::AsciiText ascii = str_header_.ascii_text(str);
    if (ascii.text != nullptr) return write_json_string(out_, at, ascii.text, ascii.length);
    return write_other_str(str, at, true);
  }
  // A str value or key, of str or a subclass, not read as ASCII in place.
  char* write_other_str(PyObject* str, char* at, bool exact_value);
  // A str value or key beyond ASCII, by its plan; `facts` (completed here) by reference, since a
  // copy of the fields just written costs a stalled load.
  char* write_planned_str(PyObject* str, StrFacts& facts, char* at);
  char* write_long_str(PyObject* str, char* at);
  char* write_fresh_str(PyObject* str, char* at);
  char* write_code_points(PyObject* str, char* at);
  template <class Unit>
  char* write_utf8_units(PyObject* str, char* (*kernel)(char*, const Unit*, std::size_t) noexcept,
                         const Unit* units, std::size_t count, char* at);
  // A new str of the escaped text of `count` code points, none of them above `widest`; null
  // with the interpreter's error pending if it cannot be made.
  Ref escaped_chunk(const std::uint32_t* code_points, std::size_t count, std::uint32_t widest);
  // The key and the colon after it, after a comma when `comma` is set; leaves kElementRoom
  // bytes of room after it, for write_item.
  char* write_key(PyObject* key, bool comma, char* at);
  char* write_item(PyObject* item, unsigned depth, char* at);

  // The small ints by address; the rest out of line.
  QUORIL_ALWAYS_INLINE char* encode_int(PyObject* value, char* at) {
    std::size_t length = 0;
    if (const char* text = small_ints_.find(value, length)) {
      at = out_.room_at(at, 4 + 1);
      std::memcpy(at, text, 4);
      return at + length;
    }
    return encode_long(value, at);
  }
  // An int other than a small one. An int the call cannot read as a signed 64-bit integer
  // comes back as -1, which is a small int: anything else that does is looked at out of line.
  QUORIL_ALWAYS_INLINE char* write_int(PyObject* value, char* at) {
    std::size_t length = 0;
    if (const char* text = small_ints_.find(value, length)) {
      at = out_.room_at(at, 4 + 1);
      std::memcpy(at, text, 4);
      return at + length;
    }
    const Py_ssize_t number = PyLong_AsSsize_t(value);
    if (number == -1) [[unlikely]]
      return write_minus_one(at);
    at = out_.room_at(at, kIntTextRoom + 1);
    return write_int_text(at, number);
  }
  char* write_minus_one(char* at);

  // PyFloat_AsDouble cannot fail on an object of the exact type.
  QUORIL_ALWAYS_INLINE char* encode_exact_float(PyObject* value, char* at) {
    at = out_.room_at(at, kFloatTextRoom);
    char* const end = write_float_text(at, PyFloat_AsDouble(value), float_digits_);
    if (end == nullptr) [[unlikely]]
      return refuse(kFloatOutOfRange);
    return end;
  }

  // true or false, at `at`, which has room for 8 bytes: with no branch, since a list's bools
  // seldom come in a pattern.
  QUORIL_ALWAYS_INLINE static char* write_bool(PyObject* value, char* at) {
    static constexpr char kTexts[2][8] = {"false", "true"};
    const bool truth = value == Py_True;
    std::memcpy(at, kTexts[truth], 8);
    return at + 5 - truth;
  }

  // The bytes of a literal, at most 8.
  QUORIL_ALWAYS_INLINE char* write_literal(char* at, const char (&text)[6], std::size_t length) {
    at = out_.room_at(at, 8);
    std::memcpy(at, text, 6);
    return at + length;
  }

  QUORIL_COLD QUORIL_NOINLINE char* refuse(const char* message) {
    failure_.emplace(Failure::type_error(message));
    return nullptr;
  }
  QUORIL_COLD QUORIL_NOINLINE char* fail_with_pending() {
    failure_.emplace(take_pending_failure());
    return nullptr;
  }

  // How many elements of a long list are fetched at a time (see write_long_list), how far ahead
  // the first element of a list among them is asked for, and from how many elements on a list
  // counts as long.
  static constexpr Py_ssize_t kBlock = 16;
  static constexpr Py_ssize_t kNear = kBlock / 2;
  static constexpr Py_ssize_t kLongList = 2 * kBlock;
  // The room a long list keeps for each element: the comma and the longest text of a scalar.
  static constexpr std::size_t kElementRoom =
      1 + (kFloatTextRoom > kIntTextRoom + 1 ? kFloatTextRoom : kIntTextRoom + 1);
  static_assert(kElementRoom >= 1 + 8);  // a literal's stores
  // Only lists this near the top fetch ahead: the stack that a nesting to the depth limit takes
  // grows by little more than the frames of this many.
  static constexpr unsigned kFetchAheadDepth = 32;
  static_assert(kFetchAheadDepth < kMaxDepth);  // a long list's element is never too deep

  // Made once a call has written enough keys for it to pay.
  static constexpr unsigned kKeysBeforeCache = 64;
  // A long str is read kLongStrChunk characters at a time (write_long_str).
  static constexpr Py_ssize_t kLongStrChunk = 2048;
  struct LongStrScratch {
    std::uint32_t code_points[kLongStrChunk];
    // The escaped text, in units of one, two or four bytes: an escape is at most six.
    alignas(std::uint32_t) unsigned char escaped[(6 * kLongStrChunk + 8) * 4];
  };

  const SmallInts::Span small_ints_ = SmallInts::get().span();
  const StrHeader str_header_ = StrHeader::get();  // a copy: read at every str
  const FloatDigits float_digits_ = best_float_digits();
  OutputBuffer out_;
  std::optional<Failure> failure_;
  std::unique_ptr<KeyCache> key_cache_;
  unsigned keys_written_ = 0;
  std::vector<Insertion> insertions_;
  const RouteMachine machine_ = route_machine();
  std::size_t long_characters_ = 0;  // of the strs that count as long (counts_as_long)
  // Made on the first long str (write_long_str), and the pieces of the one being written.
  std::unique_ptr<LongStrScratch> scratch_;
  std::vector<Ref> long_str_pieces_;
};

constexpr unsigned long kStrFlag = Py_TPFLAGS_UNICODE_SUBCLASS;
constexpr unsigned long kIntFlag = Py_TPFLAGS_LONG_SUBCLASS;
constexpr unsigned long kListFlag = Py_TPFLAGS_LIST_SUBCLASS;
constexpr unsigned long kTupleFlag = Py_TPFLAGS_TUPLE_SUBCLASS;
constexpr unsigned long kDictFlag = Py_TPFLAGS_DICT_SUBCLASS;

// The rest of the ordered tests (str, int, float, list, tuple, dict), subclasses by their flags.
QUORIL_HOT char* Encoder::encode_other(PyObject* value, PyTypeObject* type, unsigned depth,
                                       char* at) {
  const unsigned long flags = PyType_GetFlags(type);
  if (flags & kStrFlag) {
    return write_other_str(value, at, false);
  }
  if (flags & kIntFlag) return encode_long(value, at);
  // A float's layout conflicts with a list's, a tuple's and a dict's, so no type is both: the
  // flags are looked at before the interpreter call that the float test takes.
  if (flags & kListFlag) return encode_list(value, depth, at);
  if (flags & kTupleFlag) return encode_tuple(value, depth, at);
  if (flags & kDictFlag) return encode_dict(value, depth, at);
  if (PyType_IsSubtype(type, &PyFloat_Type)) return encode_float(value, at);
  return refuse(kUnsupportedType);
}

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
// (ReencodeKernels::compressing) about as fast as a form is copied, elsewhere still faster than
// json.dumps writes it. Where they cannot be read in place, a short str that switches often has
// its code points read (PyUnicode_AsUCS4, into the stack) and written so, and the rest get the
// interpreter's form (write_str), which later calls copy. A lone surrogate goes to write_str
// too, which raises the interpreter's UnicodeEncodeError.
QUORIL_NOINLINE char* Encoder::write_fresh_str(PyObject* str, char* at) {
  const ReencodeKernels& kernels = reencode_kernels();
  const auto count = StrHeader::length(str);
  const StrHeader::Units units = str_header_.units(str);
  switch (units.width) {
    case 1:
      return write_utf8_units(str, kernels.utf8_from_ucs1,
                              static_cast<const std::uint8_t*>(units.data), count, at);
    case 2:
      return write_utf8_units(str, kernels.utf8_from_ucs2,
                              static_cast<const std::uint16_t*>(units.data), count, at);
    case 4:
      return write_utf8_units(str, kernels.utf8_from_ucs4,
                              static_cast<const std::uint32_t*>(units.data), count, at);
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
  return write_utf8_units(str, reencode_kernels().utf8_from_ucs4, code_points, count, at);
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
  if (!scratch_) scratch_.reset(new LongStrScratch);
  const CodePointKernels& kernels = code_point_kernels();
  const Py_ssize_t length = PyUnicode_GetLength(str);
  // A str of four bytes a character holds its code points: they are read where they are, with
  // no copy, and the str of a chunk that needs no escape is made only where some other chunk
  // needs one.
  const StrHeader::Units units = str_header_.units(str);
  const bool in_place = units.width == 4;
  // Which strs with escapes go into the text (below): medium ones, and those of two bytes a
  // character at any length, whose UTF-8 is written and re-encoded faster than the
  // interpreter's UTF-16 decoder makes strs of their escaped chunks (1,000 keys of 1,024 CJK
  // characters, an escape every 80: 0.75x the time of json.dumps against 1.19x; 1,000 values of
  // 300: 0.79x against 1.12x). Those of one byte and long ones of four are faster as pieces.
  const bool escaped_in_text =
      reencode_kernels().compressing && (characters < RouteLimits::kLong || units.width == 2);
  // A medium one whose form is made and needs escapes goes into the text as that form, which a
  // look at the form's bytes tells without reading its characters (2,000 values of 128 CJK
  // characters, an escape every 5, with forms: 2.4 ns a character at 127, 3.3 at 128 when read
  // first); a long one, or one of four bytes a character (read in place, at no cost of a copy),
  // is read first, as the look costs more than it saves where there is none (emoji values of
  // 255 characters with forms: 0.94 ns a character with it, 0.68 without).
  if (escaped_in_text && characters < RouteLimits::kLong && !in_place &&
      !str_header_.without_form(str)) {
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
      // A medium str with escapes goes into the text, where it is written faster than into a
      // str of its own of the escaped text, which the join would then copy again: one whose
      // UTF-8 form is made already as that form (a copy; 5,000 values of 65 mixed-width
      // characters, an escape every 16, with forms: 0.54x the time of json.dumps against 0.98x
      // as pieces), others as UTF-8 written from the code points read, whose escapes of two
      // bytes the kernel writes with the characters around them (fresh, against pieces: 5,000
      // values of 65 emoji, an escape every 2, 0.85x the time of json.dumps against 1.11x; of
      // 128 CJK, an escape every 5, 0.57x against 0.78x; 40,000 keys and values of 64
      // characters, one in five an emoji, an escape every 5, 0.97x against 1.66x).
      if (escaped_in_text) {
        if (!str_header_.without_form(str)) return write_str(str, at);
        // A medium str is one chunk, whose code points are read; a longer one is written from
        // its characters in place.
        if (characters < RouteLimits::kLong) {
          return write_utf8_units(str, reencode_kernels().utf8_from_ucs4, code_points, count, at);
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
  if constexpr (sizeof(wchar_t) == sizeof(std::uint32_t)) {
    // Where a wchar_t is a code point (not Windows), the interpreter makes a str of them by one
    // pass for the widest and one copy, faster than its UTF-32 decoder.
    return Ref::steal(PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(begin), length));
  } else {
    return Ref::steal(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(begin), length * 4,
                                            nullptr, &byte_order));
  }
}

// A key found in the cache was found to be a str when it was written first, earlier in the call;
// its type is looked at only on a miss.
char* Encoder::write_key(PyObject* key, bool comma, char* at) {
  if (key_cache_) {
    std::size_t length = 0;
    if (const char* text = key_cache_->find(key, length)) {
      at = out_.room_at(at, 1 + KeyCache::kLongestText + kElementRoom);
      *at = ',';
      std::memcpy(at + comma, text, KeyCache::kLongestText);
      return at + length + comma;
    }
  } else if (++keys_written_ == kKeysBeforeCache) {
    key_cache_.reset(new KeyCache);  // default-initialised: the texts are not cleared
  }
  if (Py_TYPE(key) != &PyUnicode_Type && (PyType_GetFlags(Py_TYPE(key)) & kStrFlag) == 0)
      [[unlikely]] {
    return refuse(kKeyNotStr);
  }
  at = out_.room_at(at, 1);
  *at = ',';
  at += comma;
  // An offset, not a pointer: the text may move while the key is written.
  const std::size_t begin = out_.offset_of(at);
  // A long key may go in as pieces (write_long_str), like a value: its text here is then only
  // its quotes, which must not be cached.
  const std::size_t insertions = insertions_.size();
  const StrHeader::AsciiText ascii = str_header_.ascii_text(key);
  at = ascii.text != nullptr ? write_json_string(out_, at, ascii.text, ascii.length)
                             : write_other_str(key, at, false);
  if (at == nullptr) return nullptr;
  *at++ = ':';
  if (key_cache_ && insertions_.size() == insertions &&
      (out_.non_ascii().empty() || out_.non_ascii().back().end <= begin)) {
    key_cache_->insert(key, out_.data() + begin, out_.offset_of(at) - begin);
  }
  return out_.room_at(at, kElementRoom);
}

// A dict's item, at `at`, which has kElementRoom bytes of room (write_key leaves them): a
// scalar is written with no check of room of its own, anything else by encode_value.
QUORIL_ALWAYS_INLINE char* Encoder::write_item(PyObject* item, unsigned depth, char* at) {
  PyTypeObject* const type = Py_TYPE(item);
  if (type == &PyUnicode_Type) return write_str_value(item, at);
  if (type == &PyLong_Type) {
    std::size_t length = 0;
    if (const char* text = small_ints_.find(item, length)) {
      std::memcpy(at, text, 4);
      return at + length;
    }
    const Py_ssize_t number = PyLong_AsSsize_t(item);
    if (number == -1) [[unlikely]]
      return write_minus_one(at);
    return write_int_text(at, number);
  }
  if (item == Py_None) {
    std::memcpy(at, "null", 4);
    return at + 4;
  }
  if (type == &PyBool_Type) return write_bool(item, at);
  if (type == &PyFloat_Type) {
    char* const end = write_float_text(at, PyFloat_AsDouble(item), float_digits_);
    if (end == nullptr) [[unlikely]]
      return refuse(kFloatOutOfRange);
    return end;
  }
  return encode_value(item, depth + 1, at);
}

QUORIL_HOT QUORIL_NOINLINE char* Encoder::encode_long(PyObject* value, char* at) {
  return write_int(value, at);
}

// An int that does not fit in 64 bits reads as -1 with an OverflowError pending, which is dropped
// for the refusal; any other failure (none is known for an int) is taken as out of range too.
// PyLong_AsSsize_t does less for an int that fits than the calls with an overflow flag, which
// write the flag on every call: the raising is paid only by ints that are refused.
QUORIL_NOINLINE char* Encoder::write_minus_one(char* at) {
  if (PyObject* pending = PyErr_GetRaisedException()) {
    Py_DECREF(pending);
    return refuse(kIntOutOfRange);
  }
  at = out_.room_at(at, 2 + 1);
  std::memcpy(at, "-1", 2);
  return at + 2;
}

// A float of a subclass: its own __float__ is never called, but PyFloat_AsDouble may fail.
QUORIL_NOINLINE char* Encoder::encode_float(PyObject* value, char* at) {
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0) {
    if (PyObject* pending = PyErr_GetRaisedException()) [[unlikely]] {
      failure_.emplace(Failure::raised(Ref::steal(pending)));
      return nullptr;
    }
  }
  at = out_.room_at(at, kFloatTextRoom);
  char* const end = write_float_text(at, number, float_digits_);
  if (end == nullptr) [[unlikely]]
    return refuse(kFloatOutOfRange);
  return end;
}

// A list whose elements are lists of their own (rows of coordinates, say) has them written by
// the same loop, inlined one level deep, rather than by a call each. A long one goes to
// write_fetched_list when it starts with a str or a float, else to write_long_list, which
// writes its scalars with a check of room per block rather than per element; both fetch
// elements by the kind the first element suggests (a guess: any element is written right
// whatever it is).
QUORIL_HOT char* Encoder::encode_list(PyObject* list, unsigned depth, char* at) {
  if (Py_SIZE(list) > kLongList && depth < kFetchAheadDepth) {
    PyTypeObject* const first = Py_TYPE(PyList_GetItem(list, 0));
    if (first == &PyLong_Type) return write_long_list<LongList::kInts>(list, depth, at);
    if (first == &PyUnicode_Type || first == &PyFloat_Type)
      return write_fetched_list(list, depth, at);
    if (first == &PyList_Type || first == &PyTuple_Type) {
      return write_long_list<LongList::kRows>(list, depth, at);
    }
    return write_long_list<LongList::kInline>(list, depth, at);
  }
  return write_list<true>(list, depth, at);
}

template <bool kNestedInline>
QUORIL_ALWAYS_INLINE char* Encoder::write_list(PyObject* list, unsigned depth, char* at) {
  if (depth >= kMaxDepth) [[unlikely]]
    return refuse(kDepthRefusal);
  // Room for the bracket and the byte after it.
  at = out_.room_at(at, 2);
  *at++ = '[';
  // Py_SIZE is the list's length (what PyList_Size returns) without a call per element.
  const Py_ssize_t start = Py_SIZE(list);
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t current = Py_SIZE(list);
    if (i >= (start < current ? start : current)) break;
    PyObject* element = PyList_GetItem(list, i);
    // The comma is written in any case (into the byte of room after '[' or after the element
    // before) and kept after the first element.
    *at = ',';
    at += i > 0;
    if (kNestedInline && Py_TYPE(element) == &PyList_Type && Py_SIZE(element) <= kLongList) {
      at = write_list<false>(element, depth + 1, at);
    } else {
      at = encode_value(element, depth + 1, at);
    }
    if (at == nullptr) return nullptr;
  }
  *at++ = ']';
  return out_.room_at(at, 1);
}

// A long list is written a block of kBlock elements at a time, with room made once for the
// block's scalars (kElementRoom each); an element that may take more is written by
// encode_value, and the room for the rest of its block made again after it. Ints, dicts and
// literals are fetched as their turn comes (an int's object is small and laid out in the order
// it was made, a dict's own entries are what its writing waits for, literals are shared). Rows
// (lists and tuples) are fetched a block at a time, while the block before them is written,
// with their memory asked for then, and the first element of a list element kNear places ahead
// as well: the loads of several elements then overlap, where otherwise each would wait for its
// own once other work has pushed the value out of the cache (rows of coordinates wait for the
// row, its array of items and the numbers in turn). Each element is still fetched once. Out of
// line, so that the fetched elements take stack space only in the frames of long lists, never
// in those of the short lists that make up a deep nesting.
template <LongList kKind>
QUORIL_NOINLINE char* Encoder::write_long_list(PyObject* list, unsigned depth, char* at) {
  constexpr bool kFetchAhead = kKind == LongList::kRows;
  constexpr Py_ssize_t kRing = 2 * kBlock;
  at = out_.room_at(at, 2);
  *at++ = '[';
  const std::size_t opening = out_.offset_of(at);  // an offset: the text may move
  const Py_ssize_t start = Py_SIZE(list);
  PyObject* fetched[kRing];
  Py_ssize_t ready = 0;  // the elements fetched so far
  IntRunWriter ints;
  for (Py_ssize_t begin = 0;; begin += kBlock) {
    const Py_ssize_t current = Py_SIZE(list);
    const Py_ssize_t bound = start < current ? start : current;
    if (begin >= bound) break;
    if constexpr (kFetchAhead) {
      const Py_ssize_t wanted = begin + 2 * kBlock < bound ? begin + 2 * kBlock : bound;
      for (; ready < wanted; ++ready) {
        PyObject* const element = PyList_GetItem(list, ready);
        fetched[ready % kRing] = element;
        prefetch(element);
      }
    }
    const Py_ssize_t count = bound - begin < kBlock ? bound - begin : kBlock;
    at = reserve_elements(at, count);
    for (Py_ssize_t j = 0; j < count; ++j) {
      const Py_ssize_t i = begin + j;
      if constexpr (kKind == LongList::kRows) {
        // Fetched at least kNear elements ago, and asked for then.
        if (i + kNear < bound) {
          PyObject* const soon = fetched[(i + kNear) % kRing];
          if (Py_TYPE(soon) == &PyList_Type && Py_SIZE(soon) > 0) {
            prefetch(PyList_GetItem(soon, 0));
          }
        }
      }
      PyObject* const element = kFetchAhead ? fetched[i % kRing] : PyList_GetItem(list, i);
      // The comma goes into the byte of room every element leaves after it; the last one
      // becomes the bracket.
      at = write_element<kKind>(element, depth, at, ints, count - j - 1);
      if (at == nullptr) return nullptr;
    }
  }
  if (out_.offset_of(at) == opening) {
    *at++ = ']';
  } else {
    at[-1] = ']';
  }
  return out_.room_at(at, 1);
}

// A long list that starts with a str or a float: each element is fetched kBlock places ahead
// of its turn and its memory requested then, so that the loads of several elements overlap
// (strs and floats made one by one lie apart), and written by encode_value, whose writers make
// their own room. Elements fetched in their own loop a block at a time, or given a block's room
// at once, measured slower for these (5% on lists of short strs).
QUORIL_NOINLINE char* Encoder::write_fetched_list(PyObject* list, unsigned depth, char* at) {
  at = out_.room_at(at, 2);
  *at++ = '[';
  const Py_ssize_t start = Py_SIZE(list);
  PyObject* ahead[kBlock];
  for (Py_ssize_t i = 0; i < kBlock; ++i) {  // the list holds more than kBlock elements
    ahead[i] = PyList_GetItem(list, i);
    prefetch(ahead[i]);
  }
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t current = Py_SIZE(list);
    const Py_ssize_t bound = start < current ? start : current;
    if (i >= bound) break;
    PyObject* const element = ahead[i % kBlock];
    if (i + kBlock < bound) {
      PyObject* later = PyList_GetItem(list, i + kBlock);
      ahead[i % kBlock] = later;
      prefetch(later);
    }
    *at = ',';
    at += i > 0;
    at = encode_value(element, depth + 1, at);
    if (at == nullptr) return nullptr;
  }
  *at++ = ']';
  return out_.room_at(at, 1);
}

// One element of a long list and the comma after it, at `at`, which has kElementRoom bytes of
// room and then the room of `later` more elements: the scalars and the empty containers are
// written here (a literal and its comma in one store), and the rest by encode_value, after
// which the room of the later elements is made again.
template <LongList kKind>
QUORIL_ALWAYS_INLINE char* Encoder::write_element(PyObject* element, unsigned depth, char* at,
                                                  IntRunWriter& ints, Py_ssize_t later) {
  static constexpr char kNull[8] = "null,";
  static constexpr char kEmptyList[8] = "[],";
  static constexpr char kEmptyDict[8] = "{},";
  static constexpr char kBools[2][8] = {"false,", "true,"};
  PyTypeObject* const type = Py_TYPE(element);
  char* end = nullptr;
  if constexpr (kKind == LongList::kRows) {
    if (type == &PyList_Type) {
      if (Py_SIZE(element) == 0) {
        std::memcpy(at, kEmptyList, 8);
        return at + 3;
      }
      end = reserve_elements(encode_list(element, depth + 1, at), later);
      if (end == nullptr) return nullptr;
      *end = ',';
      return end + 1;
    }
  }
  if (type == &PyLong_Type) {
    std::size_t length = 0;
    if (const char* text = small_ints_.find(element, length)) {
      std::memcpy(at, text, 4);
      end = at + length;
    } else {
      // An int the call cannot read as a signed 64-bit integer comes back as -1, which is a
      // small int: anything else that does is looked at out of line.
      const Py_ssize_t number = PyLong_AsSsize_t(element);
      if (number == -1) [[unlikely]] {
        end = write_minus_one(at);
        if (end == nullptr) return nullptr;
      } else {
        end = ints.write(at, number);
      }
    }
  } else if (element == Py_None) {
    std::memcpy(at, kNull, 8);
    return at + 5;
  } else if (type == &PyBool_Type) {
    const bool truth = element == Py_True;
    std::memcpy(at, kBools[truth], 8);
    return at + 6 - truth;
  } else if (type == &PyUnicode_Type) {
    end = reserve_elements(write_str_value(element, at), later);
  } else if (type == &PyFloat_Type) {
    end = write_float_text(at, PyFloat_AsDouble(element), float_digits_);
    if (end == nullptr) [[unlikely]]
      return refuse(kFloatOutOfRange);
  } else if (type == &PyList_Type && Py_SIZE(element) == 0) {
    std::memcpy(at, kEmptyList, 8);
    return at + 3;
  } else if (type == &PyDict_Type) {
    const Py_ssize_t size = PyDict_Size(element);
    if (size == 0) {
      std::memcpy(at, kEmptyDict, 8);
      return at + 3;
    }
    end = reserve_elements(write_dict(element, size, depth + 1, at), later);
  } else {
    end = reserve_elements(encode_value(element, depth + 1, at), later);
  }
  if (end == nullptr) return nullptr;
  *end = ',';
  return end + 1;
}

QUORIL_HOT char* Encoder::encode_tuple(PyObject* tuple, unsigned depth, char* at) {
  if (depth >= kMaxDepth) [[unlikely]]
    return refuse(kDepthRefusal);
  at = out_.room_at(at, 2);
  *at++ = '[';
  const Py_ssize_t size = Py_SIZE(tuple);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* element = PyTuple_GetItem(tuple, i);
    *at = ',';
    at += i > 0;
    at = encode_value(element, depth + 1, at);
    if (at == nullptr) return nullptr;
  }
  *at++ = ']';
  return out_.room_at(at, 1);
}

QUORIL_HOT char* Encoder::write_dict(PyObject* dict, Py_ssize_t expected, unsigned depth,
                                     char* at) {
  if (depth >= kMaxDepth) [[unlikely]]
    return refuse(kDepthRefusal);
  at = out_.room_at(at, 2);
  *at++ = '{';
  if (expected == 0) {
    // Nothing the walk does can fill it (see above).
    *at++ = '}';
    return out_.room_at(at, 1);
  }
  Py_ssize_t remaining = expected;
  Py_ssize_t position = 0;
  bool first = true;
  // Each entry is fetched one step ahead, and the memory its key's cache slot and its item
  // will need is requested then, so that those loads overlap the writing of the entry before
  // it. Fetching early changes nothing but the cursor: the guard below still decides before
  // an entry is used, exactly as if the entry were fetched only then.
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  bool more = PyDict_Next(dict, &position, &key, &item) != 0;
  for (;;) {
    // The size is read again only once the entries run out: nothing that the walk does can
    // change it meanwhile (see above), and a read per entry would cost an interpreter call
    // each. The surplus guard costs nothing and stays on every step.
    if (remaining == -1) [[unlikely]]
      fail_internal("dictionary keys changed during iteration");
    if (!more) break;
    --remaining;
    PyObject* const this_key = key;
    PyObject* const this_item = item;
    more = PyDict_Next(dict, &position, &key, &item) != 0;
    if (more) {
      if (key_cache_) key_cache_->prefetch(key);
      prefetch(item);
    }
    at = write_key(this_key, !first, at);
    if (at == nullptr) return nullptr;
    at = write_item(this_item, depth, at);
    if (at == nullptr) return nullptr;
    first = false;
  }
  if (PyDict_Size(dict) != expected) [[unlikely]]
    fail_internal("dictionary changed size during iteration");
  *at++ = '}';
  return out_.room_at(at, 1);
}

}  // namespace

QUORIL_HOT Result<Ref> dumps(PyObject* value) {
  Encoder encoder;
  char* const end = encoder.encode_value(value, 0, encoder.out().cursor());
  if (end == nullptr) return encoder.take_failure();
  encoder.out().set_cursor(end);
  encoder.drop_key_cache();
  return make_str(encoder.out(), encoder.insertions());
}

}  // namespace quoril::json
